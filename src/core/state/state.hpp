// The engine state: everything the node needs to serve one account folder (the folders, config.toml,
// the chat database, the model providers, the tool-side state, the per-account states of peer sync,
// the phone line and the VR office) and the process-wide runner table, local-model runtime and
// HTTP client that every account folder shares.
//
// One state is current at a time; the node's handle holds it, and every handler, turn and background
// loop works on a shared reference to it. The configuration, the provider registry and the tool state
// each sit behind a fair reader-writer lock for coroutines: a reader copies out what it needs and
// lets go.
//
// Changing the settings: one writer at a time. Every read-modify-install of the configuration (a
// settings route, a reload, the reload after a secret is saved, a team import, the start's clean-up,
// an account switch) goes through change_engine_config or reload_engine_settings, or holds the
// settings writer itself (hold_settings_writer). The writer is held from the first read (of the files
// or of the running configuration) until what was built from it is in force, so a change that was
// answered as done is never undone by one that read the files before it. Nothing else writes
// config.toml of a running state or replaces its configuration, registry or tool state. Locks are
// taken in this order: the node's switch lock, the settings writer, then the configuration's, the
// registry's and the tool state's own locks, one at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/async_shared.hpp"
#include "core/common/http_client.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/providers/caches.hpp"
#include "core/providers/local.hpp"
#include "core/providers/registry.hpp"
#include "core/runtime/components.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/store/store.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

class BlockingPool;
class AccountNodes;
class AccountMemory;
class ModelsElsewhere;
class ModelLists;
class GoogleSignIns;
class BlobsMeasures;
struct MediaEngineRun;

// ---- the parts of the state -------------------------------------------------------------------------

struct SyncShared;  // peer sync's state beside this one (core/sync/sync_shared.hpp)

struct PhoneState;   // the phone line's state (core/phone/phone_line.hpp)
struct OfficeState;  // the VR office link's state (core/office/office.hpp)
class LiveTexts;     // the live reply texts of answering turns (core/turn/live.hpp)
class TurnTasks;     // the agent loops under way (core/turn/turn_tasks.hpp)
class TaskGroup;     // tasks stopped and awaited together (core/common/task_group.hpp)
class TurnStops;     // the person's Stop for the turns under way (core/turn/turn_stop.hpp)
class SharedAnswerStates;  // the agents' answers in shared chats (core/people/shared_answers.hpp)

// A turn waiting for the person's approval; the agent loop defines it.
struct ApprovalSlot;

// One capture of this computer's screen: a JPEG whose longer side is at most 1280 pixels, its size
// and the size of the screen.
struct ScreenCapture {
    std::string jpeg;
    int width = 0;
    int height = 0;
    int screen_width = 0;
    int screen_height = 0;
};

struct ToolState {
    std::shared_ptr<McpHub> mcp_hub;
    std::shared_ptr<const BuiltinContext> builtin;
};

// ---- the state --------------------------------------------------------------------------------------

struct EngineState {
    // Made with every subsystem's part by load_engine; both are defined with the subsystems, in
    // core/assembly/state_assembly.cpp.
    EngineState(AppPaths paths, ChatStore store, AppConfig config);
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    AppPaths app_paths;    // with this state's kept team files (made here when the paths bring none)
    ChatStore chat_store;  // mossgate.db of the account folder
    std::shared_ptr<const AppPaths> shared_paths;
    std::shared_ptr<SyncShared> sync_shared;
    std::shared_ptr<PhoneState> phone_state;
    std::shared_ptr<RunnerTable> runner_table;         // one per process
    std::shared_ptr<DownloadRegistry> downloads;       // one per process, with the downloads' HTTP client
    std::shared_ptr<ComponentInstallLocks> component_locks;  // one per process
    std::shared_ptr<LocalModelState> local_runtime;    // one per process
    std::shared_ptr<OfficeState> office_state;
    std::shared_ptr<HttpClient> http_client;           // one per process; loopback services too
    // One per process beside http_client, for the key test of a provider setting not yet saved: the
    // same settings with 30 s for a whole request (draft_http_options), since an address typed in
    // may accept and never answer.
    std::shared_ptr<HttpClient> draft_http_client;
    std::shared_ptr<ProviderCaches> provider_caches;   // one per process
    // The media engine of this process (core/media/engine_client.hpp): its token, the environment
    // of its start, its jobs' files and its start lock; one per process, as the engine's runner is,
    // handed on at an account switch.
    std::shared_ptr<MediaEngineRun> media_engine_run;
    // The hub downloads' blobs folders as last measured (core/runtime/model_files.hpp); one per
    // process, handed on at an account switch.
    std::shared_ptr<BlobsMeasures> blobs_measures;
    // The account's other computers (core/account/reach/account_nodes.hpp); the built-in form knows none.
    std::shared_ptr<AccountNodes> account_nodes;
    // The models of the account's other computers and why some are missing
    // (core/account/reach/models_elsewhere.hpp); one per process, handed on at an account switch.
    std::shared_ptr<ModelsElsewhere> models_elsewhere;
    // What the account service client keeps for the process: the answer cache, the sign-in state,
    // its HTTP clients (core/account/service/account_memory.hpp); handed on at an account switch.
    std::shared_ptr<AccountMemory> account_memory;

    AsyncShared<AppConfig> config;
    AsyncShared<std::shared_ptr<const ProviderRegistry>> provider_registry;
    // The model lists of the registry's services (core/state/model_lists.hpp); a new state starts
    // with none.
    std::shared_ptr<ModelLists> model_lists;
    AsyncShared<std::shared_ptr<const ToolState>> tool_state;

    std::shared_ptr<LiveTexts> live;  // handed on at an account switch
    // This state's own agent turns, and its background work: its loops and what they start
    // (automation runs, carrier events, relayed requests, backups, office lines and their asks). Both
    // are stopped and awaited when the state ends: at an account switch, or when the node stops
    // (server/THREADS.md, "How a stop proceeds").
    std::shared_ptr<TurnTasks> turn_tasks;
    std::shared_ptr<TaskGroup> background_tasks;
    std::shared_ptr<TurnStops> turn_stops;  // the person's Stop for this state's turns
    std::shared_ptr<SharedAnswerStates> shared_answers;  // handed on at an account switch

    // The approval requests that wait for the person, by approval id; the mutex is held only to
    // insert or take out one entry. A request is refused when no answer comes within approval_wait.
    std::mutex approvals_mutex;
    std::map<std::string, std::shared_ptr<ApprovalSlot>> approvals;
    std::chrono::milliseconds approval_wait{180'000};

    // Captures the whole screen (blocking work, run on the blocking pool); throws Error with the
    // failure's text. The node start sets it to the desktop's screenshot when nothing else was set;
    // without it the screenshot tool reports that no screen can be captured.
    std::function<ScreenCapture()> capture_screen;

    // The Google sign-ins under way and the access tokens made (core/connectors/google_sign_in.hpp);
    // one per process, handed on at an account switch.
    std::shared_ptr<GoogleSignIns> google_sign_ins;

    // Set once when an account switch replaces this state, or the node stops; its background loops
    // then end.
    std::atomic<bool> retired{false};

    // The count of settings changes put in force; its write side is the settings writer (above).
    AsyncShared<uint64_t> settings_generation{0};

    // Serialises the read-change-write of secrets.toml and keeps the access keys in memory.
    SecretsKeeper secrets;

    // The effective server settings of the running configuration, kept beside it so that the access
    // guard reads them without waiting for the configuration's lock.
    ServerConfig server_settings() const;

private:
    mutable std::mutex server_mutex_;
    ServerConfig server_;
};

// The folders the file tools may use: the configuration's roots with a leading "~/" replaced by the
// home folder (a root is kept as written when there is no home folder).
std::vector<std::string> expand_tool_roots(const std::vector<std::string>& roots);

// What the runtime installs and loads use of the state: the data folder, the download registry and
// install locks, `blocking` for file work, the model runner's host over the local-model state and
// the NVIDIA probe of its hardware sources.
RuntimeJobs engine_runtime_jobs(const EngineState& state, std::shared_ptr<BlockingPool> blocking);

// The tool-side state for a configuration, with the tool sets of the subsystems above (`more_tools`,
// tried after the runner's own); its tool servers over HTTP are spoken to through `client`. Cannot
// fail. The settings changes below rebuild it with the port and
// the tool sets of the tool state in force, which load_engine (core/assembly/state_assembly.hpp)
// handed in.
ToolState build_tool_state(const AppConfig& config, const Secrets& secrets,
                           std::shared_ptr<const AppPaths> shared_paths, const AppPaths& paths,
                           std::shared_ptr<const std::atomic<uint16_t>> node_port, std::shared_ptr<HttpClient> client,
                           std::vector<BuiltinToolSet> more_tools, std::shared_ptr<GoogleSignIns> google = nullptr);

// ---- changing the settings (one writer at a time, see the top of this file) ----------------------------

// Holds the settings writer of `state` while the guard lives: for work that must not overlap a
// settings change, such as opening another state over the same files.
boost::asio::awaitable<WriteGuard<uint64_t>> hold_settings_writer(EngineState& state);

// Both refuse (Error 409, nothing changed) once an account switch has retired the state.

// Changes the running configuration under the settings writer. `change` is run on `blocking` with a
// copy of the running configuration, while the configuration's write side is held (readers wait);
// when it returns true the copy is written to config.toml and put in force. With `rebuild`, the
// provider registry and the tool state are then rebuilt from it and secrets.toml and put in force,
// as reload_engine_settings does. `change` may write files of its own (an import writes agents) but
// never config.toml: that is saved here. Returns what `change` returned. Throws the error of
// `change` or of the save, putting nothing in force; a failed rebuild leaves the saved configuration
// in force with the old registry and tool state, and is thrown.
boost::asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                  std::function<bool(AppConfig&)> change, bool rebuild = false);

// A settings route's save: the same, with the secrets typed in filed together with config.toml
// (save_app_config_with_secrets): the configuration and its secrets are saved as one unit, so a
// configuration that cannot be saved files no secret and secrets that cannot be filed save no
// configuration; nothing is put in force then. A change that returns false files nothing.
boost::asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                  SecretPlan secrets, std::function<bool(AppConfig&)> change,
                                                  bool rebuild = false);

// The same for a change that decides its secrets itself (a name chosen under the writer): `change`
// puts them into the plan it is given.
boost::asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                  std::function<bool(AppConfig&, SecretPlan&)> change,
                                                  bool rebuild = false);

// Reads config.toml and secrets.toml again (on `blocking`) under the settings writer and puts a new
// provider registry, a new tool state and the new configuration in place, in that order, each under
// its own write lock; the access keys in memory follow the file. Throws, replacing nothing, when a
// file cannot be read or the registry cannot be built.
boost::asio::awaitable<void> reload_engine_settings(std::shared_ptr<EngineState> state, BlockingPool& blocking);

// Makes the keys `state->secrets` keeps those of secrets.toml on disk, for a caller from elsewhere:
// one stat on the calling thread, and a read on `blocking` only when the file is not the version
// kept (a hand edit, a write by another program, a change made through the node). False when the
// file cannot be read; the keeper then keeps its last keys.
boost::asio::awaitable<bool> keep_secrets_current(std::shared_ptr<EngineState> state, BlockingPool& blocking);

// ---- copies of what the state holds -------------------------------------------------------------------

// secrets.toml of the state's account folder, read by load_secrets_kept on `blocking`; the awaiting
// coroutine resumes on its own executor. Throws load_secrets_kept's error.
boost::asio::awaitable<Secrets> read_stored_secrets(std::shared_ptr<EngineState> state, BlockingPool& blocking);

// A copy of one part of the running settings, taken under the read side of the configuration's lock,
// which is let go before the copy is handed back. One function per part, all the same read.
boost::asio::awaitable<MediaConfig> media_settings(EngineState& state);
boost::asio::awaitable<PhoneConfig> phone_settings(EngineState& state);
boost::asio::awaitable<SpeechConfig> speech_settings(EngineState& state);
boost::asio::awaitable<NodeConfig> node_settings(EngineState& state);  // this computer's node record

}  // namespace corvane

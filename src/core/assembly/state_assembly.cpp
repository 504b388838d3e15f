/*
 * Builds the engine's central state for one account folder, either from nothing or as the
 * successor of a state already running. The constructor gives the object usable defaults and ties
 * its server settings to the config. load_engine then reads the account's files, builds the
 * providers and tools from them, and replaces many of those defaults. What passes from one state
 * to the next is shared by pointer, except where contents are moved over or a plain member is
 * copied.
 */
#include "core/assembly/state_assembly.hpp"

#include "core/account/service/account_memory.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/account/reach/models_elsewhere.hpp"
#include "core/common/task_group.hpp"
#include "core/config/config_file.hpp"
#include "core/connectors/builtin_tools.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/state/model_lists.hpp"
#include "core/state/model_runner_host.hpp"
#include "core/local/state.hpp"
#include "core/media/engine_client.hpp"
#include "core/media/workflows.hpp"
#include "core/office/office.hpp"
#include "core/people/shared_answers.hpp"
#include "core/phone/phone_line.hpp"
#include "core/runtime/engine_scripts.hpp"
#include "core/runtime/model_files.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/team/kept_files.hpp"
#include "core/turn/live.hpp"
#include "core/turn/turn_stop.hpp"
#include "core/turn/turn_tasks.hpp"

namespace corvane {

// ---- EngineState ------------------------------------------------------------------------------------

EngineState::EngineState(AppPaths paths, ChatStore store, AppConfig app_config)
    : app_paths(std::move(paths)),
      chat_store(std::move(store)),
      config(std::move(app_config)),
      provider_registry(std::make_shared<const ProviderRegistry>()),
      tool_state(std::make_shared<const ToolState>()) {
    // Fills the gap for a state constructed directly; load_engine has already set its own by then.
    if (!app_paths.kept_files) app_paths.kept_files = std::make_shared<KeptFiles>();
    account_nodes = builtin_account_nodes();
    shared_answers = std::make_shared<SharedAnswerStates>();
    models_elsewhere = std::make_shared<ModelsElsewhere>();
    account_memory = std::make_shared<AccountMemory>();
    account_memory->node_port = node_api_port;
    account_memory->own_addresses = own_addresses;
    model_lists = std::make_shared<ModelLists>();
    google_sign_ins = std::make_shared<GoogleSignIns>();
    media_engine_run = std::make_shared<MediaEngineRun>();
    blobs_measures = std::make_shared<BlobsMeasures>();
    {
        // The read guard ends with this block, before the hook below is installed. No lock on
        // server_ is needed yet, as no other thread can know the object during construction.
        auto guard = config.read_blocking();
        server_ = effective_server_config(*guard);
    }
    // The hook captures this, so the state must stay at the address where it was constructed;
    // load_engine builds it in place with make_shared for its whole life.
    config.after_write = [this](const AppConfig& c) {
        // Worked out before the mutex is taken, so the lock covers only the move.
        ServerConfig s = effective_server_config(c);
        std::lock_guard lock(server_mutex_);
        server_ = std::move(s);
    };
}

std::shared_ptr<EngineState> load_engine(const AppPaths& account_paths, const std::shared_ptr<EngineState>& previous) {
    // Each state keeps its own team files, so that an account switch starts with none kept.
    AppPaths paths = account_paths;
    paths.kept_files = std::make_shared<KeptFiles>();
    // The config comes before the chat store, which is opened with its node id. An error thrown by
    // these three loads leaves the previous state untouched.
    AppConfig config = load_app_config(paths);
    Secrets secrets = load_secrets(paths);
    ChatStore store = open_chat_store(chat_db_path(paths.account_dir), config.node.id);

    std::shared_ptr<RunnerTable> runners;
    std::shared_ptr<DownloadRegistry> downloads;
    std::shared_ptr<ComponentInstallLocks> component_locks;
    std::shared_ptr<LocalModelState> local;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<HttpClient> draft_client;
    std::shared_ptr<ProviderCaches> caches;
    if (previous) {
        // These members are copied without a null check, so a previous state must have them
        // filled, as load_engine does. Both states point to the same objects while the old one
        // lives.
        runners = previous->runner_table;
        downloads = previous->downloads;
        component_locks = previous->component_locks;
        local = previous->local_runtime;
        client = previous->http_client;
        draft_client = previous->draft_http_client;
        caches = previous->provider_caches;
    } else {
        runners = std::make_shared<RunnerTable>();
        downloads = std::make_shared<DownloadRegistry>();
        component_locks = std::make_shared<ComponentInstallLocks>();
        local = new_model_runner_state(paths, runners);
        // The local runtime and the state hold the same registry, so a download noted through one
        // is visible through the other.
        local->downloads = downloads;
        local->runner_host = node_model_runner_host(local);
        client = HttpClient::create();
        draft_client = HttpClient::create(draft_http_options());
        caches = std::make_shared<ProviderCaches>();
    }

    // Must run before the config is moved into the state further down.
    auto registry = std::make_shared<const ProviderRegistry>(build_providers(config, secrets, local, caches, client));
    auto shared_paths = std::make_shared<const AppPaths>(paths);
    // Made ahead of the state because the tools need the address of its port.
    auto sync_shared = std::make_shared<SyncShared>();
    auto google = previous && previous->google_sign_ins ? previous->google_sign_ins : std::make_shared<GoogleSignIns>();
    // The port pointer shares ownership of the whole SyncShared while pointing at one field. The
    // tools therefore read the current value at each use, even if the port is bound later, and the
    // field cannot be freed under them.
    auto tools = std::make_shared<const ToolState>(build_tool_state(
        config, secrets, shared_paths, paths, std::shared_ptr<const std::atomic<uint16_t>>(sync_shared, &sync_shared->bound_port),
        client, connector_tool_sets(), google));

    // From here on the local store and config are moved-from; paths is copied because the script
    // and workflow steps still use it.
    auto state = std::make_shared<EngineState>(paths, std::move(store), std::move(config));
    state->shared_paths = std::move(shared_paths);
    state->runner_table = std::move(runners);
    state->downloads = std::move(downloads);
    state->component_locks = std::move(component_locks);
    state->local_runtime = std::move(local);
    state->http_client = std::move(client);
    state->draft_http_client = std::move(draft_client);
    state->provider_caches = std::move(caches);
    state->google_sign_ins = std::move(google);
    state->secrets.keep_keys_of(secrets);
    {
        // Replaces the empty registry left by the constructor. The object is const, so a change
        // means a new pointer under the write guard, not an edit in place.
        auto g = state->provider_registry.write_blocking();
        *g = std::move(registry);
    }
    {
        auto g = state->tool_state.write_blocking();
        *g = std::move(tools);
    }

    state->sync_shared = std::move(sync_shared);
    // The contents go into the new object instead of its pointer being swapped, since the tools
    // already point into this one.
    if (previous && previous->sync_shared) take_over_sync_shared(*state->sync_shared, *previous->sync_shared);
    state->phone_state = std::make_shared<PhoneState>();
    state->office_state = std::make_shared<OfficeState>();
    state->live = previous && previous->live ? previous->live : std::make_shared<LiveTexts>();
    if (previous) state->capture_screen = previous->capture_screen;
    // Where the previous state lacks one of these, the constructor's own object stays.
    if (previous && previous->models_elsewhere) state->models_elsewhere = previous->models_elsewhere;
    if (previous && previous->account_memory) state->account_memory = previous->account_memory;
    if (previous && previous->media_engine_run) state->media_engine_run = previous->media_engine_run;
    if (previous && previous->blobs_measures) state->blobs_measures = previous->blobs_measures;
    // Turn tasks, stops and background tasks start empty even at a switch, so the new state does
    // not track the old one's.
    state->turn_tasks = std::make_shared<TurnTasks>();
    state->turn_stops = std::make_shared<TurnStops>();
    state->background_tasks = std::make_shared<TaskGroup>();
    if (previous && previous->shared_answers) state->shared_answers = previous->shared_answers;
    install_scripts(paths);
    // The starter workflows come with the program's start; an account switch writes none.
    if (!previous) write_default_workflows(paths);
    return state;
}

}  // namespace corvane

/*
 * Builds the state that serves an account folder and changes its settings while it is in use.
 * load_engine reads the files, makes the process-wide parts or takes them from the previous state,
 * and joins everything into one EngineState. Later changes first take the write side of
 * settings_generation, which keeps them one at a time, and then build a new registry and tool
 * state beside the old ones. put_in_force swaps these in under their own locks, so readers wait
 * only briefly. The generation is counted up for each change that is saved or reloaded.
 */
#include "core/engine/engine.hpp"

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <spdlog/spdlog.h>

#include "core/account/account_memory.hpp"
#include "core/connectors/builtin_tools.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/account/account_nodes.hpp"
#include "core/account/models_elsewhere.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/config_file.hpp"
#include "core/local/runtime_host.hpp"
#include "core/local/state.hpp"
#include "core/common/files.hpp"
#include "core/engine/model_lists.hpp"
#include "core/engine/model_runner_host.hpp"
#include "core/office/office.hpp"
#include "core/phone/phone_line.hpp"
#include "core/media/engine_client.hpp"
#include "core/media/workflows.hpp"
#include "core/runtime/model_files.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/team/kept_files.hpp"
#include "core/tools/browser_tools.hpp"
#include "core/tools/command_sandbox.hpp"
#include "core/people/shared_answers.hpp"
#include "core/runtime/engine_scripts.hpp"
#include "core/turn/live.hpp"
#include "core/turn/turn_stop.hpp"
#include "core/turn/turn_tasks.hpp"

namespace corvane {

namespace asio = boost::asio;

// ---- EngineState ------------------------------------------------------------------------------------

EngineState::EngineState(AppPaths paths, ChatStore store, AppConfig app_config)
    : app_paths(std::move(paths)),
      chat_store(std::move(store)),
      config(std::move(app_config)),
      provider_registry(std::make_shared<const ProviderRegistry>()),
      tool_state(std::make_shared<const ToolState>()) {
    // load_engine sets kept_files itself; this serves a caller that passes paths without it.
    if (!app_paths.kept_files) app_paths.kept_files = std::make_shared<KeptFiles>();
    account_nodes = builtin_account_nodes();
    shared_answers = std::make_shared<SharedAnswerStates>();
    models_elsewhere = std::make_shared<ModelsElsewhere>();
    account_memory = std::make_shared<AccountMemory>();
    model_lists = std::make_shared<ModelLists>();
    google_sign_ins = std::make_shared<GoogleSignIns>();
    media_engine_run = std::make_shared<MediaEngineRun>();
    blobs_measures = std::make_shared<BlobsMeasures>();
    {
        // The first copy is taken by hand, because after_write runs only when a write side of the
        // configuration is let go.
        auto guard = config.read_blocking();
        server_ = effective_server_config(*guard);
    }
    // The hook runs while the configuration's write side is still held, so two calls cannot
    // overlap. The new settings are worked out before server_mutex_ is taken, which leaves only a
    // move under the mutex that server_settings() waits for.
    config.after_write = [this](const AppConfig& c) {
        ServerConfig s = effective_server_config(c);
        std::lock_guard lock(server_mutex_);
        server_ = std::move(s);
    };
}

ServerConfig EngineState::server_settings() const {
    std::lock_guard lock(server_mutex_);
    return server_;
}

std::vector<std::string> expand_tool_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    auto home = home_dir();
    for (const auto& root : roots) {
        // With the home folder /home/u, "~/docs" becomes "/home/u/docs"; "~" alone and
        // "~other/docs" lack the "~/" start and are kept as written.
        if (home && root.starts_with("~/"))
            out.push_back((*home / root.substr(2)).string());
        else
            out.push_back(root);
    }
    return out;
}

// Makes a new hub and a new context each time instead of changing those in use, so that whoever
// still holds the old ToolState keeps the one it began with.
ToolState build_tool_state(const AppConfig& config, const Secrets& secrets, std::shared_ptr<const AppPaths> shared_paths,
                           const AppPaths& paths, std::shared_ptr<const std::atomic<uint16_t>> node_port,
                           std::shared_ptr<HttpClient> client, std::shared_ptr<GoogleSignIns> google) {
    auto hub = std::make_shared<McpHub>();
    hub->data_dir = paths.data_dir;
    hub->servers = config.mcp;
    hub->secrets = secrets;
    hub->http_client = std::move(client);

    auto builtin = std::make_shared<BuiltinContext>();
    builtin->roots = expand_tool_roots(config.tools.roots);
    builtin->account_dir = paths.account_dir;
    builtin->data_dir = paths.data_dir;
    builtin->shell_timeout = std::chrono::seconds(120);
    builtin->web_local = config.tools.web_local;
    // This has to come before node_port is moved into the context below; after that move the
    // pointer is null.
    builtin->web_client = web_fetch_client(builtin->web_local, node_port);
    builtin->app_paths = std::move(shared_paths);
    builtin->email_accounts = config.email;
    builtin->calendar_accounts = config.calendars;
    builtin->secrets = secrets;
    builtin->node_port = std::move(node_port);
    builtin->google = std::move(google);
    builtin->command_sandbox = std::make_shared<CommandSandbox>();
    builtin->more_tools = connector_tool_sets();

    ToolState state;
    state.mcp_hub = std::move(hub);
    state.builtin = std::move(builtin);
    return state;
}

RuntimeJobs engine_runtime_jobs(const EngineState& state, std::shared_ptr<BlockingPool> blocking) {
    RuntimeJobs jobs;
    jobs.data_dir = state.app_paths.data_dir;
    jobs.downloads = state.downloads;
    jobs.locks = state.component_locks;
    jobs.blocking = std::move(blocking);
    // Without a local runtime both members stay as RuntimeJobs initialises them.
    if (state.local_runtime) {
        jobs.model_runtime = model_runtime_host(state.local_runtime);
        jobs.has_nvidia_gpu = nvidia_probe(state.local_runtime);
    }
    return jobs;
}

std::shared_ptr<EngineState> load_engine(const AppPaths& account_paths, const std::shared_ptr<EngineState>& previous) {
    // Each state keeps its own team files, so that an account switch starts with none kept.
    AppPaths paths = account_paths;
    paths.kept_files = std::make_shared<KeptFiles>();
    // The files and the chat database are opened before anything is taken from `previous`, so an
    // error here leaves the old state as it was. The store needs config.node.id, hence the
    // configuration comes first.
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
        // The pointers are copied, not moved: the previous state goes on sharing these objects for
        // as long as it lives.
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
        // The runner table and the download registry exist before the local runtime that refers to
        // them, and the runner host comes last because it is made from the runtime itself.
        local = new_model_runner_state(paths, runners);
        local->downloads = downloads;
        local->runner_host = node_model_runner_host(local);
        client = HttpClient::create();
        draft_client = HttpClient::create(draft_http_options());
        caches = std::make_shared<ProviderCaches>();
    }

    auto registry = std::make_shared<const ProviderRegistry>(build_providers(config, secrets, local, caches, client));
    auto shared_paths = std::make_shared<const AppPaths>(paths);
    auto sync_shared = std::make_shared<SyncShared>();
    // The same object goes into the tools here and into the state below, so both work with one set
    // of sign-ins.
    auto google = previous && previous->google_sign_ins ? previous->google_sign_ins : std::make_shared<GoogleSignIns>();
    // The port pointer shares ownership of the whole SyncShared but points at its bound_port. The
    // atomic therefore lives as long as any tool holds it, and the tools read the port as it is at
    // that moment, not as it was when they were built.
    auto tools = std::make_shared<const ToolState>(build_tool_state(
        config, secrets, shared_paths, paths, std::shared_ptr<const std::atomic<uint16_t>>(sync_shared, &sync_shared->bound_port),
        client, google));

    // The configuration is moved away here, so the registry and the tools, which are built from
    // it, have to be made before this line. `paths` is passed as a copy because it is used again
    // below.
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
        // The constructor put in an empty registry and an empty tool state; the real ones replace
        // them here. This function is no coroutine and takes the locks by blocking, so it must not
        // run on a thread of the async runtime.
        auto g = state->provider_registry.write_blocking();
        *g = std::move(registry);
    }
    {
        auto g = state->tool_state.write_blocking();
        *g = std::move(tools);
    }

    // The old sync values are taken over into this new object instead of sharing the old one: the
    // tools built above already point at this object's bound_port.
    state->sync_shared = std::move(sync_shared);
    if (previous && previous->sync_shared) take_over_sync_shared(*state->sync_shared, *previous->sync_shared);
    state->phone_state = std::make_shared<PhoneState>();
    state->office_state = std::make_shared<OfficeState>();
    state->live = previous && previous->live ? previous->live : std::make_shared<LiveTexts>();
    if (previous) state->capture_screen = previous->capture_screen;
    // The constructor has already made new objects for these; on an account switch the previous
    // state's replace them, and at the first start the new ones stay.
    if (previous && previous->models_elsewhere) state->models_elsewhere = previous->models_elsewhere;
    if (previous && previous->account_memory) state->account_memory = previous->account_memory;
    if (previous && previous->media_engine_run) state->media_engine_run = previous->media_engine_run;
    if (previous && previous->blobs_measures) state->blobs_measures = previous->blobs_measures;
    // These three are new for each state, even on an account switch, so the new state does not
    // track the turns and background tasks of the old one.
    state->turn_tasks = std::make_shared<TurnTasks>();
    state->turn_stops = std::make_shared<TurnStops>();
    state->background_tasks = std::make_shared<TaskGroup>();
    if (previous && previous->shared_answers) state->shared_answers = previous->shared_answers;
    // Runs on an account switch too, unlike the workflows below.
    install_scripts(paths);
    // The starter workflows come with the program's start; an account switch writes none.
    if (!previous) write_default_workflows(paths);
    return state;
}

// ---- changing the settings --------------------------------------------------------------------------

namespace {

// Taking the settings writer of a state that an account switch retired meanwhile: the change would
// reach a state nobody serves any more.
void refuse_if_retired(const EngineState& state) {
    if (state.retired.load()) throw Error("the account folder was switched meanwhile; nothing was changed", 409);
}

// A registry and a tool state that are finished but not yet visible to readers. Building both
// before either is swapped in means a failure leaves nothing half replaced.
struct BuiltSettings {
    std::shared_ptr<const ProviderRegistry> registry;
    std::shared_ptr<const ToolState> tools;
};

// Throws when the registry cannot be built; nothing is in force yet then.
BuiltSettings build_settings(const EngineState& state, const AppConfig& config, const Secrets& secrets) {
    BuiltSettings built;
    built.registry = std::make_shared<const ProviderRegistry>(
        build_providers(config, secrets, state.local_runtime, state.provider_caches, state.http_client));
    // The port pointer, the HTTP client and the sign-ins come from the running state, so rebuilt
    // tools go on with the same ones.
    built.tools =
        std::make_shared<const ToolState>(build_tool_state(config, secrets, state.shared_paths, state.app_paths,
                                                           std::shared_ptr<const std::atomic<uint16_t>>(
                                                               state.sync_shared, &state.sync_shared->bound_port),
                                                           state.http_client, state.google_sign_ins));
    return built;
}

// Puts the registry, the tool state and the configuration in force, in that order. The caller holds
// the settings writer.
asio::awaitable<void> put_in_force(EngineState& state, BuiltSettings built, AppConfig config) {
    {
        // Each block lets its lock go before the next is awaited, so no two are held at once. A
        // reader that comes in between can therefore meet the new registry beside the old
        // configuration.
        auto guard = co_await state.provider_registry.write();
        *guard = std::move(built.registry);
    }
    {
        auto guard = co_await state.tool_state.write();
        *guard = std::move(built.tools);
    }
    {
        // Letting this guard go runs after_write, so the copy behind server_settings() changes
        // together with the configuration, last of all.
        auto guard = co_await state.config.write();
        *guard = std::move(config);
    }
}

}  // namespace

// Lets a caller keep settings changes out for as long as it holds the guard. It must not await
// change_engine_config or reload_engine_settings meanwhile: they wait for the same write side and
// would never get it.
asio::awaitable<WriteGuard<uint64_t>> hold_settings_writer(EngineState& state) {
    auto writer = co_await state.settings_generation.write();
    co_return std::move(writer);
}

asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                           SecretPlan secrets, std::function<bool(AppConfig&)> change, bool rebuild) {
    // Fits a fixed secret plan to the form of the overload below that does the work; the plan is
    // handed over only when `change` accepts.
    auto planned = [secrets = std::move(secrets), change = std::move(change)](AppConfig& config, SecretPlan& plan) {
        if (!change(config)) return false;
        plan = secrets;
        return true;
    };
    auto changing = change_engine_config(std::move(state), blocking, std::move(planned), rebuild);
    co_return co_await std::move(changing);
}

asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                           std::function<bool(AppConfig&)> change, bool rebuild) {
    // The plan is left as default-made, so the save gets no secret changes from this caller.
    auto planned = [change = std::move(change)](AppConfig& config, SecretPlan&) { return change(config); };
    auto changing = change_engine_config(std::move(state), blocking, std::move(planned), rebuild);
    co_return co_await std::move(changing);
}

// The other two overloads end here. When `change` returns false, nothing is saved, replaced or
// counted, and the result is false. The writer is held to the end, so two changes cannot both
// start from the same old configuration and lose one of them.
asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                           std::function<bool(AppConfig&, SecretPlan&)> change, bool rebuild) {
    auto writer = co_await state->settings_generation.write();
    // This comes after the wait for the writer: a switch can retire the state during that wait,
    // and an earlier check would miss it.
    refuse_if_retired(*state);
    std::optional<AppConfig> changed;
    {
        // The write side stays held while the file is saved, so no reader takes the old
        // configuration between the save and the swap when nothing is rebuilt.
        auto config = co_await state->config.write();
        // `change` edits a copy and runs on a pool worker, not on the caller's executor. If it or
        // the save throws, the copy is dropped, the running configuration stays and the generation
        // is not counted up.
        auto job = [copy = *config, change = std::move(change), state]() mutable {
            std::optional<AppConfig> out;
            SecretPlan secrets;
            if (!change(copy, secrets)) return out;
            save_app_config_with_secrets(copy, secrets, state->app_paths, state->secrets);
            out = std::move(copy);
            return out;
        };
        changed = co_await run_blocking(blocking, std::move(job));
        if (!changed) co_return false;
        // Counted as soon as the file is saved, before the rebuild: a generation of 7 becomes 8
        // even when the rebuild then fails, because the configuration has changed all the same.
        ++*writer;
        // With a rebuild, the block ends here and lets the configuration's lock go. put_in_force
        // takes the same write side itself and would otherwise wait for it forever.
        if (!rebuild) {
            *config = std::move(*changed);
            co_return true;
        }
    }
    // The exception is kept in a variable because C++ allows no co_await inside a catch handler,
    // and the recovery below has to await the lock.
    std::exception_ptr failure;
    try {
        // The secrets are read again after the save, since the plan may have changed them and the
        // providers are built from them.
        auto read_job = [paths = state->app_paths, state] { return load_secrets_kept(paths, state->secrets); };
        Secrets secrets = co_await run_blocking(blocking, std::move(read_job));
        BuiltSettings built = build_settings(*state, *changed, secrets);
        AppConfig in_force = *changed;  // *changed stays whole for the failure path below
        co_await put_in_force(*state, std::move(built), std::move(in_force));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // config.toml holds the change: the running configuration follows it, the rest stays as it was.
    {
        auto config = co_await state->config.write();
        *config = std::move(*changed);
    }
    // The caller gets the error although the change is saved and in the running configuration. An
    // exception from this function therefore does not prove that nothing changed, and a second try
    // starts from the changed configuration.
    std::rethrow_exception(failure);
}

asio::awaitable<void> reload_engine_settings(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    // Both files are read with the writer held, so no change_engine_config can save between the
    // two reads or before the result is in force.
    auto writer = co_await state->settings_generation.write();
    refuse_if_retired(*state);
    auto read_job = [paths = state->app_paths, state] {
        AppConfig config = load_app_config(paths, &state->secrets);
        Secrets secrets = load_secrets_kept(paths, state->secrets);
        return std::pair<AppConfig, Secrets>(std::move(config), std::move(secrets));
    };
    auto [config, secrets] = co_await run_blocking(blocking, std::move(read_job));
    // Built before anything is replaced: a registry that cannot be built leaves the old one in use.
    BuiltSettings built = build_settings(*state, config, secrets);
    co_await put_in_force(*state, std::move(built), std::move(config));
    // Counted only once everything is in force; a reload that throws before this leaves the
    // generation as it was, unlike a saved change whose rebuild fails.
    ++*writer;
}

}  // namespace corvane

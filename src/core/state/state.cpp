#include "core/state/state.hpp"

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/config_file.hpp"
#include "core/local/runtime_host.hpp"
#include "core/common/files.hpp"
#include "core/tools/browser_tools.hpp"
#include "core/tools/command_sandbox.hpp"

namespace corvane {

namespace asio = boost::asio;

// ---- EngineState ------------------------------------------------------------------------------------

ServerConfig EngineState::server_settings() const {
    std::lock_guard lock(server_mutex_);
    return server_;
}

std::vector<std::string> expand_tool_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    auto home = home_dir();
    for (const auto& root : roots) {
        if (home && root.starts_with("~/"))
            out.push_back((*home / root.substr(2)).string());
        else
            out.push_back(root);
    }
    return out;
}

ToolState build_tool_state(const AppConfig& config, const Secrets& secrets, std::shared_ptr<const AppPaths> shared_paths,
                           const AppPaths& paths, std::shared_ptr<const std::atomic<uint16_t>> node_port,
                           std::shared_ptr<HttpClient> client, std::vector<BuiltinToolSet> more_tools,
                           std::shared_ptr<GoogleSignIns> google) {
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
    builtin->web_client = web_fetch_client(builtin->web_local, node_port);
    builtin->app_paths = std::move(shared_paths);
    builtin->email_accounts = config.email;
    builtin->calendar_accounts = config.calendars;
    builtin->secrets = secrets;
    builtin->node_port = std::move(node_port);
    builtin->google = std::move(google);
    builtin->command_sandbox = std::make_shared<CommandSandbox>();
    builtin->more_tools = std::move(more_tools);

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
    if (state.local_runtime) {
        jobs.model_runtime = model_runtime_host(state.local_runtime);
        jobs.has_nvidia_gpu = nvidia_probe(state.local_runtime);
    }
    return jobs;
}

// ---- changing the settings --------------------------------------------------------------------------

namespace {

// Taking the settings writer of a state that an account switch retired meanwhile: the change would
// reach a state nobody serves any more.
void refuse_if_retired(const EngineState& state) {
    if (state.retired.load()) throw Error("the account folder was switched meanwhile; nothing was changed", 409);
}

struct BuiltSettings {
    std::shared_ptr<const ProviderRegistry> registry;
    std::shared_ptr<const ToolState> tools;
};

// The tool state in force; the caller holds the settings writer, so it stays in force meanwhile.
asio::awaitable<std::shared_ptr<const ToolState>> tool_state_in_force(EngineState& state) {
    auto guard = co_await state.tool_state.read();
    co_return *guard;
}

// Throws when the registry cannot be built; nothing is in force yet then. The new tool state keeps
// the node's port and the subsystems' tool sets of the one in force (`in_force`), which load_engine
// handed in.
BuiltSettings build_settings(const EngineState& state, const ToolState& in_force, const AppConfig& config,
                             const Secrets& secrets) {
    BuiltSettings built;
    built.registry = std::make_shared<const ProviderRegistry>(
        build_providers(config, secrets, state.local_runtime, state.provider_caches, state.http_client));
    const BuiltinContext* kept = in_force.builtin.get();
    built.tools = std::make_shared<const ToolState>(build_tool_state(
        config, secrets, state.shared_paths, state.app_paths, kept ? kept->node_port : nullptr, state.http_client,
        kept ? kept->more_tools : std::vector<BuiltinToolSet>{}, state.google_sign_ins));
    return built;
}

// Puts the registry, the tool state and the configuration in force, in that order. The caller holds
// the settings writer.
asio::awaitable<void> put_in_force(EngineState& state, BuiltSettings built, AppConfig config) {
    {
        auto guard = co_await state.provider_registry.write();
        *guard = std::move(built.registry);
    }
    {
        auto guard = co_await state.tool_state.write();
        *guard = std::move(built.tools);
    }
    {
        auto guard = co_await state.config.write();
        *guard = std::move(config);
    }
}

}  // namespace

asio::awaitable<WriteGuard<uint64_t>> hold_settings_writer(EngineState& state) {
    auto writer = co_await state.settings_generation.write();
    co_return std::move(writer);
}

asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                           SecretPlan secrets, std::function<bool(AppConfig&)> change, bool rebuild) {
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
    auto planned = [change = std::move(change)](AppConfig& config, SecretPlan&) { return change(config); };
    auto changing = change_engine_config(std::move(state), blocking, std::move(planned), rebuild);
    co_return co_await std::move(changing);
}

asio::awaitable<bool> change_engine_config(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                           std::function<bool(AppConfig&, SecretPlan&)> change, bool rebuild) {
    auto writer = co_await state->settings_generation.write();
    refuse_if_retired(*state);
    std::optional<AppConfig> changed;
    {
        auto config = co_await state->config.write();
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
        ++*writer;
        if (!rebuild) {
            *config = std::move(*changed);
            co_return true;
        }
    }
    std::exception_ptr failure;
    try {
        Secrets secrets = co_await read_stored_secrets(state, blocking);
        std::shared_ptr<const ToolState> tools = co_await tool_state_in_force(*state);
        BuiltSettings built = build_settings(*state, *tools, *changed, secrets);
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
    std::rethrow_exception(failure);
}

asio::awaitable<void> reload_engine_settings(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    auto writer = co_await state->settings_generation.write();
    refuse_if_retired(*state);
    auto read_job = [paths = state->app_paths, state] {
        AppConfig config = load_app_config(paths, &state->secrets);
        Secrets secrets = load_secrets_kept(paths, state->secrets);
        return std::pair<AppConfig, Secrets>(std::move(config), std::move(secrets));
    };
    auto [config, secrets] = co_await run_blocking(blocking, std::move(read_job));
    // Built before anything is replaced: a registry that cannot be built leaves the old one in use.
    std::shared_ptr<const ToolState> tools = co_await tool_state_in_force(*state);
    BuiltSettings built = build_settings(*state, *tools, config, secrets);
    co_await put_in_force(*state, std::move(built), std::move(config));
    ++*writer;
}

asio::awaitable<bool> keep_secrets_current(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    const std::optional<FileIdentity> now = file_identity(secrets_file(state->app_paths));
    if (state->secrets.holds_version(now)) co_return true;
    auto job = [state] {
        try {
            load_secrets_kept(state->app_paths, state->secrets);
            return true;
        } catch (const std::exception& e) {
            // Refused like a wrong key; the next caller tries the file again.
            spdlog::warn("secrets.toml cannot be read: {}", e.what());
            return false;
        }
    };
    co_return co_await run_blocking(blocking, std::move(job));
}

// ---- copies of what the state holds -------------------------------------------------------------------

asio::awaitable<Secrets> read_stored_secrets(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    auto job = [state] { return load_secrets_kept(state->app_paths, state->secrets); };
    co_return co_await run_blocking(blocking, std::move(job));
}

namespace {

// The one read behind the copies of a part: the lock's read side is held only while the part is copied.
template <class Part>
asio::awaitable<Part> settings_part(EngineState& state, Part AppConfig::*part) {
    auto config = co_await state.config.read();
    co_return (*config).*part;
}

}  // namespace

asio::awaitable<MediaConfig> media_settings(EngineState& state) { return settings_part(state, &AppConfig::media); }
asio::awaitable<PhoneConfig> phone_settings(EngineState& state) { return settings_part(state, &AppConfig::phone); }
asio::awaitable<SpeechConfig> speech_settings(EngineState& state) { return settings_part(state, &AppConfig::speech); }
asio::awaitable<NodeConfig> node_settings(EngineState& state) { return settings_part(state, &AppConfig::node); }

}  // namespace corvane

// The node start: binding the listener, the start-up steps and serving; NodeProcess for the program.
#include "server/node.hpp"

#include <algorithm>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/account/reach/computer_models.hpp"
#include "core/backup/restore.hpp"
#include "core/common/blocking.hpp"
#include "core/config/config_file.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/local/runner.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/process.hpp"
#include "core/common/process_limits.hpp"
#include "core/desktop/desktop.hpp"
#include "core/state/state.hpp"
#include "core/sync/mdns.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/change_stamp.hpp"
#include "server/routes.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// The providers that stand for other computers of the account ("pc-..."): those the person turned
// on (use_computer_models) stay, their address following the port this node listens on now; any
// other entry of that name is a leftover of an older form and is removed. Saved and reloaded only
// when something changed. A failure is logged and the node starts all the same: the providers stay
// as they were until the next start.
asio::awaitable<void> remove_computer_providers(std::shared_ptr<EngineState> engine, BlockingPool& blocking) {
    const uint16_t port = node_api_port(*engine);
    auto change = [port](AppConfig& config) {
        bool changed = false;
        for (auto it = config.providers.begin(); it != config.providers.end();) {
            if (!it->first.starts_with("pc-")) {
                ++it;
                continue;
            }
            std::optional<std::string> computer = computer_of_provider(it->first, it->second);
            if (!computer) {
                it = config.providers.erase(it);
                changed = true;
                continue;
            }
            std::string url = computer_provider_url(port, *computer);
            if (it->second.base_url != url) {
                it->second.base_url = std::move(url);
                changed = true;
            }
            ++it;
        }
        return changed;
    };
    try {
        co_await change_engine_config(engine, blocking, std::move(change), true);
    } catch (const std::exception& e) {
        spdlog::warn("removing computer providers: {}", e.what());
    }
}

// In the order of the runner table; a runner that cannot start is logged and the next one goes on.
asio::awaitable<void> start_autostart_runners(std::shared_ptr<EngineState> engine,
                                              std::shared_ptr<const NodeOptions> options,
                                              std::shared_ptr<BlockingPool> blocking) {
    const RunnerStarter& start_runner = options->start_runner;
    auto config = co_await engine->config.read();
    std::vector<RunnerConfig> runners = config->runners;
    config.release();
    if (std::none_of(runners.begin(), runners.end(), [](const RunnerConfig& r) { return r.autostart; })) co_return;
    // A runner's environment names its secrets; they are resolved as it starts.
    auto read = [engine]() -> Secrets {
        try {
            return load_secrets_kept(engine->app_paths, engine->secrets);
        } catch (const std::exception& e) {
            spdlog::warn("runners: the secrets cannot be read: {}", e.what());
            return {};
        }
    };
    const Secrets secrets = co_await run_blocking(*blocking, std::move(read));
    for (const auto& stored : runners) {
        if (!stored.autostart) continue;
        const RunnerConfig runner = with_runner_secrets(stored, secrets);
        try {
            if (start_runner)
                co_await start_runner(engine->runner_table, runner);
            else
                co_await corvane::start_runner(engine->runner_table, runner);
        } catch (const std::exception& e) {
            spdlog::warn("runner {}: {}", runner.id, e.what());
        }
    }
}

// The loop's own screenshot: the desktop's screenshot (which also sets the screen scale).
ScreenCapture capture_desktop_screen() {
    Screenshot shot = desktop_screenshot();
    return ScreenCapture{std::move(shot.jpeg), static_cast<int>(shot.width), static_cast<int>(shot.height),
                         static_cast<int>(shot.screen_width), static_cast<int>(shot.screen_height)};
}

}  // namespace


// ---- binding ----------------------------------------------------------------------------------------

tcp::acceptor bind_node_listener(const asio::any_io_executor& executor, const std::string& bind, uint16_t port) {
    // Only a port that cannot be had is replaced by a free one of the same address.
    auto listen_on = [&](const asio::ip::address& address, boost::system::error_code& ec) -> std::optional<tcp::acceptor> {
        if (auto acceptor = http::try_listen(executor, tcp::endpoint(address, port), ec)) return acceptor;
        if (ec != asio::error::address_in_use && ec != asio::error::access_denied) return std::nullopt;
        spdlog::warn("port {} busy ({}); picking a free one", port, ec.message());
        return http::try_listen(executor, tcp::endpoint(address, 0), ec);
    };
    std::string reason;
    boost::system::error_code ec;
    try {
        if (auto acceptor = listen_on(http::resolve_bind_address(bind), ec)) return std::move(*acceptor);
        reason = ec.message();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // A saved bind that cannot be used must not keep the node from starting: this computer can still
    // reach it to mend the setting.
    spdlog::error("cannot listen on {}: {}; listening on 127.0.0.1 instead until the bind is mended", bind, reason);
    if (auto acceptor = listen_on(asio::ip::address_v4::loopback(), ec)) return std::move(*acceptor);
    throw Error("cannot listen on 127.0.0.1: " + ec.message());
}

std::string start_line(std::string_view node_name, const tcp::endpoint& address, const fs::path& account_dir) {
    std::ostringstream where;
    where << address;  // "a.b.c.d:port", or "[v6]:port"
    return fmt::format("Corvane node '{}' listening on http://{}  (data: {})", node_name, where.str(),
                       account_dir.string());
}

// ---- node start -------------------------------------------------------------------------------------

asio::awaitable<void> start_node(tcp::acceptor& listener, std::shared_ptr<EngineState> engine,
                                 std::shared_ptr<NodeOptions> options, std::shared_ptr<BlockingPool> blocking) {
    auto executor = co_await asio::this_coro::executor;
    const NodeTimings& t = options->timings;

    // 1. The port peer sync announces and the node information reports.
    engine->sync_shared->bound_port.store(listener.local_endpoint().port());

    // The agent loop takes its screenshots from this computer's desktop (unless a caller gave its own).
    if (!engine->capture_screen) engine->capture_screen = capture_desktop_screen;

    // What a restore cut short by a power loss left in the account folder goes before anything reads it.
    auto tidy = [account_dir = engine->app_paths.account_dir] { remove_restore_staging(account_dir); };
    co_await run_blocking(*blocking, std::move(tidy));

    // 2. The background tasks run from here on, before the node serves.
    auto node = std::make_shared<NodeContext>(engine, blocking);
    node->executor = executor;
    node->listen_address = listener.local_endpoint().address().to_string();
    node->options = options;
    node->training_follow = t.training_follow;
    node->office_access_read = t.office_access_read;
    node->line_timings = t.line;
    co_await start_background(*node, engine, listener.local_endpoint().port());

    // 3. Quick (one settings read; a write only when one changes), and before the first answer,
    // which must not list a leftover.
    co_await remove_computer_providers(engine, *blocking);

    // 4. The router and the start line.
    auto router = std::make_shared<const http::Router>(build_router(node));
    {
        auto config = co_await engine->config.read();
        spdlog::info("{}", start_line(config->node.name, listener.local_endpoint(), engine->app_paths.account_dir));
    }
    if (options->on_serving) options->on_serving(node);

    // 5. The work that can wait runs beside serving: the agent placement, the local-runtime check
    // and the autostart runners (processes of their own) never hold back the first answer.
    // The placement belongs to this state; the runtime check and the runners to the process.
    engine->background_tasks->spawn(executor, place_agents(engine, t.place_agents_delay, blocking));
    node->tasks->spawn(executor, model_runtime_keeper(engine->local_runtime, t.runtime_check_delay,
                                                      t.runtime_check_retry, t.runtime_check_interval));
    node->tasks->spawn(executor, start_autostart_runners(engine, options, blocking));

    // 6.
    http::App app = [router](http::Request& request) { return router->handle(request); };
    http::ServeOptions serve_options = options->serve;
    co_await http::serve(listener, std::move(app), std::move(serve_options));
}

asio::awaitable<void> run_node(tcp::acceptor& listener, std::shared_ptr<EngineState> engine,
                               std::shared_ptr<NodeOptions> options, std::shared_ptr<BlockingPool> blocking) {
    try {
        co_await start_node(listener, std::move(engine), std::move(options), std::move(blocking));
    } catch (const std::exception& e) {
        spdlog::error("node stopped: {}", e.what());
    }
}

// ---- NodeProcess ------------------------------------------------------------------------------------

NodeProcess::NodeProcess(std::shared_ptr<EngineState> engine, NodeOptions options, unsigned threads)
    : io_threads_(threads), blocking_(std::make_shared<BlockingPool>()) {
    ServerConfig server;
    {
        auto config = engine->config.read_blocking();
        server = effective_server_config(*config);
    }
    start(std::move(engine), server.bind, server.port, std::move(options));
}

NodeProcess::NodeProcess(std::shared_ptr<EngineState> engine, const std::string& bind, uint16_t port,
                         NodeOptions options, unsigned threads)
    : io_threads_(threads), blocking_(std::make_shared<BlockingPool>()) {
    start(std::move(engine), bind, port, std::move(options));
}

void NodeProcess::start(std::shared_ptr<EngineState> engine, const std::string& bind, uint16_t port,
                        NodeOptions options) {
    // Every connection and file takes a descriptor; the connection cap is sized from this limit.
    raise_descriptor_limit();
    listener_ = std::make_unique<tcp::acceptor>(bind_node_listener(io_threads_.main().get_executor(), bind, port));
    port_ = listener_->local_endpoint().port();

    auto ready = std::make_shared<std::promise<std::shared_ptr<NodeContext>>>();
    auto serving = ready->get_future();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto user_hook = std::move(options.on_serving);
    options.on_serving = [ready, settled, user_hook](const std::shared_ptr<NodeContext>& node) {
        if (user_hook) user_hook(node);
        if (!settled->exchange(true)) ready->set_value(node);
    };
    options.serve.connection_executors = io_threads_.executors();
    // One count of the bytes unproven callers' bodies hold, for every listener of the node.
    if (!options.serve.unproven_bodies) options.serve.unproven_bodies = std::make_shared<http::HeldBodies>();
    auto shared_options = std::make_shared<NodeOptions>(std::move(options));
    auto on_end = [ready, settled](std::exception_ptr) {
        if (!settled->exchange(true)) ready->set_exception(std::make_exception_ptr(Error("the node did not start")));
    };
    asio::co_spawn(io_threads_.main(), run_node(*listener_, std::move(engine), std::move(shared_options), blocking_),
                   std::move(on_end));
    io_threads_.start();
    try {
        context_ = serving.get();
    } catch (...) {
        stop();
        throw;
    }
    discovery_ = start_discovery(context_);
}

// The steps are those of src/server/THREADS.md, "How a stop proceeds"; keep both in the same order.
void NodeProcess::stop() {
    if (stopped_) return;
    stopped_ = true;
    // 1. The local-network discovery thread is woken and joined.
    discovery_.reset();
    if (context_) {
        // 2.-6. The node's tasks, then the engine state's loops, turns and tool servers end on the
        // node's executor, while every io thread still runs to unwind them: a task left waiting for
        // a model answer would be resumed by the HTTP client's thread after the runtime is gone.
        auto ending = asio::co_spawn(io_threads_.main(), end_node_work(context_, std::chrono::seconds(10)),
                                     asio::use_future);
        if (ending.wait_for(std::chrono::seconds(45)) != std::future_status::ready)
            spdlog::warn("the node's work had not ended when its runtime stopped");
        // 7. The runners end at once, without waiting; the other children get their grace below.
        stop_all_runners(*current_engine_state(context_->handle)->runner_table);
    }
    // 8. The io contexts stop and their threads are joined; the HTTP client waits of each let go of it.
    io_threads_.stop();
    for (std::size_t i = 0; i < io_threads_.size(); ++i) abandon_http_waits(io_threads_.context(i));
    // 9. The child processes left, and the jobs of the blocking pool and of the hosted account service's.
    stop_all_child_processes();
    blocking_->wait_idle(std::chrono::seconds(30));
    if (context_) context_->account_service_blocking->wait_idle(std::chrono::seconds(30));
}

NodeProcess::~NodeProcess() {
    stop();
    // 10. The node's tasks hold the context; they go with the io contexts (io_threads_, the first
    // member, goes last: every context is shut down, then destroyed).
    context_.reset();
}

}  // namespace corvane

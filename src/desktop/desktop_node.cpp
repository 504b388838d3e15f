#include "desktop/desktop_node.hpp"

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/assembly/state_assembly.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/process.hpp"
#include "core/config/logfile.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "desktop/url_policy.hpp"
#include "server/routes.hpp"
#include "server/node.hpp"

namespace corvane::desktop {

namespace asio = boost::asio;

namespace {

// Coroutines take their inputs as parameters: a lambda's captures would not outlive its frame.
asio::awaitable<void> serve_loopback(asio::ip::tcp::acceptor* listener, http::App app, http::ServeOptions options) {
    try {
        co_await http::serve(*listener, std::move(app), std::move(options));
    } catch (const std::exception& e) {
        spdlog::warn("the window's listener on 127.0.0.1 stopped: {}", e.what());
    }
}

// The opener runs to its own end: a generic one runs the browser it starts in the foreground.
void run_opener(const asio::any_io_executor& executor, const std::string& url) {
    const std::string shown = address_for_log(url);
    try {
        start_opener(executor, {"xdg-open", url}, [shown](const ExitStatus& status) {
            if (status.signal != 0)
                spdlog::warn("could not open {}: xdg-open was ended by signal {}", shown, status.signal);
            else if (status.code != 0)
                spdlog::warn("could not open {}: xdg-open ended with {}", shown, status.code);
        });
    } catch (const std::exception& e) {
        spdlog::warn("could not open {}: {}", shown, e.what());
    }
}

}  // namespace

DesktopNode::DesktopNode() = default;
DesktopNode::~DesktopNode() {
    if (node) node->stop();
    // What lives on the node's runtime (the loopback listener, the engine state's child processes and
    // connections) goes before the runtime itself.
    loopback.reset();
    engine.reset();
    node.reset();
}

bool bind_takes_loopback(const std::string& bind) { return bind == "0.0.0.0" || bind == "::" || bind == "127.0.0.1"; }

bool loopback_answers(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

std::unique_ptr<DesktopNode> start_desktop_node(unsigned threads) {
    auto out = std::make_unique<DesktopNode>();
    AppPaths paths = resolve_data_folder();
    init_logging(open_log_file(paths));
    if (env_text("MG_DATA_DIR") == nullptr) trash_old_app_folder();
    out->engine = load_engine(paths);
    ServerConfig server = out->engine->server_settings();

    // The context of the serving node, for a second listener on the same routes.
    auto serving = std::make_shared<std::promise<std::shared_ptr<NodeContext>>>();
    NodeOptions options;
    options.on_serving = [serving](const std::shared_ptr<NodeContext>& context) { serving->set_value(context); };
    options.window_key = new_access_key();
    const std::string window_key = options.window_key;
    out->node = std::make_unique<NodeProcess>(out->engine, server.bind, server.port, std::move(options), threads);
    out->port = out->node->port();
    // The page takes the key from the fragment (never sent to the server) and keeps it for its calls.
    out->window_address = own_address(out->port) + (server.require_auth ? "#key=" + window_key : "");

    // A host name may have given the node 127.0.0.1 itself: what answers there decides.
    if (!bind_takes_loopback(server.bind) && !loopback_answers(out->port)) {
        auto context = serving->get_future().get();
        out->loopback = std::make_unique<asio::ip::tcp::acceptor>(
            http::bind_listener(out->node->io().get_executor(), "127.0.0.1", out->port));
        auto router = std::make_shared<const http::Router>(build_router(context));
        http::App app = [router](http::Request& request) { return router->handle(request); };
        // The bodies of unproven callers count against the node's one budget here too.
        http::ServeOptions options;
        options.unproven_bodies = context->options->serve.unproven_bodies;
        asio::co_spawn(out->node->io(), serve_loopback(out->loopback.get(), std::move(app), std::move(options)),
                       asio::detached);
        spdlog::info("the window reaches the node on {}", own_address(out->port));
    }
    return out;
}

void open_external(DesktopNode& node, const std::string& url) {
    if (!may_open_externally(url)) return;
    spdlog::info("handing {} to the desktop", address_for_log(url));
    // Started on the node's runtime, which reaps it: this is the window's thread.
    asio::post(node.node->io(), [executor = node.node->io().get_executor(), url] { run_opener(executor, url); });
}

void stop_runners(DesktopNode& node) {
    if (node.engine && node.engine->runner_table) stop_all_runners(*node.engine->runner_table);
}

}  // namespace corvane::desktop

// The listener of the HTTP server: binding, the accept loop and a server on an io_context of its own.
// Each accepted connection is served by serve_connection (http_connection.hpp).
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/error.hpp"
#include "server/api/http_connection.hpp"

namespace corvane::http {

using tcp = asio::ip::tcp;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool passing_accept_failure(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_reset || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

}  // namespace

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const std::string& address, uint16_t port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address, ec);
    if (ec) throw Error("cannot listen on " + address + ": not an IP address");
    tcp::endpoint endpoint(ip, port);
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor& listener, App app, ServeOptions options) {
    auto shared_app = std::make_shared<const App>(std::move(app));
    auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
    for (;;) {
        auto strand = asio::make_strand(listener.get_executor());
        auto [ec, socket] = co_await listener.async_accept(strand, as_tuple);
        if (ec) {
            if (!passing_accept_failure(ec)) throw Error(ec.message());
            asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), shared_app, shared_options), asio::detached);
    }
}

struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor listener;
    std::vector<std::thread> threads;
    uint16_t port = 0;

    Impl(unsigned n) : io(static_cast<int>(n)), listener(io) {}
};

HttpServer::HttpServer(App app, const std::string& address, uint16_t port, unsigned threads, ServeOptions options)
    : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {
    impl_->listener = bind_listener(impl_->io.get_executor(), address, port);
    impl_->port = impl_->listener.local_endpoint().port();
    asio::co_spawn(impl_->io, serve(impl_->listener, std::move(app), std::move(options)), asio::detached);
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
    if (!impl_) return;
    impl_->io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
}

}  // namespace corvane::http

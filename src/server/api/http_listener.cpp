// The listener of the HTTP server: binding, the accept loop and a server on an io_context of its own.
// Each accepted connection is served by serve_connection (http_connection.hpp).
#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/accept_pause.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/process_limits.hpp"
#include "server/api/guard.hpp"
#include "server/api/http_connection.hpp"

namespace corvane::http {

using tcp = asio::ip::tcp;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A host name as DNS spells one: dot-separated labels of letters, digits and inner hyphens.
bool host_name_syntax(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

asio::ip::address resolve_bind_address(const std::string& bind) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(bind, ec);
    if (!ec) return address;
    if (!host_name_syntax(bind)) throw Error("not an IP address or a host name");
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(bind, "0", ec);
    if (ec) throw Error(ec.message());
    if (results.empty()) throw Error(asio::error::make_error_code(asio::error::host_not_found).message());
    return results.begin()->endpoint().address();
}

void check_bind_usable(const std::string& bind) {
    const auto address = resolve_bind_address(bind);
    asio::io_context io;
    boost::system::error_code ec;
    if (!try_listen(io.get_executor(), tcp::endpoint(address, 0), ec)) throw Error(ec.message());
}

std::optional<tcp::acceptor> try_listen(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                        boost::system::error_code& ec) {
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const std::string& address, uint16_t port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address, ec);
    if (ec) throw Error("cannot listen on " + address + ": not an IP address");
    auto acceptor = try_listen(executor, tcp::endpoint(ip, port), ec);
    if (!acceptor) throw Error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    return std::move(*acceptor);
}

bool HeldBodies::take(std::size_t bytes) {
    std::size_t held = held_.load();
    do {
        if (bytes > most_ || held > most_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

std::size_t connection_cap(std::size_t descriptor_limit) {
    std::size_t kept = std::max<std::size_t>(256, descriptor_limit / 4);
    return descriptor_limit > kept * 2 ? descriptor_limit - kept : descriptor_limit / 2;
}

namespace {

// The connections being served, and a slot of one: let go when the connection's task ends.
struct ConnectionCount {
    std::atomic<std::size_t> open{0};
};

class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) { ++count_->open; }
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (count_) --count_->open;
    }

private:
    std::shared_ptr<ConnectionCount> count_;
};

// Whether the peer of an accepted connection counts as this computer for the loopback room.
bool loopback_peer(const tcp::socket& socket, const ServeOptions& options) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::optional<std::string> peer;
    if (!ec) peer = remote.address().to_string();
    if (options.peer_address) peer = options.peer_address(peer.value_or(""));
    return peer && is_loopback_address(*peer);
}

// A strand of its own for a connection. On an io_context the strand wraps the context's own executor
// type rather than the type-erased one, which spares every completion a second layer of erasure.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& listener, App app, ServeOptions options) {
    if (options.max_connections == 0) options.max_connections = connection_cap(descriptor_limit());
    if (options.loopback_room == 0) options.loopback_room = std::max<std::size_t>(16, options.max_connections / 16);
    options.loopback_room = std::min(options.loopback_room, options.max_connections);
    if (!options.unproven_bodies) options.unproven_bodies = std::make_shared<HeldBodies>();
    auto shared_app = std::make_shared<const App>(std::move(app));
    auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
    auto count = std::make_shared<ConnectionCount>();
    const std::size_t most = shared_options->max_connections;
    const std::size_t most_from_elsewhere = most - shared_options->loopback_room;
    const auto& executors = shared_options->connection_executors;
    for (std::size_t turn = 0;; ++turn) {
        auto home = executors.empty() ? connection_strand(listener.get_executor()) : executors[turn % executors.size()];
        auto [ec, socket] = co_await listener.async_accept(home, as_tuple);
        if (ec) {
            const bool paused = co_await pause_after_accept_failure(ec);
            if (!paused) throw Error(ec.message());
            continue;
        }
        // Beyond the cap a connection is closed at once, so that descriptors stay for files and for
        // callers on this computer, who keep a room of their own.
        const std::size_t open = count->open.load();
        if (open >= most || (open >= most_from_elsewhere && !loopback_peer(socket, *shared_options))) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        auto done = [slot = ConnectionSlot(count)](std::exception_ptr) {};
        asio::co_spawn(executor, serve_connection(std::move(socket), shared_app, shared_options), std::move(done));
    }
}

// ---- io threads -------------------------------------------------------------------------------------

// A context run by one thread (the concurrency hint spares it the locking a shared one needs), kept
// running while it has no work; its shutdown is reachable so that all contexts are shut down first.
// Its coroutines' requests to services on this computer run on its thread (run_http_transfers_on).
struct IoThreads::Context : asio::io_context {
    Context() : asio::io_context(1), keep(make_work_guard(*this)) { run_http_transfers_on(*this); }
    using asio::io_context::shutdown;
    asio::executor_work_guard<asio::io_context::executor_type> keep;
};

IoThreads::IoThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) contexts_.push_back(std::make_unique<Context>());
}

IoThreads::~IoThreads() {
    stop();
    for (auto& context : contexts_) context->shutdown();
    while (!contexts_.empty()) contexts_.pop_back();
}

asio::io_context& IoThreads::context(std::size_t i) { return *contexts_.at(i); }

std::vector<asio::any_io_executor> IoThreads::executors() {
    std::vector<asio::any_io_executor> out;
    for (auto& context : contexts_) out.emplace_back(context->get_executor());
    return out;
}

void IoThreads::start() {
    for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

void IoThreads::stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

// ---- HttpServer ---------------------------------------------------------------------------------------

struct HttpServer::Impl {
    IoThreads threads;
    tcp::acceptor listener;
    uint16_t port = 0;

    explicit Impl(unsigned n) : threads(n), listener(threads.main()) {}
};

HttpServer::HttpServer(App app, const std::string& address, uint16_t port, unsigned threads, ServeOptions options)
    : impl_(std::make_unique<Impl>(threads)) {
    impl_->listener = bind_listener(impl_->threads.main().get_executor(), address, port);
    impl_->port = impl_->listener.local_endpoint().port();
    options.connection_executors = impl_->threads.executors();
    asio::co_spawn(impl_->threads.main(), serve(impl_->listener, std::move(app), std::move(options)), asio::detached);
    impl_->threads.start();
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
    if (!impl_) return;
    impl_->threads.stop();
}

}  // namespace corvane::http

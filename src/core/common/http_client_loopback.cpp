#include "core/common/http_client_loopback.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/common/error.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
constexpr std::size_t kIdlePerPort = 8;
constexpr std::size_t kReadSize = 64 * 1024;
// Errors come back as the first value of the awaited tuple instead of being thrown, so the code
// below can choose between a retry, an end of body and a failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Target {
    uint16_t port = 0;
    std::string path;
};

std::optional<Target> loopback_target(std::string_view url) {
    if (!url.starts_with(kLoopbackPrefix)) return std::nullopt;
    url.remove_prefix(kLoopbackPrefix.size());
    unsigned port = 0;
    auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
    if (ec != std::errc() || port == 0 || port > 65535) return std::nullopt;
    std::string_view path(end, static_cast<std::size_t>(url.data() + url.size() - end));
    if (path.empty()) path = "/";
    if (path.front() != '/') return std::nullopt;
    return Target{static_cast<uint16_t>(port), std::string(path)};
}

// Whether an idle kept-alive connection is still open and has nothing unasked waiting on it.
bool still_idle(tcp::socket& socket) {
    char byte;
    // A peek takes nothing from the socket and does not wait. 0 means the peer closed and a
    // positive count means stray bytes that the next answer would be parsed from; only "would
    // block" shows a quiet, open connection.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle kept-alive connections of one runtime, by port; they close with the runtime.
class IdleConnections : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : service(context) {}

    std::optional<tcp::socket> take(uint16_t port) {
        std::lock_guard lock(mutex_);
        while (true) {
            // The search runs from the back, so the connection returned last is tried first.
            auto it = std::find_if(idle_.rbegin(), idle_.rend(), [port](const auto& p) { return p.first == port; });
            if (it == idle_.rend()) return std::nullopt;
            tcp::socket socket = std::move(it->second);
            // The base() of a reverse iterator lies one past its element, hence the std::next. The
            // entry goes before the check, so a dead connection closes at the end of the round and
            // the loop ends once the port has no entries left.
            idle_.erase(std::next(it).base());
            if (still_idle(socket)) return socket;
        }
    }

    void give(uint16_t port, tcp::socket socket) {
        std::lock_guard lock(mutex_);
        // At 8 idle connections for the port, a ninth is not stored. After shutdown none is, since
        // nothing would clear the list again.
        if (shut_ || std::count_if(idle_.begin(), idle_.end(), [port](const auto& p) { return p.first == port; }) >=
            static_cast<std::ptrdiff_t>(kIdlePerPort))
            return;  // closed here
        idle_.emplace_back(port, std::move(socket));
    }

private:
    // Runs before any of the runtime's services is destroyed: the connections close while the
    // reactor is still there.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_ = true;
        idle_.clear();
    }

    std::mutex mutex_;
    bool shut_ = false;
    std::vector<std::pair<uint16_t, tcp::socket>> idle_;
};

asio::execution_context::id IdleConnections::id;

IdleConnections& idle_connections(const asio::any_io_executor& executor) {
    // The service is made on first use, one per execution context, so all executors of a context
    // share the same connections.
    return asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// The body, read from the connection as it arrives; the connection goes back for reuse once the
// body was read to its end.
class LoopbackBody final : public ByteStream {
public:
    LoopbackBody(tcp::socket socket, beast::flat_buffer buffer, std::unique_ptr<Parser> parser, uint16_t port,
                 std::string url)
        : socket_(std::move(socket)), buffer_(std::move(buffer)), parser_(std::move(parser)), port_(port),
          url_(std::move(url)) {
        // Room for a whole burst per read: the reads are as large as the buffer's free space.
        buffer_.reserve(kReadSize);
        // An answer without a body (a 204, a HEAD, a length of 0) is complete with its head. Its
        // connection goes back here, and next_chunk then ends at once.
        if (parser_->is_done()) give_back();
    }

    // Hands out each piece as soon as it was read: the body bytes already buffered are parsed
    // first, and the connection is read only when they gave nothing.
    asio::awaitable<std::optional<std::string>> next_chunk() override {
        while (socket_) {
            auto& body = parser_->get().body();
            // The parser moves body.data forward and lowers body.size as it writes, so the bytes
            // gained are kReadSize minus what is left: with 65,000 of 65,536 left, 536 arrived.
            body.data = scratch_.get();
            body.size = kReadSize;
            boost::system::error_code ec;
            while (buffer_.size() > 0 && !parser_->is_done() && body.size > 0) {
                const std::size_t used = parser_->put(buffer_.data(), ec);
                buffer_.consume(used);
                // Neither is a failure: need_more asks for further input, such as the rest of a
                // chunk header, and need_buffer says that scratch_ is full.
                if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
                    ec = {};
                    break;
                }
                if (ec || used == 0) break;
            }
            if (ec) fail(ec);
            const std::size_t got = kReadSize - body.size;
            // Done before the last piece is returned, so the connection can be reused without
            // another call. The next call finds no socket and reports the end.
            if (parser_->is_done()) give_back();
            if (got) co_return std::string(scratch_.get(), got);
            if (!socket_) break;

            auto [read_ec, n] = co_await socket_->async_read_some(buffer_.prepare(kReadSize), kAwait);
            buffer_.commit(n);
            if (read_ec == asio::error::eof) {
                parser_->put_eof(ec);  // completes a body that ends with the connection
                if (ec) fail(ec);
            } else if (read_ec) {
                fail(read_ec);
            }
        }
        co_return std::nullopt;
    }

private:
    [[noreturn]] void fail(const boost::system::error_code& ec) {
        // Without a socket, later calls give nothing instead of reading on after the error.
        socket_.reset();
        throw Error(fmt::format("request to {} failed: {}", url_, ec.message()));
    }

    void give_back() {
        // Bytes left after the body's end belong to no request and would be taken for the next
        // answer, so such a connection is closed, like one the service will not keep alive.
        if (parser_->keep_alive() && buffer_.size() == 0)
            idle_connections(socket_->get_executor()).give(port_, std::move(*socket_));
        socket_.reset();
    }

    std::optional<tcp::socket> socket_;
    beast::flat_buffer buffer_;
    std::unique_ptr<Parser> parser_;
    std::unique_ptr<char[]> scratch_ = std::make_unique_for_overwrite<char[]>(kReadSize);  // the parser writes here
    uint16_t port_;
    std::string url_;
};

}  // namespace

asio::awaitable<HttpResponse> send_loopback(HttpRequest request) {
    const std::optional<Target> target = loopback_target(request.url);
    if (!target) throw Error("not a loopback address: " + request.url);
    auto executor = co_await asio::this_coro::executor;
    auto failed = [&](const boost::system::error_code& ec) {
        return Error(fmt::format("request to {} failed: {}", request.url, ec.message()));
    };

    bhttp::request<bhttp::string_body> out;
    const bhttp::verb verb = bhttp::string_to_verb(request.method);
    // The verb enum has no value for an unlisted method, so its text is sent as given.
    if (verb == bhttp::verb::unknown) out.method_string(request.method);
    else out.method(verb);
    out.target(target->path);
    out.version(11);
    out.set(bhttp::field::host, fmt::format("127.0.0.1:{}", target->port));
    for (const auto& h : request.headers) out.insert(h.name, h.value);
    // Worked out before the body is moved away. A POST with an empty body still gets
    // "Content-Length: 0" from prepare_payload.
    const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    out.body() = std::move(request.body);
    if (with_body) out.prepare_payload();
    out.keep_alive(true);

    // A kept-alive connection the service closed meanwhile fails before any answer: the request then
    // goes once more, on a new connection.
    std::optional<tcp::socket> reused = idle_connections(executor).take(target->port);
    for (;;) {
        const bool fresh = !reused;
        tcp::socket socket = fresh ? tcp::socket(executor) : std::move(*reused);
        reused.reset();
        boost::system::error_code ec;
        if (fresh) {
            const tcp::endpoint to(asio::ip::address_v4::loopback(), target->port);
            std::tie(ec) = co_await socket.async_connect(to, kAwait);
            if (ec) throw failed(ec);
            // Small writes go out without waiting to be merged. A failure here is not fatal, as
            // the write below overwrites ec.
            socket.set_option(tcp::no_delay(true), ec);
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await bhttp::async_write(socket, out, kAwait);
        beast::flat_buffer buffer;
        auto parser = std::make_unique<Parser>();
        // Beast's default size limit would break off a long streamed answer.
        parser->body_limit(boost::none);
        // A HEAD answer may announce a length but carries no body; without this the parser would
        // wait for one.
        parser->skip(verb == bhttp::verb::head);
        if (!ec) std::tie(ec, n) = co_await bhttp::async_read_header(socket, buffer, *parser, kAwait);
        if (ec) {
            const bool gone = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                              ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
            // Only a reused connection that gave no byte of an answer is retried. `reused` is
            // empty by now, so the second round is fresh and the last; `out` still holds the whole
            // request.
            if (!fresh && gone && buffer.size() == 0) continue;
            throw failed(ec);
        }
        // Lets one put parse as much of the body as is buffered, over several chunks if need be.
        // It comes after the head because the header read turns it off.
        parser->eager(true);
        HttpResponse response;
        response.status = static_cast<int>(parser->get().result_int());
        for (const auto& field : parser->get())
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        response.body = std::make_unique<LoopbackBody>(std::move(socket), std::move(buffer), std::move(parser),
                                                      target->port, request.url);
        co_return response;
    }
}

}  // namespace corvane

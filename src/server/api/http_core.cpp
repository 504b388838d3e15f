// One connection of the HTTP server: requests read, answered by the app and written back, with
// keep-alive. The only translation unit that includes Boost.Beast.
#include "server/api/http_connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "server/api/answers.hpp"
#include "server/api/router.hpp"
#include "server/api/stream_body.hpp"

namespace corvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// A parser set up the way every connection reads a request head.
void prepare_parser(RequestParser& parser, std::size_t header_limit) {
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(boost::none);  // the router reads the body with the route's own limit
}

// The request as handlers see it, from a parsed head (peer and port are the connection's); nothing
// when its target is not one the node takes. An absolute-form target's authority stands for the
// Host field, as HTTP/1.1 has it, so that the guard judges the host the request names.
std::optional<Request> request_from_head(const RequestParser::value_type& head) {
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    auto target = parse_target(req.method, req.target);
    if (!target) return std::nullopt;
    req.path = std::move(target->path);
    req.query = std::move(target->query);
    for (const auto& field : head) req.headers.add(field.name_string(), field.value());
    if (target->authority) req.headers.set("host", *target->authority);
    req.version = head.version();
    return req;
}

// The state of one request's body while the request is answered.
struct BodyReader {
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    RequestParser& parser;
    const ServeOptions& options;
    bool broken = false;  // the connection can no longer be used for another request
};

asio::awaitable<std::string> read_request_body(BodyReader& r, std::size_t limit) {
    if (r.parser.is_done()) co_return std::string();
    if (auto length = r.parser.content_length(); length && *length > limit)
        throw Error("request body too large", 413);
    r.parser.body_limit(limit);
    const auto& head = r.parser.get();
    if (head.version() >= 11 && ascii_iequals(head[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        r.stream.expires_after(r.options.write_timeout);
        auto [ec, n] = co_await asio::async_write(r.stream, asio::buffer(go_on.data(), go_on.size()), as_tuple);
        if (ec) {
            r.broken = true;
            throw Error("could not answer the request: " + ec.message(), 400);
        }
    }
    r.stream.expires_after(r.options.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read(r.stream, r.buffer, r.parser, as_tuple);
    if (ec == bhttp::error::body_limit) throw Error("request body too large", 413);
    if (ec) {
        r.broken = true;
        throw Error("could not read the request body: " + ec.message(), 400);
    }
    co_return std::move(r.parser.get().body());
}

bool hop_by_hop(std::string_view name) {
    return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") || ascii_iequals(name, "connection") ||
           ascii_iequals(name, "keep-alive");
}

bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <class Message>
void copy_headers(const Response& from, Message& to) {
    for (const auto& [name, value] : from.headers)
        if (!hop_by_hop(name) && valid_header_name(name) && valid_header_value(value)) to.insert(name, value);
}

// The head and body of a plain answer as one text, so that it goes out in one write.
std::string serialized_answer(Response& res, unsigned version, bool keep_alive, bool head) {
    const bool bodiless = bodiless_status(res.status);
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
    std::string out;
    out.reserve(128 + res.headers.fields().size() * 48 + (head || bodiless ? 0 : res.body.size()));
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(res.status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : res.headers) {
        if (hop_by_hop(name) || !valid_header_name(name) || !valid_header_value(value)) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    if (!bodiless) {
        out += "Content-Length: ";
        out += std::to_string(res.body.size());
        out += "\r\n";
    }
    out += "\r\n";
    if (!head && !bodiless) out += res.body;
    return out;
}

// Writes a plain answer. False when the connection failed.
asio::awaitable<bool> write_plain(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                                  bool head, const ServeOptions& options) {
    std::string out = serialized_answer(res, version, keep_alive, head);
    stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), as_tuple);
    co_return !ec;
}

// Writes a streamed answer: chunked on HTTP/1.1, delimited by closing the connection on HTTP/1.0.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Response& res, unsigned version, bool& keep_alive,
                                     bool head, const ServeOptions& options) {
    auto body = res.stream;
    bool chunked = version >= 11;
    if (!chunked) keep_alive = false;
    bhttp::response<bhttp::empty_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    copy_headers(res, out);
    out.keep_alive(keep_alive);
    bool no_body = head || bodiless_status(res.status);
    if (chunked && !no_body) out.chunked(true);
    if (no_body) out.content_length(0);

    bhttp::response_serializer<bhttp::empty_body> sr{out};
    stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, as_tuple);
    if (ec || no_body) {
        body->abandon();
        co_return !ec;
    }
    while (auto chunk = co_await body->next()) {
        if (chunk->empty()) continue;
        stream.expires_after(options.write_timeout);
        if (chunked) {
            // A named buffer: g++ 12 may destroy temporaries inside a co_await expression twice.
            auto framed = bhttp::make_chunk(asio::buffer(*chunk));
            std::tie(ec, n) = co_await asio::async_write(stream, framed, as_tuple);
        } else
            std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(*chunk), as_tuple);
        if (ec) {
            body->abandon();
            co_return false;
        }
    }
    if (chunked) {
        stream.expires_after(options.write_timeout);
        auto last = bhttp::make_chunk_last();
        std::tie(ec, n) = co_await asio::async_write(stream, last, as_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

// The body of a request read by parse_request, from the bytes that followed its head, with the
// same refusals as read_request_body.
asio::awaitable<std::string> read_held_body(std::shared_ptr<RequestParser> parser, std::shared_ptr<std::string> rest,
                                            std::size_t limit) {
    if (parser->is_done()) co_return std::string();
    if (auto length = parser->content_length(); length && *length > limit) throw Error("request body too large", 413);
    parser->body_limit(limit);
    parser->eager(true);
    boost::system::error_code ec;
    std::string_view left = *rest;
    while (!ec && !parser->is_done() && !left.empty()) {
        std::size_t n = parser->put(asio::buffer(left.data(), left.size()), ec);
        if (ec == bhttp::error::need_more) ec = {};
        if (n == 0 && !ec) break;
        left.remove_prefix(n);
    }
    if (!ec && !parser->is_done()) parser->put_eof(ec);
    if (ec == bhttp::error::body_limit) throw Error("request body too large", 413);
    if (ec) throw Error("could not read the request body: " + ec.message(), 400);
    co_return std::move(parser->get().body());
}

asio::awaitable<void> write_answer_and_close(beast::tcp_stream& stream, Response res, bool head, const ServeOptions& options) {
    co_await write_plain(stream, res, 11, false, head, options);
}

asio::awaitable<void> write_error_and_close(beast::tcp_stream& stream, int status, bool head, const ServeOptions& options) {
    Response res = text_response(status, status == 431 ? "request header too large" : "bad request");
    co_await write_answer_and_close(stream, std::move(res), head, options);
}

// Whether a request head that could not be read was a HEAD request: its answer then has no body.
bool refused_head_request(const bhttp::request_parser<bhttp::string_body>& parser, const beast::flat_buffer& buffer) {
    if (parser.get().method() == bhttp::verb::head) return true;
    std::string_view start(static_cast<const char*>(buffer.data().data()), buffer.size());
    return start.starts_with("HEAD ");
}

// A head whose framing could be read two ways: a transfer coding other than exactly "chunked" (the
// body would be taken for the next request), or more than one Host or Origin field.
bool ambiguous_head(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
    if (head.count(bhttp::field::transfer_encoding) > 1 || head.count(bhttp::field::host) > 1 ||
        head.count(bhttp::field::origin) > 1)
        return true;
    auto coding = head.find(bhttp::field::transfer_encoding);
    return coding != head.end() && !ascii_iequals(coding->value(), "chunked");
}

// Waits for the next request on a kept-alive connection: the idle time for its first byte, then the
// head time for the rest of its head. A new connection's first head gets the head time alone.
asio::awaitable<boost::system::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     bhttp::request_parser<bhttp::string_body>& parser,
                                                     bool kept_alive, const ServeOptions& options) {
    if (kept_alive && buffer.size() == 0) {
        stream.expires_after(options.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), as_tuple);
        if (ec) co_return ec;
        buffer.commit(n);
    }
    stream.expires_after(options.head_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple);
    co_return ec;
}

// Closes a connection whose request body was left unread without losing the answer: the client
// may still be sending, and closing with unread data would reset the connection and could discard
// the answer before the client reads it. So the sending side is shut first and what still arrives
// is read and dropped for a short while.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    constexpr std::size_t most = 64 * 1024 * 1024;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<char> scratch(64 * 1024);
    for (std::size_t total = 0; total < most;) {
        stream.expires_at(deadline);
        auto [e, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple);
        if (e) break;
        total += n;
    }
}

// Completes once the caller has closed the connection (or it broke); waits for ever (until
// cancelled) while the caller stays or has sent more bytes, which are left for the next read.
asio::awaitable<void> wait_caller_gone(tcp::socket& socket) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (!ec) {
        char byte = 0;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            // The caller is still there: nothing tells of a later close without reading its bytes.
            asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
            co_await never.async_wait(use_awaitable);
        }
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const App> app,
                                       std::shared_ptr<const ServeOptions> options) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;

    std::optional<std::string> peer;
    uint16_t local_port = 0;
    {
        boost::system::error_code ec;
        // Answers go out in pieces (a head, then streamed chunks): none waits for the caller's
        // acknowledgement of the one before.
        stream.socket().set_option(tcp::no_delay(true), ec);
        auto remote = stream.socket().remote_endpoint(ec);
        if (!ec) peer = remote.address().to_string();
        auto local = stream.socket().local_endpoint(ec);
        if (!ec) local_port = local.port();
        if (options->peer_address) peer = options->peer_address(peer.value_or(""));
    }

    for (bool kept_alive = false;; kept_alive = true) {
        RequestParser parser;
        prepare_parser(parser, options->header_limit);

        auto ec = co_await read_head(stream, buffer, parser, kept_alive, *options);
        if (ec) {
            // A malformed request gets a short answer; a closed, reset or silent connection none.
            bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
            bool head = refused_head_request(parser, buffer);
            if (ec == bhttp::error::header_limit) co_await write_error_and_close(stream, 431, head, *options);
            else if (malformed) co_await write_error_and_close(stream, 400, head, *options);
            break;
        }

        const auto& head = parser.get();
        if (ambiguous_head(head)) {
            co_await write_error_and_close(stream, 400, head.method() == bhttp::verb::head, *options);
            break;
        }
        auto parsed = request_from_head(head);
        if (!parsed) {
            // The same answer as a path the router refuses.
            Response refusal = bad_request("bad request path");
            const bool is_head = head.method() == bhttp::verb::head;
            co_await write_answer_and_close(stream, std::move(refusal), is_head, *options);
            break;
        }
        Request req = std::move(*parsed);
        req.peer = peer;
        req.local_port = local_port;
        bool wants_keep_alive = parser.get().keep_alive();

        BodyReader reader{stream, buffer, parser, *options};
        req.read_body = [&reader](std::size_t limit) { return read_request_body(reader, limit); };
        req.caller_gone = [&stream] { return wait_caller_gone(stream.socket()); };

        Response res;
        std::exception_ptr failure;
        try {
            res = co_await (*app)(req);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) res = answer_for_exception(failure);
        req.read_body = nullptr;
        req.caller_gone = nullptr;

        // A body left unread (or half read) makes the connection unusable for the next request.
        bool unread_body = !reader.broken && !parser.is_done();
        bool keep_alive = wants_keep_alive && !reader.broken && !unread_body;
        bool is_head = req.method == "HEAD";
        bool ok;
        if (res.stream) ok = co_await write_streamed(stream, res, req.version, keep_alive, is_head, *options);
        else ok = co_await write_plain(stream, res, req.version, keep_alive, is_head, *options);
        if (ok && unread_body) co_await linger_close(stream);
        if (!ok || !keep_alive) break;
    }

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

std::optional<Request> parse_request(std::string_view bytes, std::size_t header_limit) {
    auto parser = std::make_shared<RequestParser>();
    prepare_parser(*parser, header_limit);
    parser->eager(false);
    boost::system::error_code ec;
    std::size_t used = parser->put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser->is_header_done() || ambiguous_head(parser->get())) return std::nullopt;
    auto parsed = request_from_head(parser->get());
    if (!parsed) return std::nullopt;
    Request req = std::move(*parsed);
    auto rest = std::make_shared<std::string>(bytes.substr(used));
    req.read_body = [parser, rest](std::size_t limit) { return read_held_body(parser, rest, limit); };
    return req;
}

}  // namespace corvane::http

// One connection of the HTTP server: requests read, answered by the app and written back, with
// keep-alive. The only translation unit that includes Boost.Beast.
#include "server/api/http_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
using Clock = asio::steady_timer::clock_type;

// The one deadline of a connection: the time the phase under way (a request head, a body, the rest
// of a write) must end by. Setting it is a store; a single timer per connection wakes when the
// earliest deadline may have passed and, if it has, closes the socket so that the operation under
// way fails, as a timed-out operation. Between phases (while a request is answered) there is none.
// Used only from the connection's own executor.
class Deadline {
public:
    explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
    ~Deadline() {
        state_->socket = nullptr;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void arm(Clock::duration within) { arm_at(Clock::now() + within); }
    void arm_at(Clock::time_point at) {
        state_->at = at;
        // A timer already waiting wakes early enough: it looks at the deadline again when it wakes.
        if (!state_->waiting || at < state_->wake) start(state_, at);
    }
    void clear() { state_->at = Clock::time_point::max(); }
    bool expired() const { return state_->expired; }

private:
    struct State {
        explicit State(tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
        asio::steady_timer timer;
        tcp::socket* socket;  // nothing once the connection has ended
        Clock::time_point at = Clock::time_point::max();
        Clock::time_point wake{};  // when the timer wakes, while it waits
        bool waiting = false;
        bool expired = false;
    };

    static void start(const std::shared_ptr<State>& s, Clock::time_point wake) {
        s->timer.expires_at(wake);  // a wait under way ends as cancelled, and is ignored
        s->wake = wake;
        s->waiting = true;
        s->timer.async_wait([s](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || !s->socket) return;
            s->waiting = false;
            if (s->at == Clock::time_point::max()) return;
            if (Clock::now() < s->at) {
                start(s, s->at);
                return;
            }
            s->expired = true;
            boost::system::error_code ignored;
            s->socket->close(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// What a read of a body sent in chunks may bring at most: the parser reads 64 KiB at a time.
constexpr std::size_t kReadAhead = 64 * 1024;

// One accepted connection: its socket, its deadline and the bytes read but not yet parsed. Those
// are at most a head and one read more: the parser takes a body's bytes as they come, so only a
// chunk's size line or trailer that never ends could fill the buffer, and its read then fails.
struct Connection {
    explicit Connection(tcp::socket s, const ServeOptions& o)
        : socket(std::move(s)), deadline(socket), buffer(o.header_limit + kReadAhead), options(o) {}
    tcp::socket socket;
    Deadline deadline;
    beast::flat_buffer buffer;
    const ServeOptions& options;

    // Ends an I/O phase: its deadline goes, and a phase cut short by it reports a time-out.
    boost::system::error_code end_phase(boost::system::error_code ec) {
        deadline.clear();
        if (ec && deadline.expired()) return beast::error::timeout;
        return ec;
    }
};

// Writes all of `buffers`: at once when the socket takes them (the usual case, which sets no
// deadline and waits for nothing), else the rest within the write time-out.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(Connection& c, const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t written = asio::write(c.socket, buffers, ec);  // the socket does not block
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(written);
    c.deadline.arm(c.options.write_timeout);
    auto [e, n] = co_await asio::async_write(c.socket, rest, as_tuple);
    co_return c.end_phase(e);
}

// Feeds the parser the bytes already read, until `done` holds; need_more when they run out first.
template <class Done>
boost::system::error_code feed_held(RequestParser& parser, beast::flat_buffer& buffer, Done done) {
    while (!done()) {
        if (buffer.size() == 0) return bhttp::error::need_more;
        boost::system::error_code ec;
        const std::size_t n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        if (ec) return ec;
        if (n == 0) return bhttp::error::need_more;
    }
    return {};
}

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

// A body that cannot be read is refused as every unreadable body is: in plain text.
Error body_too_large() {
    return Error("Failed to buffer the request body: length limit exceeded", 413, Error::Form::plain_text);
}
Error body_unreadable(const std::string& detail) {
    return Error("Failed to buffer the request body: " + detail, 400, Error::Form::plain_text);
}

// A body of a caller not yet proven that would take the held bytes over their most.
Error server_busy() { return Error("the node is busy receiving other request bodies; try again shortly", 503); }

// The state of one request's body while the request is answered.
struct BodyReader {
    Connection& connection;
    RequestParser& parser;
    bool broken = false;  // the connection can no longer be used for another request
    std::size_t counted = 0;  // the bytes of this body counted in the unproven callers' held bytes

    BodyReader(Connection& c, RequestParser& p) : connection(c), parser(p) {}
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;
    // The request has ended: what its body held is let go.
    ~BodyReader() {
        if (counted) connection.options.unproven_bodies->give_back(counted);
    }

    // Counts this body as holding `bytes` (never less than before); false when they do not fit.
    bool count(std::size_t bytes) {
        if (bytes <= counted) return true;
        if (!connection.options.unproven_bodies->take(bytes - counted)) return false;
        counted = bytes;
        return true;
    }
};

asio::awaitable<std::string> read_request_body(BodyReader& r, std::size_t limit, bool unproven) {
    if (r.parser.is_done()) co_return std::string();
    const auto length = r.parser.content_length();
    if (length && *length > limit) throw body_too_large();
    // An unproven caller's body is counted before a byte more of it is read: all of an announced
    // length, else what is at hand and the next read may bring.
    const bool counted = unproven && r.connection.options.unproven_bodies;
    if (counted && !r.count(length ? *length : std::min(limit, r.connection.buffer.size() + kReadAhead)))
        throw server_busy();
    r.parser.body_limit(limit);
    const auto& head = r.parser.get();
    if (head.version() >= 11 && ascii_iequals(head[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto go_on_buffer = asio::buffer(go_on.data(), go_on.size());
        auto ec = co_await write_all(r.connection, go_on_buffer);
        if (ec) {
            r.broken = true;
            throw Error("could not answer the request: " + ec.message(), 400);
        }
    }
    // The whole body is often read with the head already.
    r.parser.eager(true);
    auto ec = feed_held(r.parser, r.connection.buffer, [&] { return r.parser.is_done(); });
    if (ec == bhttp::error::need_more && counted && !length) {
        // Sent in chunks: counted as it comes, one read ahead.
        r.connection.deadline.arm(r.connection.options.idle_timeout);
        ec = {};
        while (!ec && !r.parser.is_done()) {
            const std::size_t room = r.parser.get().body().size() + r.connection.buffer.size() + kReadAhead;
            if (!r.count(std::min(limit, room))) {
                // The rest is left unread: the connection closes once the answer is out.
                r.connection.deadline.clear();
                throw server_busy();
            }
            auto [e, n] = co_await bhttp::async_read_some(r.connection.socket, r.connection.buffer, r.parser, as_tuple);
            ec = e;
        }
        ec = r.connection.end_phase(ec);
    } else if (ec == bhttp::error::need_more) {
        r.connection.deadline.arm(r.connection.options.idle_timeout);
        auto [e, n] = co_await bhttp::async_read(r.connection.socket, r.connection.buffer, r.parser, as_tuple);
        ec = r.connection.end_phase(e);
    }
    if (ec == bhttp::error::body_limit) throw body_too_large();
    if (ec) {
        r.broken = true;
        throw body_unreadable(ec.message());
    }
    co_return std::move(r.parser.get().body());
}

bool hop_by_hop(std::string_view name) {
    return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") || ascii_iequals(name, "connection") ||
           ascii_iequals(name, "keep-alive");
}

bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// How an answer's body is framed after its head.
enum class Framing { length, chunked, until_close, empty_stream };

// An answer's head: the status line, the answer's fields (less framing ones and invalid ones), the
// Connection field where the version's default does not hold, then the framing field.
std::string answer_head(const Response& res, unsigned version, bool keep_alive, Framing framing) {
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
    std::string out;
    out.reserve(128 + res.headers.fields().size() * 48);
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
    if (framing == Framing::length && !bodiless_status(res.status)) {
        out += "Content-Length: ";
        out += std::to_string(res.body.size());
        out += "\r\n";
    }
    if (framing == Framing::chunked) out += "Transfer-Encoding: chunked\r\n";
    if (framing == Framing::empty_stream) out += "Content-Length: 0\r\n";
    out += "\r\n";
    return out;
}

// Writes a plain answer: its head and body in one write, the body from where it lies. False when
// the connection failed.
asio::awaitable<bool> write_plain(Connection& c, Response& res, unsigned version, bool keep_alive, bool head) {
    const bool with_body = !head && !bodiless_status(res.status);
    const std::string head_text = answer_head(res, version, keep_alive, Framing::length);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text),
                                                    with_body ? asio::buffer(res.body) : asio::const_buffer()};
    auto ec = co_await write_all(c, buffers);
    co_return !ec;
}

// Writes a streamed answer: chunked on HTTP/1.1, delimited by closing the connection on HTTP/1.0.
asio::awaitable<bool> write_streamed(Connection& c, Response& res, unsigned version, bool& keep_alive, bool head) {
    auto body = res.stream;
    bool chunked = version >= 11;
    if (!chunked) keep_alive = false;
    const bool no_body = head || bodiless_status(res.status);
    const Framing framing = no_body ? Framing::empty_stream : chunked ? Framing::chunked : Framing::until_close;
    const std::string out = answer_head(res, version, keep_alive, framing);
    const auto head_buffer = asio::buffer(out);
    auto ec = co_await write_all(c, head_buffer);
    if (ec || no_body) {
        body->abandon();
        co_return !ec;
    }
    while (auto chunk = co_await body->next()) {
        if (chunk->empty()) continue;
        if (chunked) {
            // A named buffer: g++ 12 may destroy temporaries inside a co_await expression twice.
            const auto framed = bhttp::make_chunk(asio::buffer(*chunk));
            ec = co_await write_all(c, framed);
        } else {
            const auto plain = asio::buffer(*chunk);
            ec = co_await write_all(c, plain);
        }
        if (ec) {
            body->abandon();
            co_return false;
        }
    }
    // A body cut short gets no last chunk: the connection closes, and the caller sees it incomplete.
    if (body->failed()) {
        keep_alive = false;
        co_return false;
    }
    if (chunked) {
        const auto last = bhttp::make_chunk_last();
        ec = co_await write_all(c, last);
        if (ec) co_return false;
    }
    co_return true;
}

// The body of a request read by parse_request, from the bytes that followed its head, with the
// same refusals as read_request_body.
asio::awaitable<std::string> read_held_body(std::shared_ptr<RequestParser> parser, std::shared_ptr<std::string> rest,
                                            std::size_t limit) {
    if (parser->is_done()) co_return std::string();
    if (auto length = parser->content_length(); length && *length > limit) throw body_too_large();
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
    if (ec == bhttp::error::body_limit) throw body_too_large();
    if (ec) throw body_unreadable(ec.message());
    co_return std::move(parser->get().body());
}

asio::awaitable<void> write_answer_and_close(Connection& c, Response res, bool head) {
    co_await write_plain(c, res, 11, false, head);
}

asio::awaitable<void> write_error_and_close(Connection& c, int status, bool head) {
    Response res = text_response(status, status == 431 ? "request header too large" : "bad request");
    co_await write_answer_and_close(c, std::move(res), head);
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
asio::awaitable<boost::system::error_code> read_head(Connection& c, RequestParser& parser, bool kept_alive) {
    if (kept_alive && c.buffer.size() == 0) {
        c.deadline.arm(c.options.idle_timeout);
        auto [e, n] = co_await c.socket.async_read_some(c.buffer.prepare(4096), as_tuple);
        if (auto ec = c.end_phase(e)) co_return ec;
        c.buffer.commit(n);
    }
    // Usually the whole head came in that one read.
    auto ec = feed_held(parser, c.buffer, [&] { return parser.is_header_done(); });
    if (ec != bhttp::error::need_more) co_return ec;
    c.deadline.arm(c.options.head_timeout);
    auto [e, n] = co_await bhttp::async_read_header(c.socket, c.buffer, parser, as_tuple);
    co_return c.end_phase(e);
}

// Closes a connection whose request body was left unread without losing the answer: the client
// may still be sending, and closing with unread data would reset the connection and could discard
// the answer before the client reads it. So the sending side is shut first and what still arrives
// is read and dropped for a short while.
asio::awaitable<void> linger_close(Connection& c) {
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    constexpr std::size_t most = 64 * 1024 * 1024;
    c.deadline.arm(std::chrono::seconds(2));
    std::vector<char> scratch(64 * 1024);
    for (std::size_t total = 0; total < most;) {
        auto [e, n] = co_await c.socket.async_read_some(asio::buffer(scratch), as_tuple);
        if (e) break;
        total += n;
    }
    c.deadline.clear();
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
    Connection c(std::move(socket), *options);

    std::optional<std::string> peer;
    uint16_t local_port = 0;
    {
        boost::system::error_code ec;
        // Answers go out in pieces (a head, then streamed chunks): none waits for the caller's
        // acknowledgement of the one before.
        c.socket.set_option(tcp::no_delay(true), ec);
        // Writes are tried at once and only waited for when the socket cannot take them.
        c.socket.non_blocking(true, ec);
        auto remote = c.socket.remote_endpoint(ec);
        if (!ec) peer = remote.address().to_string();
        auto local = c.socket.local_endpoint(ec);
        if (!ec) local_port = local.port();
        if (options->peer_address) peer = options->peer_address(peer.value_or(""));
    }

    for (bool kept_alive = false;; kept_alive = true) {
        RequestParser parser;
        prepare_parser(parser, options->header_limit);

        auto ec = co_await read_head(c, parser, kept_alive);
        if (ec) {
            // A malformed request gets a short answer; a closed, reset or silent connection none.
            bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
            bool head = refused_head_request(parser, c.buffer);
            if (ec == bhttp::error::header_limit) co_await write_error_and_close(c, 431, head);
            else if (malformed) co_await write_error_and_close(c, 400, head);
            break;
        }

        const auto& head = parser.get();
        if (ambiguous_head(head)) {
            co_await write_error_and_close(c, 400, head.method() == bhttp::verb::head);
            break;
        }
        auto parsed = request_from_head(head);
        if (!parsed) {
            // The same answer as a path the router refuses.
            Response refusal = bad_request("bad request path");
            const bool is_head = head.method() == bhttp::verb::head;
            co_await write_answer_and_close(c, std::move(refusal), is_head);
            break;
        }
        Request req = std::move(*parsed);
        req.peer = peer;
        req.local_port = local_port;
        bool wants_keep_alive = parser.get().keep_alive();

        BodyReader reader(c, parser);
        req.read_body = [&reader, &req](std::size_t limit) {
            return read_request_body(reader, limit, req.unproven_caller);
        };
        req.caller_gone = [&c] { return wait_caller_gone(c.socket); };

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
        if (res.stream) ok = co_await write_streamed(c, res, req.version, keep_alive, is_head);
        else ok = co_await write_plain(c, res, req.version, keep_alive, is_head);
        if (ok && unread_body) co_await linger_close(c);
        if (!ok || !keep_alive) break;
    }

    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.socket.close(ignored);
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

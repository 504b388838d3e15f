// The program's one HTTP client, for every outside service and for the services on this computer:
// libcurl transfers driven by worker threads of the client's own, with answers and streamed bodies
// handed to coroutines of the async runtime (or waited for whole by send_blocking). A context that
// one thread runs can carry its coroutines' requests to this computer itself (run_http_transfers_on).
//
// A client has two transports behind the one API. Requests to this computer's loopback address
// (host "127.0.0.1", "[::1]" or "localhost": the model runner, the node itself) go through a
// worker and connection pool of their own and never through a proxy; every other request goes
// through the main transport, which takes proxies from the standard environment variables. Both
// check TLS against the system's roots and keep their connections alive for reuse. Redirects are followed (at most 10; headers marked sensitive are dropped
// when a redirect leaves the origin) unless the client is made not to. Nothing here logs request headers, and nothing here is
// process-wide: whoever holds a client (the engine state) decides how long it lives.
//
// With GCC 12, build a request in a named variable and pass it as `co_await send(std::move(req))`:
// a braced temporary inside the operand of co_await is destroyed twice by that compiler.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace boost::asio {
class io_context;
}

#include "core/common/error.hpp"

namespace corvane {

struct HttpClientOptions {
    // Limit on making the connection (DNS, TCP, TLS).
    std::chrono::milliseconds connect_timeout{15000};
    // Limit on a whole request, streamed body included; none means no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Limit on silence: a request fails when fewer than one byte a second arrives over this long,
    // waiting for the answer's head or for the next piece of its body (whole seconds, at least one;
    // libcurl's low-speed limit, which averages over its last few seconds, so that silence after a
    // burst of bytes is counted from when the average falls). None means no such limit.
    std::optional<std::chrono::seconds> idle_timeout;
    // TCP keep-alive probes after this much silence on a connection; none keeps libcurl's default.
    std::optional<std::chrono::seconds> keepalive_idle;
    // A pooled connection idle this long is not used again; none keeps libcurl's default.
    std::optional<std::chrono::seconds> pooled_idle_limit;
    // Sent as User-Agent when set; by default no User-Agent header is sent.
    std::optional<std::string> user_agent;
    // Asked before every connection the client opens, redirects included, with the address it is
    // about to connect to: a text refuses that connection, and the request fails with exactly that
    // text. Called on the client's own thread; it must not block for long.
    std::function<std::optional<std::string>(const sockaddr& address)> connect_check;
    // When true, no proxy from the environment is used: every connection goes straight to the
    // address the connect check saw. (The loopback transport is always direct.)
    bool direct = false;
    // A PEM bundle trusted in place of the system's roots (verification itself stays on).
    std::optional<std::string> ca_file;
    // When false, a redirect answer is handed out as it is, never followed.
    bool follow_redirects = true;
};

// Why a request got no answer at all.
enum class SendFailure {
    timed_out,      // the time limit of the request ran out
    no_connection,  // no connection could be set up: a name that does not resolve, nothing listening,
                    // no route, a TLS handshake or certificate that failed
    other,          // anything else: a connection that broke, an address the connect check refused
};

// The Error of a request that got no answer, with the kind of its failure.
class HttpSendError : public Error {
public:
    HttpSendError(const std::string& text, SendFailure kind) : Error(text), kind_(kind) {}
    SendFailure kind() const noexcept { return kind_; }

private:
    SendFailure kind_;
};

struct HttpHeader {
    std::string name;
    std::string value;
    // A secret (an API key, a bearer token): never printed, and not carried to another origin
    // when a redirect leads there.
    bool sensitive = false;
};

// One part of a multipart/form-data body.
struct HttpFormPart {
    std::string name;
    std::string data;  // handed to the transfer as it is, never copied
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty, or always for POST/PUT/PATCH
    // This request's own limits, in place of the client's connect_timeout and total_timeout (each
    // hop of a redirect has them anew). None keeps the client's.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // When not empty, sent as a multipart/form-data body in place of `body` (the client writes the
    // content type with its boundary). A content type the form library refuses fails the request.
    std::vector<HttpFormPart> form{};
};

// A stream of body bytes. next_chunk gives the bytes received since the last call (never an empty
// text), nothing at the end, and throws Error with the transport's text when reading fails; after
// a failure it gives nothing. Dropping the stream abandons the rest of the body.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::unique_ptr<ByteStream> body;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// A whole answer, read by the blocking form.
struct HttpResult {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HttpClient {
public:
    // A client that sends nothing costs no thread: each transport sets up libcurl and starts its
    // worker at its first request, which throws Error("http client: <cause>") when that fails.
    static std::shared_ptr<HttpClient> create(const HttpClientOptions& options = {});

    // Sends the request; completes when the status line and headers of the final answer have
    // arrived (any status), with the body still to be read. Throws HttpSendError("request to <url>
    // failed: <cause>") when no answer comes, or with the connect check's text. Never blocks the calling thread. The awaiting operation's
    // cancellation ends the wait; dropping the body ends the request and closes its connection,
    // and a connection goes back for reuse only once its body was read to the end.
    boost::asio::awaitable<HttpResponse> send(HttpRequest request) const;

    // The same from a thread that may block (the blocking pool, tests): waits for the whole body.
    HttpResult send_blocking(HttpRequest request) const;

    const HttpClientOptions& options() const;

    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// For whoever runs an io_context on exactly one thread: requests over plain http to this computer's
// loopback address, sent by coroutines running on `context`, are carried out on that thread (a curl
// transfer driven by the context's reactor) instead of on a client's worker, so that neither the
// request nor its answer's pieces wait for another thread to wake. The connections kept there are
// shared by the clients sending from that thread, so clients with a connect check keep to their
// worker. Call it before the context runs; its shutdown ends the transfers and connections there.
void run_http_transfers_on(boost::asio::io_context& context);

// For whoever stops a runtime (`context`): the requests of every client that wait to resume a
// coroutine there let go of it, so that no client's thread resumes or destroys it after the runtime
// has gone. Call it once the runtime's threads have ended, before the runtime is destroyed. A wake
// already handing a waiter to that runtime is waited for, so no client's thread still holds one of
// the runtime's executors when this returns.
void abandon_http_waits(boost::asio::execution_context& context);

// The most a body is read whole into memory: past it, an answer is not what a service sends but one
// that does not end.
inline constexpr size_t kWholeBodyLimit = size_t{256} << 20;

// Reads the rest of the body whole (raw bytes); throws Error "the answer is over 256 MiB" past
// kWholeBodyLimit (the rest left unread).
boost::asio::awaitable<std::string> read_all(ByteStream& body);

// Reads the rest of the body whole when it holds at most `limit` bytes; nothing as soon as more
// arrive (the rest is left unread, and dropping the body then ends the transfer). Room for
// `expected` bytes (at most `limit`), such as an announced length, is made at once.
boost::asio::awaitable<std::optional<std::string>> read_at_most(ByteStream& body, size_t limit, size_t expected = 0);

// Reads the rest of the body whole; an error while reading, or a body past kWholeBodyLimit, gives
// the empty text.
boost::asio::awaitable<std::string> read_all_or_empty(ByteStream& body);

// The text of a body that is not the JSON it should be: "error decoding response body: <cause>".
std::string json_decode_error_text(std::string_view cause);

}  // namespace corvane

// A small scriptable HTTP/1.1 server on 127.0.0.1 for tests: the local stand-in for outside
// services (model APIs, the account service, carriers ...).
//
//   FakeHttpServer server;                                   // listens on a free port at once
//   server.on("GET", "/v1/models", FakeReply::json(200, R"({"data":[]})"));
//   server.on("POST", "/v1/chat/completions", FakeReply::sse({R"({"choices":[]})", "[DONE]"}));
//   ... point the client at server.url() ...
//   server.requests()   // every request as received: method, target, headers, exact body
//
// Replies queued for one route are used in order; the last one repeats until another is queued
// (so queuing a reply after one has been used replaces it). A handler function may compute the
// reply from the request instead. Each connection is served by its own thread
// with keep-alive; a reply can be written in pieces with delays, cut in the middle (the connection
// is closed), left stalled, or never given at all. Destroying the server ends every connection.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;
    std::chrono::steady_clock::time_point received{};  // when the whole request had arrived
    int connection = -1;  // the connection's descriptor: for caller_gone, while a handler answers

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// Whether the caller of `request` has closed its end of the connection (or it broke). Only from the
// handler answering the request, while the connection is still the server's.
bool caller_gone(const RecordedRequest& request);

// The percent-decoded value of `name=` in the request's query ("" for a bare `name`); nothing when it
// is not there.
std::optional<std::string> query_value(const RecordedRequest& request, std::string_view name);

struct FakeReply {
    enum class Ending {
        complete,  // the body ends properly; the connection stays open for the next request
        cut,       // the connection is closed after the last piece, in the middle of the body
        stall,     // nothing more is sent; the connection stays open until the server goes
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;  // body pieces, each written and flushed on its own
    std::chrono::milliseconds first_delay{0};  // after the headers, before the first piece
    std::chrono::milliseconds delay{0};        // before each later piece
    Ending ending = Ending::complete;
    bool chunked = true;     // Transfer-Encoding: chunked; else Content-Length
    bool no_answer = false;  // accept the request and never answer it
    bool drop = false;       // close the connection at once, without an answer

    // A body produced piece by piece instead of `chunks` (large bodies are never held whole). With
    // Content-Length the whole `size` is announced; sending stops after `stop_after` bytes, and
    // `ending` then says what happens (cut: a short body, stall: silence).
    struct Source {
        uint64_t size = 0;
        std::function<std::string(uint64_t offset, size_t length)> read;
        size_t piece = 64 * 1024;
        std::optional<uint64_t> stop_after;
    };
    std::optional<Source> source;

    static FakeReply json(int status, std::string body);
    static FakeReply text(int status, std::string body);
    // One server-sent event per data text ("data: <text>\n\n"), each written as its own piece.
    static FakeReply sse(const std::vector<std::string>& data);
    // Raw body pieces with a content type.
    static FakeReply pieces(std::vector<std::string> chunks, std::string content_type = "text/event-stream");
    // A request that is accepted and never answered.
    static FakeReply hang();
    // A 200 answer of `size` bytes ("x" each), with its length, made piece by piece (never held whole).
    static FakeReply of_size(uint64_t size);

    FakeReply& cut() {
        ending = Ending::cut;
        return *this;
    }
    FakeReply& stall() {
        ending = Ending::stall;
        return *this;
    }
    FakeReply& with_delay(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;
// A layer in front of every route: it is given the request and a way to ask its route for the reply,
// and answers in its place (a refusal without asking the route, or the route's reply changed).
using FakeLayer = std::function<FakeReply(const RecordedRequest&, const std::function<FakeReply()>& route)>;

// How a file served by range_file_handler misbehaves, per request.
struct RangeFileOptions {
    bool ranges = true;                 // false: Range is ignored and the whole file comes with 200
    std::optional<uint64_t> cut_after;  // the connection closes after this many body bytes
    std::optional<uint64_t> stall_after;  // after this many body bytes nothing more is sent
    size_t piece = 64 * 1024;
    std::chrono::milliseconds delay{0};  // before each piece after the first
    std::optional<std::string> etag;           // sent as ETag
    std::optional<std::string> last_modified;  // sent as Last-Modified
};

// Serves a file like a release server: GET with "Range: bytes=<n>-" answers 206 with
// "Content-Range: bytes <n>-<last>/<size>", or 416 with "Content-Range: bytes */<size>" when n is
// at or past the end; any other GET answers 200 with the whole file and its Content-Length. A Range
// with an If-Range that is neither the ETag nor the Last-Modified sent is ignored (the file changed).
// `options` is asked for each request, so a test can change the behaviour between attempts.
FakeHandler range_file_handler(std::shared_ptr<const std::string> body,
                               std::function<RangeFileOptions(const RecordedRequest&)> options = {});

class FakeHttpServer {
public:
    FakeHttpServer() : FakeHttpServer("127.0.0.1") {}
    // Listens on another IPv4 address of this computer (one of its own interfaces').
    explicit FakeHttpServer(const std::string& ipv4_address);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or the address it listens on)
    std::string url() const;

    // Queues a reply for requests with this method and path (query left out).
    void on(const std::string& method, const std::string& path, FakeReply reply);
    // Answers such requests with the handler (replacing queued replies).
    void on(const std::string& method, const std::string& path, FakeHandler handler);
    // Puts the layer in front of every route (replacing one set before). Requests are recorded
    // whatever it answers.
    void set_layer(FakeLayer layer);

    std::vector<RecordedRequest> requests() const;
    // Requests with this method and path so far.
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    // The most recent request (throws when there is none).
    RecordedRequest last_request() const;

    // When the first body byte of the most recent reply was written.
    std::optional<std::chrono::steady_clock::time_point> last_first_byte() const;

private:
    struct Queued {
        FakeReply reply;
        bool served = false;
    };
    struct Route {
        std::deque<Queued> replies;
        FakeHandler handler;
    };

    void accept_loop();
    void serve(int fd);
    FakeReply reply_for(const RecordedRequest& req);
    FakeReply route_reply(const RecordedRequest& req);
    bool wait_stop(std::chrono::milliseconds d);  // true when the server is stopping

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::string address_;
    std::thread acceptor_;

    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    FakeLayer layer_;
    std::vector<RecordedRequest> requests_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
    std::optional<std::chrono::steady_clock::time_point> first_byte_;
};

}  // namespace corvane::test

// Reading a request from bytes held in memory, as a connection reads it (the fuzz target's way in);
// the server's connections on its io threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/error.hpp"
#include "server/api/http_core.hpp"
#include "support/http_test_client.hpp"
#include "support/run_async.hpp"

namespace corvane::test {
namespace {

namespace asio = boost::asio;

TEST(RequestFromBytes, HeadAndBodyAsTheRouterGetsThem) {
    auto req = http::parse_request(
        "POST /api/sessions/a%20b/send?x=1 HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"a\":\r\n3\r\n 1}\r\n0\r\n\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    // The path keeps its percent escape, so a%20b is not decoded at this stage, and the query
    // comes without its question mark.
    EXPECT_EQ(req->path, "/api/sessions/a%20b/send");
    EXPECT_EQ(req->query, "x=1");
    EXPECT_EQ(req->headers.get("host"), "localhost");
    EXPECT_EQ(req->version, 11u);
    EXPECT_FALSE(req->peer);
    // The chunks carry 5 and 3 bytes, and read_body joins them into an 8-byte body under its limit
    // of 1024. The chunk sizes never reach the caller.
    EXPECT_EQ(run_async(req->read_body(1024)), "{\"a\": 1}");

    // The route's limit and a body cut short are refused as on a connection.
    auto big = http::parse_request("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
    try {
        // Content-Length announces 10 bytes against a limit of 4, which is 413. ADD_FAILURE is
        // reached only when read_body returns instead of throwing.
        run_async(big->read_body(4));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 413);
    }
    auto short_body = http::parse_request("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    try {
        // Ten bytes are announced and four are there: the end of the input is an error, not a wait
        // for more.
        run_async(short_body->read_body(1024));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400);
    }

    // No head, a head not yet whole, or one over the limit: nothing.
    EXPECT_FALSE(http::parse_request("NOT A REQUEST\r\n\r\n"));
    EXPECT_FALSE(http::parse_request("GET / HTTP/1.1\r\nHost: a\r\n"));
    // The head is 123 bytes: 16 for the request line, 103 for the X header and 4 for the line
    // ends, nearly twice the limit of 64.
    EXPECT_FALSE(http::parse_request("GET / HTTP/1.1\r\nX: " + std::string(100, 'x') + "\r\n\r\n", 64));
}

TEST(RequestTarget, OnlyOriginFormAbsoluteFormAndAnAsteriskForOptions) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> path;  // nothing: refused
        std::string query;
        std::optional<std::string> authority;
    };
    // A target starting with two slashes stays a path, and its first segment is not taken for a
    // host. The scheme matches in either case, and an absolute form without a path gets "/". An
    // asterisk passes with OPTIONS but not with GET; a fragment, a user name, an empty host or
    // another scheme is refused.
    const Case cases[] = {
        {"GET", "/api/agents?x=1", "/api/agents", "x=1", std::nullopt},
        {"GET", "//api/secrets", "//api/secrets", "", std::nullopt},
        {"GET", "/", "/", "", std::nullopt},
        {"GET", "http://192.0.2.1:7788/api/secrets?key=k", "/api/secrets", "key=k", "192.0.2.1:7788"},
        {"GET", "HTTPS://host", "/", "", "host"},
        {"GET", "http://host?x", "/", "x", "host"},
        {"OPTIONS", "*", "*", "", std::nullopt},
        {"GET", "*", std::nullopt, "", std::nullopt},
        {"GET", "api/secrets", std::nullopt, "", std::nullopt},
        {"POST", "api/auth/keys", std::nullopt, "", std::nullopt},
        {"GET", "", std::nullopt, "", std::nullopt},
        {"GET", "?x=/api", std::nullopt, "", std::nullopt},
        {"GET", "/api/secrets#x", std::nullopt, "", std::nullopt},
        {"GET", "ftp://host/api/secrets", std::nullopt, "", std::nullopt},
        {"GET", "http:///api/secrets", std::nullopt, "", std::nullopt},
        {"GET", "http://user@host/api/secrets", std::nullopt, "", std::nullopt},
        {"CONNECT", "host:443", std::nullopt, "", std::nullopt},
        {"GET", "\\api\\secrets", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto target = http::parse_target(c.method, c.target);
        // Refusal must agree with the row before anything is compared: past this point a parsed
        // target means c.path holds a value, which is dereferenced below.
        ASSERT_EQ(target.has_value(), c.path.has_value()) << c.method << " " << c.target;
        if (!target) continue;
        EXPECT_EQ(target->path, *c.path) << c.target;
        EXPECT_EQ(target->query, c.query) << c.target;
        EXPECT_EQ(target->authority, c.authority) << c.target;
    }
    // A request whose target is refused is not read at all; an absolute-form one's authority is its host.
    EXPECT_FALSE(http::parse_request("GET api/secrets HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto absolute = http::parse_request("GET http://192.0.2.1/api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->path, "/api/x");
    EXPECT_EQ(absolute->headers.get("host"), "192.0.2.1");
}

// Answers with the request's path; "/wait" first tells `started` and then waits for ever.
asio::awaitable<http::Response> path_answer(std::string path, std::shared_ptr<std::promise<void>> started) {
    if (path == "/wait") {
        // A promise can be fulfilled only once, so a test may request /wait a single time; a
        // second request would throw here.
        started->set_value();
        // The latest time point there is never comes, so this wait ends only by being cancelled or
        // destroyed.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
    }
    co_return http::text_response(200, path);
}

TEST(HttpServer, ConnectionsAreDealtToEveryThreadAndAnswerInOrder) {
    std::mutex mutex;
    std::map<std::string, std::set<std::thread::id>> threads_of;  // by connection
    auto started = std::make_shared<std::promise<void>>();
    http::HttpServer server(
        [&](http::Request& req) {
            // Calls come from both io threads, so the map needs the lock. It covers only the
            // recording: the coroutine's body starts after it has been returned and the lock
            // released.
            std::lock_guard lock(mutex);
            // The first three characters name the connection: /c0/2 gives /c0. That holds for
            // single-digit connection numbers.
            threads_of[req.path.substr(0, 3)].insert(std::this_thread::get_id());
            return path_answer(req.path, started);
        },
        "127.0.0.1", 0, 2);

    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int c = 0; c < 4; ++c) {
        clients.push_back(std::make_unique<HttpTestClient>(server.port()));
        std::string pipelined;
        for (int r = 0; r < 3; ++r)
            pipelined += "GET /c" + std::to_string(c) + "/" + std::to_string(r) + " HTTP/1.1\r\nHost: a\r\n\r\n";
        clients.back()->send_raw(pipelined);
    }
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) {
            HttpReply reply = clients[c]->read_head();
            clients[c]->read_body(reply);
            EXPECT_EQ(reply.body, "/c" + std::to_string(c) + "/" + std::to_string(r));
        }
    std::set<std::thread::id> all;
    for (const auto& [connection, threads] : threads_of) {
        EXPECT_EQ(threads.size(), 1u) << "connection " << connection << " moved between threads";
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), 2u);
}

TEST(HttpServer, StoppingClosesEveryConnection) {
    auto started = std::make_shared<std::promise<void>>();
    auto handler_started = started->get_future();
    auto server = std::make_unique<http::HttpServer>(
        [started](http::Request& req) { return path_answer(req.path, started); }, "127.0.0.1", 0, 2);
    HttpTestClient idle(server->port()), waiting(server->port());
    // One full exchange leaves this connection open with nothing under way, the first of the two
    // states that stopping has to deal with.
    EXPECT_EQ(idle.request("GET", "/x").body, "/x");
    waiting.send_request("GET", "/wait");
    // Stopping has to meet a handler that is already suspended, so the test waits until it has
    // begun.
    ASSERT_EQ(handler_started.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The handler's timer never expires, so a destructor that waited for handlers to finish would
    // hang here.
    server.reset();
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(waiting.closed_by_server());
}

}  // namespace
}  // namespace corvane::test

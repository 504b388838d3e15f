/*
 * Drives the HTTP router and server from both ends: most tests send requests over a real socket to
 * the node that `TestNode` runs, while others build a `Request` and pass it straight to a router
 * or call one function directly. The socket tests cover matching, body limits, framing, streaming
 * and how long a connection lives. Handlers of the test node echo what they were given, such as
 * the parameters or the body size, and `handler_runs` shows whether a refusal came before any
 * handler. Streaming tests take the server's end of the stream from `wait_for_stream` and write to
 * it themselves, so the order of writes and reads is in the test's hands. The connection tests
 * start a second server on the same router, with limits short or small enough to hit.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/blocking.hpp"
#include "server/test_node.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class Router : public TestNode {};

TEST_F(Router, MatchesLiteralsBeforeParametersAndHandsOverParameters) {
    struct Case {
        const char* method;
        const char* target;
        json params;
    };
    // A literal segment wins over a parameter in the same place: "import" under skills gives no
    // parameters, while "notes" becomes `name`. Values are percent-decoded ("a%20b" is "a b"), the
    // query is not part of the last value, and `rest` takes the remaining path with its slashes.
    const Case cases[] = {
        {"GET", "/api/agents/ada", {{"slug", "ada"}}},
        {"GET", "/api/agents/a%20b", {{"slug", "a b"}}},
        {"GET", "/api/sessions/s1/files/notes.txt?x=1", {{"id", "s1"}, {"name", "notes.txt"}}},
        {"DELETE", "/api/via/n1/api/sessions/abc/messages", {{"node", "n1"}, {"rest", "api/sessions/abc/messages"}}},
        {"POST", "/api/skills/import", json::object()},
        {"GET", "/api/skills/notes", {{"name", "notes"}}},
        {"POST", "/api/providers/test", json::object()},
        {"POST", "/api/providers/p1/test", {{"id", "p1"}}},
    };
    for (const auto& c : cases) {
        auto reply = call(c.method, c.target);
        ASSERT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(json::parse(reply.body).at("params"), c.params) << c.target;
    }
}

TEST_F(Router, AnswersWrongMethodWith405AndAllow) {
    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    };
    // GET on /api/skills/import is not passed on to the route with a name parameter, although that
    // one takes GET: once the literal path matches, its methods alone decide. HEAD is listed
    // wherever GET is, since the GET handler answers it.
    const Case cases[] = {
        {"GET", "/api/skills/import", "POST"},
        {"GET", "/api/agents/import-team", "POST"},
        {"DELETE", "/api/providers/test", "POST"},
        {"DELETE", "/api/agents", "GET,HEAD,POST"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, 405) << c.target;
        EXPECT_EQ(reply.header("allow"), c.allow) << c.target;
    }
    EXPECT_EQ(handler_runs, 0);
}

TEST_F(Router, UnmatchedPathsGoToTheFallbackAndA404OnlyWithoutOne) {
    for (const char* target : {"/c/abc123", "/a/b/"}) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.header("content-type"), "text/html") << target;
    }
    // The fallback's page is for paths outside the interface; an unknown path under /api stays a
    // 404, so a program calling it does not get HTML with a 200.
    EXPECT_EQ(call("GET", "/api/no-such-route").status, 404);

    // A router without a fallback answers 404 itself.
    http::Router bare;
    bare.add("GET", "/api/changes", get_changes);
    boost::asio::io_context io;
    // Runs one request to its end on this thread. The coroutine refers to the local `request`,
    // which is sound because `io.run()` returns only after the work is done and before `request`
    // goes away.
    auto ask = [&](std::string path) {
        http::Request request;
        request.method = "GET";
        request.path = std::move(path);
        auto future = boost::asio::co_spawn(
            io, [&]() -> http::asio::awaitable<http::Response> { co_return co_await bare.handle(request); },
            boost::asio::use_future);
        // A context that ran out of work stays stopped. Without the restart the second `ask` would
        // run nothing, and `future.get()` would wait forever.
        io.restart();
        io.run();
        return future.get();
    };
    EXPECT_EQ(ask("/api/nothing").status, 404);
    EXPECT_EQ(ask("/api/changes").status, 200);
}

TEST_F(Router, HeadIsAnsweredByTheGetHandlerWithoutABody) {
    HttpTestClient client(port());
    auto get = client.request("GET", "/api/changes");
    auto head = client.request("HEAD", "/api/changes");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // The length is that of the body a GET would have brought, although no body follows.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    // The connection is still usable after the bodiless answer.
    EXPECT_EQ(client.request("GET", "/api/changes").status, 200);
}

TEST_F(Router, OptionsIsAnsweredByTheCrossOriginPolicyAlone) {
    // The calls count as coming from another computer and carry no key, since a browser sends none
    // with its preflight. Unknown paths and the key route are answered the same way, so the
    // router's own routes play no part.
    from_elsewhere();
    for (const char* target : {"/api/agents", "/api/via/n1/x/y", "/nowhere", "/api/auth/keys"}) {
        auto reply = call("OPTIONS", target, {{"Origin", "https://example.org"}});
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_TRUE(reply.body.empty());
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
        // The header that exposes response headers belongs on the real answer, as the GET below
        // shows, and not on the preflight.
        EXPECT_FALSE(reply.header("access-control-expose-headers"));
    }
    EXPECT_EQ(handler_runs, 0);

    auto plain = call("GET", "/api/agents", {{"authorization", "Bearer k-123"}});
    EXPECT_EQ(plain.header("access-control-allow-origin"), "*");
    EXPECT_EQ(plain.header("access-control-expose-headers"), "*");
    EXPECT_EQ(plain.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(plain.header("access-control-allow-credentials"));
}

TEST_F(Router, RefusesBodiesOverTheRouteLimitBeforeTheHandler) {
    // The two bodies sit on either side of the boundary: exactly the limit is admitted, one byte
    // more is refused.
    const std::string at_limit(http::DEFAULT_BODY_LIMIT, 'x');
    const std::string over_limit(http::DEFAULT_BODY_LIMIT + 1, 'x');

    auto refused = call("POST", "/api/agents", {{"content-type", "application/json"}}, over_limit);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(handler_runs, 0);

    auto admitted = call("POST", "/api/agents", {}, at_limit);
    EXPECT_EQ(admitted.status, 200);
    EXPECT_EQ(json::parse(admitted.body).at("body_size"), at_limit.size());

    // A route with a larger limit takes the same body.
    auto larger = call("POST", "/api/serve/v1/chat/completions", {}, over_limit);
    EXPECT_EQ(larger.status, 200);
    EXPECT_EQ(json::parse(larger.body).at("body_size"), over_limit.size());

    // A chunked body is held to the limit as it arrives.
    HttpTestClient client(port());
    // No length is announced here, so the server can find the body too large only by counting what
    // arrives.
    client.send_request("POST", "/api/agents", {{"Transfer-Encoding", "chunked"}});
    char size_line[32];
    // A chunk starts with its size in hexadecimal. The 32 characters are ample: at most 16 digits
    // for a 64-bit size, then the line end and the terminating zero.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", over_limit.size());
    client.send_raw(size_line + over_limit + "\r\n0\r\n\r\n");
    auto reply = client.read_head();
    EXPECT_EQ(reply.status, 413);
}

TEST_F(Router, AnswersExpectContinueBeforeReadingTheBody) {
    HttpTestClient client(port());
    client.send_request("POST", "/api/agents", {{"Expect", "100-continue"}, {"Content-Length", "5"}});
    // The body is held back until the interim answer has come. A server that waited for the five
    // bytes first would leave both sides waiting.
    auto interim = client.read_head(true);
    EXPECT_EQ(interim.status, 100);
    client.send_raw("hello");
    auto reply = client.read_head();
    client.read_body(reply);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body).at("body_size"), 5);

    // Over the limit: refused at once, without a 100.
    HttpTestClient other(port());
    other.send_request("POST", "/api/agents",
                       {{"Expect", "100-continue"}, {"Content-Length", std::to_string(http::DEFAULT_BODY_LIMIT + 1)}});
    // Interim answers are asked for here as well, so a 100 sent before the refusal would show up
    // as the status and fail the check.
    EXPECT_EQ(other.read_head(true).status, 413);
}

TEST_F(Router, HandlerErrorsBecomeJsonAnswers) {
    auto failed = call("POST", "/api/fail");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.header("content-type"), "application/json");
    EXPECT_EQ(failed.body, R"({"error":"no such session"})");
    // Errors carry the cross-origin header too; without it a page from another origin could not
    // read the message.
    EXPECT_EQ(failed.header("access-control-allow-origin"), "*");

    auto broken = call("POST", "/api/broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"error":"the disk is full"})");
}

// Every exception becomes its answer here; a failure is never an empty success.
TEST(RouterFailures, EachKindOfExceptionHasItsAnswer) {
    struct Case {
        std::exception_ptr error;
        int status;
        const char* type;
        const char* body;
    };
    // An `Error` without a status becomes 500, and a flag becomes one more member of the JSON
    // object. An empty message is replaced by "internal error" while its status is kept, so
    // `Error("", 400)` stays a 400. The thrown 42 stands for exceptions that do not derive from
    // `std::exception` and have no message to show.
    const Case cases[] = {
        {std::make_exception_ptr(Error("reading agent.toml: bad key", 404)), 404, "application/json",
         R"({"error":"reading agent.toml: bad key"})"},
        {std::make_exception_ptr(Error("disk full")), 500, "application/json", R"({"error":"disk full"})"},
        {std::make_exception_ptr(Error("Type the password.", 400).with_flag("needs_password")), 400, "application/json",
         R"({"error":"Type the password.","needs_password":true})"},
        {std::make_exception_ptr(Error("Expected request with `Content-Type: application/json`", 415,
                                       Error::Form::plain_text)),
         415, "text/plain; charset=utf-8", "Expected request with `Content-Type: application/json`"},
        {std::make_exception_ptr(std::runtime_error("x")), 500, "application/json", R"({"error":"x"})"},
        {std::make_exception_ptr(Error("", 400)), 400, "application/json", R"({"error":"internal error"})"},
        {std::make_exception_ptr(std::runtime_error("")), 500, "application/json", R"({"error":"internal error"})"},
        {std::make_exception_ptr(42), 500, "application/json", R"({"error":"internal error"})"},
    };
    for (const auto& c : cases) {
        auto answer = http::answer_for_exception(c.error);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.headers.get("content-type"), c.type) << c.body;
        EXPECT_EQ(answer.body, c.body);
    }
}

// A route declares the status of the failures of its steps that carry none; an Error's own status
// wins on every route, and an exception that is no Error is a fault of this computer whatever the
// route declares. A body that cannot be read is no failure of the route.
TEST(RouterFailures, ARouteDeclaresTheStatusOfItsBlockingStepsFailures) {
    BlockingPool pool(1);
    // The route's step holds a reference to this variable, so assigning a new function changes
    // what both registered routes throw without building the router again. It must outlive every
    // call to `answer`.
    std::function<void()> fault;  // what the route's blocking step throws
    auto step = [&pool, &fault](http::Request&) -> http::asio::awaitable<http::Response> {
        auto job = [&fault] { fault(); };
        co_await run_blocking(pool, std::move(job));
        co_return http::ok_response();
    };
    http::Router router;
    router.add("POST", "/caller", step, http::RouteOptions().failing_with(400));
    router.add("POST", "/computer", step);
    auto answer = [&](const char* path, bool body_fails) {
        http::Request request;
        request.method = "POST";
        request.path = path;
        if (body_fails)
            request.read_body = [](std::size_t) -> http::asio::awaitable<std::string> {
                // The `co_return` after the throw is never reached, but it makes the lambda a
                // coroutine. The error therefore surfaces when the read is awaited, as a broken
                // connection would, and not when `read_body` is called.
                throw Error("the connection was reset");
                co_return std::string();
            };
        return run_async(router.handle(request));
    };

    struct Case {
        const char* what;
        std::function<void()> fault;
        bool body_fails;
        int on_caller_route;
        int on_computer_route;
        const char* body;
    };
    // Each case runs on both routes. Without a status, the same error is 400 on /caller and 500 on
    // /computer; 409 stays 409 on both. The unreadable body also throws an `Error` without a
    // status, yet gives 500 even on /caller: the step never touches the body, so that failure
    // comes from the router's own read and not from the route.
    const Case cases[] = {
        {"an Error without a status", [] { throw Error("cannot write agent.toml"); }, false, 400, 500,
         R"({"error":"cannot write agent.toml"})"},
        {"an Error with its own status", [] { throw Error("changed meanwhile", 409); }, false, 409, 409,
         R"({"error":"changed meanwhile"})"},
        {"an exception that is no Error", [] { throw std::runtime_error("map::at"); }, false, 500, 500,
         R"({"error":"map::at"})"},
        {"a body that cannot be read", [] {}, true, 500, 500, R"({"error":"the connection was reset"})"},
    };
    for (const auto& c : cases) {
        fault = c.fault;
        auto caller = answer("/caller", c.body_fails);
        auto computer = answer("/computer", c.body_fails);
        EXPECT_EQ(caller.status, c.on_caller_route) << c.what;
        EXPECT_EQ(computer.status, c.on_computer_route) << c.what;
        EXPECT_EQ(caller.body, c.body) << c.what;
        EXPECT_EQ(computer.body, c.body) << c.what;
    }
    // A step that succeeds is still a 200, so the declared status applies to failures alone.
    fault = [] {};
    EXPECT_EQ(answer("/caller", false).status, 200);
}

// A route for callers on this computer only refuses any other with its own text, before its body is
// read or its handler runs.
TEST(RouterCallers, ARouteForThisComputerOnlyRefusesOthersBeforeReadingTheBody) {
    int handler_runs = 0;
    int bodies_read = 0;
    http::Router router;
    // The route also declares 400 for its failures, and a refused caller must still get 403: the
    // refusal is not a failure of one of the route's steps.
    router.add(
        "POST", "/here",
        [&handler_runs](http::Request&) -> http::asio::awaitable<http::Response> {
            ++handler_runs;
            co_return http::ok_response();
        },
        http::RouteOptions().failing_with(400).this_computer_only("done on the computer itself"));

    struct Case {
        const char* what;
        std::optional<std::string> peer;
        std::vector<std::pair<std::string, std::string>> headers;
        bool served;
    };
    const Case cases[] = {
        {"this computer's own page",
         "127.0.0.1",
         {{"host", "127.0.0.1:7788"}, {"origin", "http://127.0.0.1:7788"}},
         true},
        {"a program on this computer", "::1", {}, true},
        {"another computer", "192.0.2.7", {{"host", "192.0.2.1:7788"}}, false},
        {"an unknown address", std::nullopt, {}, false},
        {"a page elsewhere in this computer's browser", "127.0.0.1", {{"origin", "https://elsewhere.example"}}, false},
        {"a call relayed from another computer", "127.0.0.1", {{"x-cvn-relayed", "1"}}, false},
        {"a signed call of another computer", "127.0.0.1", {{"x-cvn-sig", "v1:x"}}, false},
    };
    for (const auto& c : cases) {
        handler_runs = 0;
        bodies_read = 0;
        http::Request request;
        request.method = "POST";
        request.path = "/here";
        // This is the port in the first case's host and origin, which makes that page the
        // computer's own.
        request.local_port = 7788;
        request.peer = c.peer;
        for (const auto& [name, value] : c.headers) request.headers.set(name, value);
        // Counting the reads shows that a refusal comes before the body is taken in, not merely
        // before the handler runs.
        request.read_body = [&bodies_read](std::size_t) -> http::asio::awaitable<std::string> {
            ++bodies_read;
            co_return std::string("{}");
        };
        auto answer = run_async(router.handle(request));
        EXPECT_EQ(answer.status, c.served ? 200 : 403) << c.what;
        EXPECT_EQ(handler_runs, c.served ? 1 : 0) << c.what;
        EXPECT_EQ(bodies_read, c.served ? 1 : 0) << c.what;
        if (!c.served) EXPECT_EQ(answer.body, R"({"error":"done on the computer itself"})") << c.what;
    }
}

TEST_F(Router, KeepsConnectionsAliveAndClosesOneWhoseBodyWasNotRead) {
    HttpTestClient client(port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("GET", "/api/changes").status, 200);
    EXPECT_EQ(client.request("POST", "/api/agents", {}, "{}").status, 200);
    // This answer can come only if the POST before it had its body read to the end; bytes left
    // over would be taken as the start of this request.
    EXPECT_EQ(client.request("GET", "/api/agents/x").status, 200);

    // The fallback does not read a body, so the connection cannot carry another request.
    auto reply = client.request("POST", "/some/page", {}, "unread body");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Router, StreamsFramesAsTheyAreWritten) {
    HttpTestClient client(port());
    client.send_request("POST", "/api/sessions/s1/send", {}, R"({"text":"hi"})");
    auto head = client.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    EXPECT_TRUE(head.chunked);

    // This is the server's end of the open stream. The head has already been read, so the answer
    // began before a single frame existed.
    auto body = wait_for_stream();
    ASSERT_TRUE(body);
    // Each frame reaches the client before the next one exists.
    for (int i = 0; i < 3; ++i) {
        // Writing and reading alternate on purpose. If the server gathered frames before sending
        // them, `read_chunk` would wait here for a frame that is not yet written.
        std::string frame = http::sse_json_frame(json{{"type", "text"}, {"n", i}});
        ASSERT_TRUE(body->write(frame));
        EXPECT_EQ(client.read_chunk(), frame);
    }
    body->write(http::sse_error_frame("connection reset"));
    body->finish();
    EXPECT_EQ(client.read_chunk(), "data: {\"error\": \"connection reset\" }\n\n");
    // No value means the closing chunk of size zero: the stream ended properly and was not cut
    // off.
    EXPECT_EQ(client.read_chunk(), std::nullopt);
    // The connection stays open for the next request.
    EXPECT_EQ(client.request("GET", "/api/changes").status, 200);
}

TEST_F(Router, StreamOnHttp10EndsByClosingTheConnection) {
    HttpTestClient client(port());
    client.send_request("POST", "/api/sessions/s1/send", {}, "{}", "HTTP/1.0");
    auto head = client.read_head();
    EXPECT_FALSE(head.chunked);
    auto body = wait_for_stream();
    body->write(http::sse_frame("one"));
    body->write(http::sse_frame("two"));
    // HTTP/1.0 has no chunked encoding, so the client knows the body is over only when the
    // connection closes. The stream has to be finished before `read_body`, which would otherwise
    // wait for that close.
    body->finish();
    client.read_body(head);
    EXPECT_EQ(head.body, "data: one\n\ndata: two\n\n");
}

TEST_F(Router, AGoneCallerAbandonsTheStream) {
    auto client = std::make_unique<HttpTestClient>(port());
    client->send_request("POST", "/api/sessions/s1/send", {}, "{}");
    client->read_head();
    auto body = wait_for_stream();
    // Destroying the client closes its socket while the server's stream is still open.
    client.reset();
    // Writes fail once the server notices the closed connection.
    bool gone = false;
    // The first writes may still succeed, because a closed peer is noticed only after some delay.
    // The loop allows 200 tries with 10 ms between them, about two seconds, and stops at the first
    // failed write.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !body->write(http::sse_frame(std::string(1024, 'x')));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(body->abandoned());
}

TEST_F(Router, RefusesMalformedRequests) {
    HttpTestClient client(port());
    client.send_raw("NOT A REQUEST\r\n\r\n");
    auto reply = client.read_head();
    EXPECT_EQ(reply.status, 400);
    client.read_body(reply);
    // After bytes that are no request, the server cannot tell where the next one would start, so
    // it answers and closes.
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Router, FramingThatCouldBeReadTwoWaysIsRefusedAndClosed) {
    // Each of these could be understood differently by two programs along the way: a transfer
    // coding that does not end in chunks, chunked named twice in one header or in two, and two
    // values for the host or the origin. Picking one reading would be a guess, so the server
    // answers 400 and closes.
    const std::string ambiguous[] = {
        // The body would be read as the next request.
        "POST /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"
        "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
        "POST /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n\r\n",
        "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n",
    };
    for (const auto& request : ambiguous) {
        HttpTestClient client(port());
        client.send_raw(request);
        auto reply = client.read_head();
        EXPECT_EQ(reply.status, 400) << request;
        client.read_body(reply);
        EXPECT_EQ(reply.body, "bad request");
        EXPECT_TRUE(client.closed_by_server()) << request;
    }
    // Checked before the valid request below, which does run a handler. It also shows that the GET
    // hidden behind the gzip request was not served.
    EXPECT_EQ(handler_runs, 0);
    // Exactly chunked, in any letter case, is read as chunks.
    HttpTestClient client(port());
    // The body is written out as chunks: one of two bytes holding "{}", then the empty last one.
    // The handler sees the two bytes and none of the framing.
    auto chunked = client.request("POST", "/api/agents", {{"Transfer-Encoding", "Chunked"}}, "2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(json::parse(chunked.body)["body_size"], 2);
}

TEST_F(Router, ARefusedHeadRequestHasNoBody) {
    // A length that is no number and a repeated host are both refused, the host even though its
    // two values are equal.
    for (const char* request : {"HEAD /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n",
                                "HEAD /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
        HttpTestClient client(port());
        client.send_raw(request);
        auto reply = client.read_head();
        EXPECT_EQ(reply.status, 400) << request;
        // The body is deliberately not read first: any byte after the head would show here, and a
        // client that sent HEAD would take it for the start of the next answer.
        EXPECT_TRUE(client.closed_by_server()) << "a body followed: " << request;
    }
}

// The limits belong to a server and not to the router, so each test here starts its own server and
// gets the routes and handlers of the node unchanged.
class Connections : public Router {
protected:
    // A second server on the same router with its own limits; callers may pretend to be elsewhere.
    std::unique_ptr<http::HttpServer> serve_with(http::ServeOptions options) {
        options.peer_address = [this](const std::string& real) -> std::optional<std::string> {
            // The server asks for the address on its own threads while the test may be changing
            // `pretend_peer`, so both go through the fixture's mutex. With nothing pretended, the
            // real address counts.
            std::lock_guard lock(mutex);
            return pretend_peer ? pretend_peer : std::optional<std::string>(real);
        };
        // Port 0 lets the system pick a free one, which the tests read back with `port()`. The
        // handler refers to this fixture, so the server must be gone before the fixture is.
        return std::make_unique<http::HttpServer>([this](http::Request& r) { return router.handle(r); }, "127.0.0.1",
                                                  0, 2, std::move(options));
    }
};

TEST_F(Connections, ARequestHeadMustArriveInTime) {
    http::ServeOptions options;
    options.head_timeout = std::chrono::seconds(1);
    auto server = serve_with(options);
    HttpTestClient slow(server->port());
    // The blank line that ends a head is missing, so the server goes on waiting for more until the
    // one second is over.
    slow.send_raw("GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_TRUE(slow.closed_by_server());
    // A head that is sent whole in time is answered, and the connection is kept for the next one.
    HttpTestClient quick(server->port());
    EXPECT_EQ(quick.request("GET", "/api/changes").status, 200);
    EXPECT_EQ(quick.request("GET", "/api/changes").status, 200);
}

TEST_F(Connections, AKeptConnectionWaitsTheIdleTimeThenTheHeadTime) {
    // After a long wait for the next request has begun, a shorter head time still holds once a
    // request starts; a silent connection is closed after the idle time.
    struct Case {
        int idle_s, head_s;
        const char* then_send;  // after one answered request; nothing: silence
    };
    // In each case one time is 1 second and the other 30, so a prompt close can come only from the
    // short one. The first stays silent and meets the idle time; the second starts a request and
    // never ends its head, which the head time must cut off although the idle time is far from
    // over.
    const Case cases[] = {{1, 30, nullptr}, {30, 1, "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\n"}};
    for (const auto& c : cases) {
        http::ServeOptions options;
        options.idle_timeout = std::chrono::seconds(c.idle_s);
        options.head_timeout = std::chrono::seconds(c.head_s);
        auto server = serve_with(options);
        HttpTestClient client(server->port());
        // One answered request turns the connection into a kept one; before that, the wait for a
        // first request would be tested instead.
        EXPECT_EQ(client.request("GET", "/api/changes").status, 200);
        if (c.then_send) client.send_raw(c.then_send);
        EXPECT_TRUE(client.closed_by_server()) << c.idle_s << " " << c.head_s;
    }
}

TEST_F(Connections, AreCappedWithRoomKeptForThisComputer) {
    http::ServeOptions options;
    // Of the six places two are kept for this computer, so callers from elsewhere get 6 - 2 = 4.
    // The fifth of them is closed at once although two places are free.
    options.max_connections = 6;
    options.loopback_room = 2;
    auto server = serve_with(options);

    // Half-sent requests from elsewhere fill what they may take, and no more.
    from_elsewhere();
    std::vector<std::unique_ptr<HttpTestClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<HttpTestClient>(server->port()));
        // A head without its end keeps the connection open and its place taken.
        idle.back()->send_raw("GET /api/changes HTTP/1.1\r\n");
    }
    HttpTestClient one_more(server->port());
    EXPECT_TRUE(one_more.closed_by_server());

    // This computer still gets in, up to the cap.
    from_elsewhere(std::nullopt);
    // These two fill the cap, 4 + 2 = 6. Both stay open to the end of the test, so the client
    // after them is the seventh and is turned away even though it is local.
    HttpTestClient local(server->port()), second(server->port());
    EXPECT_EQ(local.request("GET", "/api/changes").status, 200);
    EXPECT_EQ(second.request("GET", "/api/changes").status, 200);
    HttpTestClient beyond(server->port());
    EXPECT_TRUE(beyond.closed_by_server());

    // A closed connection gives its place back.
    idle.clear();
    // The server learns of the closed connections a little later, so the request is repeated.
    // Until a place is free, the connection is closed on the client and `request` throws, which
    // counts as not yet.
    EXPECT_TRUE(eventually([&] {
        HttpTestClient again(server->port());
        try {
            return again.request("GET", "/api/changes").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }));
}

TEST(ConnectionCap, KeepsDescriptorsForEverythingElse) {
    // A limit of 1024 descriptors leaves 256 for files and other sockets, and 20000 leaves 5000, a
    // quarter in both cases. A small limit keeps back a larger share: 300 leaves 150, which is
    // half.
    EXPECT_EQ(http::connection_cap(1024), 768u);
    EXPECT_EQ(http::connection_cap(20000), 15000u);
    EXPECT_EQ(http::connection_cap(300), 150u);
}

}  // namespace
}  // namespace corvane::test

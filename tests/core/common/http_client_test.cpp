/*
 * Tests HttpClient end to end against fake servers in the same process, through both
 * send_blocking, which returns the whole answer, and the coroutine send, whose body is read chunk
 * by chunk. Helper coroutines drain a body and keep what arrived before an error next to the error
 * text, so a test can check both. The later tests look at requests to this computer, at proxies
 * from the environment, and at transfers that run on the thread of the sending io context.
 * Failures are made by destroying a server, cutting or stalling a reply, or setting short time
 * limits.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/providers/async_test_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_speech_services.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::FakeHttpServer;
using test::FakeReply;
using test::run_async;

// Lets a test compare the content of a body without depending on where the pieces were split.
std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
}

// Reads the body chunk by chunk; the text of a read error is appended as "<error: ...>".
asio::awaitable<std::pair<std::vector<std::string>, std::string>> read_chunks(HttpResponse resp) {
    std::vector<std::string> chunks;
    std::string error;
    try {
        while (auto c = co_await resp.body->next_chunk()) chunks.push_back(*c);
    } catch (const Error& e) {
        // The chunks gathered so far are kept, so the caller sees both the part that arrived and
        // why it ended.
        error = e.what();
    }
    // After an error (or the end) the body gives nothing more.
    EXPECT_FALSE((co_await resp.body->next_chunk()).has_value());
    co_return std::pair(chunks, error);
}

// The request must reach the server as it was given: query string, headers and the bytes of a body
// that is not pure ASCII.
TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
    FakeHttpServer server;
    server.on("POST", "/v1/echo", FakeReply::json(201, R"({"ok":true})"));
    auto client = HttpClient::create();
    HttpRequest req;
    req.method = "POST";
    req.url = server.url() + "/v1/echo?x=1";
    req.headers = {{"authorization", "Bearer k", true}, {"content-type", "application/json"}};
    req.body = R"({"b":1,"a":"é"})";
    // Passed without a move, because the body is compared with what the server received and the
    // request is sent a second time below.
    HttpResult res = client->send_blocking(req);

    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, R"({"ok":true})");
    auto got = server.last_request();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/echo?x=1");
    EXPECT_EQ(got.body, req.body);
    EXPECT_EQ(got.header("authorization"), "Bearer k");
    EXPECT_EQ(got.header("content-type"), "application/json");
    // Neither header was set on the request, so finding one here would mean the client had added
    // it by itself.
    EXPECT_FALSE(got.header("user-agent").has_value());
    EXPECT_FALSE(got.header("expect").has_value());

    // A body without a content type is not given a form content type.
    req.headers.clear();
    client->send_blocking(req);
    EXPECT_FALSE(server.last_request().header("content-type").has_value());
}

TEST(HttpClient, DeliversAStreamedBodyAsItArrives) {
    FakeHttpServer server;
    server.on("GET", "/s", FakeReply::pieces({"one ", "two ", "three"}).with_delay(std::chrono::milliseconds(30)));
    auto client = HttpClient::create();
    // The closure is a temporary that lives until the end of this whole expression. The coroutine
    // reaches its captures through the closure, so it has to finish within run_async, which it
    // does because the result is returned from there.
    auto [chunks, error] = run_async([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        HttpRequest req{.method = "GET", .url = server.url() + "/s"};
        HttpResponse resp = co_await client->send(std::move(req));
        EXPECT_EQ(resp.status, 200);
        // The name is asked for in capitals on purpose: the lookup must not depend on case.
        EXPECT_EQ(resp.header("CONTENT-TYPE"), "text/event-stream");
        co_return co_await read_chunks(std::move(resp));
    }());
    EXPECT_EQ(error, "");
    // The pieces come as they leave, 30 ms apart; a loaded machine may hand two over at once, never
    // the whole body as one.
    EXPECT_EQ(joined(chunks), "one two three");
    EXPECT_GE(chunks.size(), 2u);
}

TEST(HttpClient, ReportsTransportFailuresAndBrokenBodies) {
    auto client = HttpClient::create();
    int closed_port;
    {
        // The port is noted while the server is up. Once the block ends the server is gone, and a
        // connection to that port finds nobody.
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    try {
        HttpRequest req{.method = "GET", .url = url};
        run_async(client->send(std::move(req)));
        FAIL() << "no error";
    } catch (const Error& e) {
        // Searching backwards from position 0 can match at the very start only, so a result of 0
        // means the message begins with this text. What follows the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind("request to " + url + " failed: ", 0), 0u) << e.what();
    }

    FakeHttpServer server;
    // The second piece lacks the blank line that would end an event. The client has to hand over
    // raw bytes as they came, so this unfinished piece must still show up before the error.
    server.on("GET", "/cut", FakeReply::pieces({"data: a\n\n", "data: b"}).cut());
    auto [chunks, error] = run_async([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        HttpRequest req{.method = "GET", .url = server.url() + "/cut"};
        HttpResponse resp = co_await client->send(std::move(req));
        co_return co_await read_chunks(std::move(resp));
    }());
    EXPECT_EQ(joined(chunks), "data: a\n\ndata: b");
    EXPECT_FALSE(error.empty());
}

// The limit covers the whole exchange, so it has to strike in two places: while waiting for the
// head of an answer, and later in the middle of a body.
TEST(HttpClient, TheOverallLimitEndsAStalledRequest) {
    FakeHttpServer server;
    server.on("GET", "/hang", FakeReply::hang());
    server.on("GET", "/stall", FakeReply::pieces({"partial"}).stall());
    HttpClientOptions options;
    options.total_timeout = std::chrono::milliseconds(300);
    auto client = HttpClient::create(options);

    EXPECT_THROW(client->send_blocking(HttpRequest{.method = "GET", .url = server.url() + "/hang"}), Error);
    // Here the head arrives in time, so send succeeds and the timeout appears as an error of the
    // body read, after the piece that did come.
    auto [chunks, error] = run_async([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        HttpRequest req{.method = "GET", .url = server.url() + "/stall"};
        HttpResponse resp = co_await client->send(std::move(req));
        co_return co_await read_chunks(std::move(resp));
    }());
    EXPECT_EQ(chunks, std::vector<std::string>{"partial"});
    // Leaving out the first letter makes the check match both "Timed out" and "timed out".
    EXPECT_NE(error.find("imed out"), std::string::npos) << error;
}

// A request's own limit stands in for the client's, either way: shorter ends it, longer lets a slow
// answer finish where the client's limit alone would end it.
TEST(HttpClient, ARequestsOwnLimitTakesThePlaceOfTheClients) {
    FakeHttpServer server;
    server.on("GET", "/hang", FakeReply::hang());
    server.on("GET", "/slow", FakeReply::pieces({"one ", "two ", "three"}).with_delay(std::chrono::milliseconds(200)));
    // Made without options, so the 300 ms set on the request is the limit under test.
    auto unlimited = HttpClient::create();
    HttpRequest hang{.method = "GET", .url = server.url() + "/hang"};
    hang.timeout = std::chrono::milliseconds(300);
    try {
        unlimited->send_blocking(hang);
        ADD_FAILURE() << "the request outlived its own limit";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("imed out"), std::string::npos) << e.what();
    }
    // The same request again through the coroutine send, since the blocking call alone would not
    // show that this path honours the limit too.
    auto error = run_async([&]() -> asio::awaitable<std::string> {
        // A copy, because hang is captured by reference and send takes its request by move.
        HttpRequest req = hang;
        try {
            // No head ever comes, so the error is expected from send itself and the body is not
            // touched.
            HttpResponse resp = co_await unlimited->send(std::move(req));
        } catch (const Error& e) {
            co_return std::string(e.what());
        }
        // Reached when nothing was thrown; an empty text holds no "imed out", so the check after
        // it fails as it should.
        co_return std::string();
    }());
    EXPECT_NE(error.find("imed out"), std::string::npos) << error;

    HttpClientOptions options;
    options.total_timeout = std::chrono::milliseconds(150);
    auto hasty = HttpClient::create(options);
    HttpRequest slow{.method = "GET", .url = server.url() + "/slow"};
    // Three pieces 200 ms apart need about 400 ms, well past this client's 150 ms.
    EXPECT_THROW(hasty->send_blocking(slow), Error);
    // The request and the client stay the same and just the request's own limit changes, so
    // success now shows that 10 s replaced the 150 ms rather than the shorter of the two winning.
    slow.timeout = std::chrono::seconds(10);
    EXPECT_EQ(hasty->send_blocking(slow).body, "one two three");
}

// The idle limit ends a request whose answer falls silent (before its head or between pieces), and
// never one that keeps sending, however long it takes in all.
TEST(HttpClient, TheIdleLimitEndsOnlyASilentRequest) {
    FakeHttpServer server;
    server.on("GET", "/hang", FakeReply::hang());
    server.on("GET", "/stall", FakeReply::pieces({"p"}).stall());
    // Six pieces have five gaps of 300 ms, about 1.5 s in all. That is longer than the idle limit
    // of 1 s, while a single gap stays well below it, so a limit wrongly applied to the total
    // would show.
    server.on("GET", "/slow", FakeReply::pieces({"one ", "two ", "three ", "four ", "five ", "six"})
                                  .with_delay(std::chrono::milliseconds(300)));
    HttpClientOptions options;
    options.idle_timeout = std::chrono::seconds(1);
    auto client = HttpClient::create(options);

    // Silence before the head: the server accepts the request and sends nothing.
    EXPECT_THROW(client->send_blocking(HttpRequest{.method = "GET", .url = server.url() + "/hang"}), Error);
    auto [chunks, error] = run_async([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        HttpRequest req{.method = "GET", .url = server.url() + "/stall"};
        HttpResponse resp = co_await client->send(std::move(req));
        co_return co_await read_chunks(std::move(resp));
    }());
    EXPECT_EQ(chunks, std::vector<std::string>{"p"});
    // Asks just that an error came; its wording is not pinned down here.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(client->send_blocking(HttpRequest{.method = "GET", .url = server.url() + "/slow"}).body,
              "one two three four five six");
}

TEST(HttpClient, FollowsRedirectsWithoutCarryingSecretsToAnotherOrigin) {
    // The two servers listen on different ports, which makes them different origins although the
    // host is the same.
    FakeHttpServer a, b;
    b.on("GET", "/landing", FakeReply::text(200, "there"));
    a.on("GET", "/same", FakeReply::text(200, "here"));
    FakeReply away = FakeReply::text(302, "");
    away.headers.push_back({"Location", b.url() + "/landing"});
    a.on("POST", "/away", away);
    FakeReply near = FakeReply::text(307, "");
    // A relative address, to be resolved against the URL that was asked for; it stays on the same
    // origin.
    near.headers.push_back({"Location", "/same"});
    a.on("GET", "/near", near);

    auto client = HttpClient::create();
    // The third member set to true marks a header that must not follow a redirect to another
    // origin. The unmarked one goes along, so the checks can tell dropping one header from
    // dropping them all.
    std::vector<HttpHeader> headers = {{"x-api-key", "s3cret", true}, {"x-trace", "t1"}};

    HttpResult res = client->send_blocking(HttpRequest{.method = "POST", .url = a.url() + "/away", .headers = headers, .body = "{}"});
    EXPECT_EQ(res.body, "there");
    auto landed = b.last_request();
    EXPECT_EQ(landed.method, "GET");  // a 302 after a POST continues as GET, without the body
    EXPECT_EQ(landed.body, "");
    EXPECT_FALSE(landed.header("x-api-key").has_value());
    EXPECT_EQ(landed.header("x-trace"), "t1");

    res = client->send_blocking(HttpRequest{.method = "GET", .url = a.url() + "/near", .headers = headers});
    EXPECT_EQ(res.body, "here");
    // The redirect stayed with the same server, so the marked header must still be there on the
    // second request.
    EXPECT_EQ(a.last_request().header("x-api-key"), "s3cret");

    // A client made not to follow hands the redirect out as its answer and goes nowhere else.
    HttpClientOptions staying;
    staying.follow_redirects = false;
    // The other server has already served the first redirect, so the count is compared with its
    // earlier value and not with zero.
    const size_t landed_before = b.requests().size();
    HttpRequest away_again;
    away_again.method = "POST";
    away_again.url = a.url() + "/away";
    away_again.body = "{}";
    // The temporary client lives to the end of this statement, which is long enough because
    // send_blocking returns the finished result.
    res = HttpClient::create(staying)->send_blocking(std::move(away_again));
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(b.requests().size(), landed_before);
}

// A 307 repeats the POST, so the form has to be produced a second time from the start; a form
// consumed by the first hop would arrive empty or short at the second.
TEST(HttpClient, SendsAFormWholeOnEveryHopOfARedirect) {
    FakeHttpServer server;
    FakeReply moved = FakeReply::text(307, "");
    moved.headers.push_back({"Location", "/upload"});
    server.on("POST", "/old", moved);
    server.on("POST", "/upload", FakeReply::text(200, "ok"));
    // This reply is made by a function at request time, unlike the fixed replies above.
    server.on("POST", "/gone", [&](const test::RecordedRequest&) {
        FakeReply see_other = FakeReply::text(303, "");
        see_other.headers.push_back({"Location", "/upload"});
        return see_other;
    });
    const std::string bytes(300000, 'r');
    // Builds a new form for each use, since the requests are moved into the client.
    auto form = [&] {
        HttpRequest request;
        request.method = "POST";
        // The content type carries a parameter behind a semicolon, which must arrive in one piece
        // with the type.
        request.form.push_back({"file", bytes, "speech.wav", "audio/wav; codecs=1"});
        // An empty field with neither file name nor type must still be sent as a part of its own.
        request.form.push_back({"model", "", std::nullopt, std::nullopt});
        return request;
    };
    auto client = HttpClient::create();
    HttpRequest request = form();
    request.url = server.url() + "/old";
    EXPECT_EQ(client->send_blocking(std::move(request)).body, "ok");
    // Covers both hops, /old and /upload, so the form is checked on the request that was
    // redirected as well as on the one that followed.
    for (const auto& sent : server.requests()) {
        const auto parts = test::form_parts(sent);
        // Fatal on purpose: the lines below index into the parts.
        ASSERT_EQ(parts.size(), 2u) << sent.path;
        EXPECT_EQ(parts[0].data, bytes);
        EXPECT_EQ(parts[0].file_name, "speech.wav");
        EXPECT_EQ(parts[0].content_type, "audio/wav; codecs=1");
        EXPECT_EQ(parts[1].name, "model");
        EXPECT_EQ(parts[1].data, "");
        // The boundary text itself is up to the client, so the comparison stops in front of it.
        EXPECT_TRUE(sent.header("content-type")->starts_with("multipart/form-data; boundary="));
    }
    // A 303 turns it into a GET without the form.
    request = form();
    request.url = server.url() + "/gone";
    client->send_blocking(std::move(request));
    EXPECT_EQ(server.last_request().method, "GET");
    EXPECT_EQ(server.last_request().body, "");
}

// Two sides of a reader that does not keep up: one that comes late must still get the whole body,
// and one that goes away must not leave the client stuck.
TEST(HttpClient, SlowReadersGetLargeBodiesWholeAndDroppedBodiesFreeTheClient) {
    FakeHttpServer server;
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 80; ++i) {
        // Makes 80 pieces of 65,536 bytes, 5,242,880 in all. The letter moves on with each piece
        // and starts again at 'a' with piece 26, so a lost or swapped neighbour changes the text.
        std::string piece(64 * 1024, static_cast<char>('a' + i % 26));
        // Has to come before the move below, which leaves the piece without its content.
        expected += piece;
        pieces.push_back(std::move(piece));
    }
    server.on("GET", "/big", FakeReply::pieces(pieces, "application/octet-stream"));
    server.on("GET", "/small", FakeReply::text(200, "ok"));
    auto client = HttpClient::create();

    std::string got = run_async([&]() -> asio::awaitable<std::string> {
        HttpRequest req{.method = "GET", .url = server.url() + "/big"};
        HttpResponse resp = co_await client->send(std::move(req));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(200));  // let the worker fill its buffer and pause
        co_await timer.async_wait(asio::use_awaitable);
        co_return co_await read_all(*resp.body);
    }());
    EXPECT_EQ(got.size(), expected.size());
    // Compared as a plain truth value, so a mismatch does not print two texts of 5 MiB.
    EXPECT_TRUE(got == expected);

    // Abandon a body half read, then use the client again.
    run_async([&]() -> asio::awaitable<void> {
        HttpRequest req{.method = "GET", .url = server.url() + "/big"};
        HttpResponse resp = co_await client->send(std::move(req));
        // One chunk is taken and the response is then destroyed with the coroutine, most of the
        // body unread.
        co_await resp.body->next_chunk();
    }());
    EXPECT_EQ(client->send_blocking(HttpRequest{.method = "GET", .url = server.url() + "/small"}).body, "ok");
}

TEST(HttpClient, AWaitingReadCanBeCancelled) {
    FakeHttpServer server;
    server.on("GET", "/stall", FakeReply::pieces({"first"}).stall());
    server.on("GET", "/small", FakeReply::text(200, "ok"));
    auto client = HttpClient::create();
    std::string outcome = run_async([&]() -> asio::awaitable<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        HttpRequest req{.method = "GET", .url = server.url() + "/stall"};
        HttpResponse resp = co_await client->send(std::move(req));
        // Takes the one piece the server sends, so that the next read has nothing to return and
        // really waits.
        co_await resp.body->next_chunk();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(100));
        // The stalled read loses the race and is cancelled rather than left hanging.
        auto winner = co_await (resp.body->next_chunk() || timer.async_wait(asio::use_awaitable));
        // The index follows the order of the operands: 0 is the read, 1 the timer.
        co_return winner.index() == 1 ? "timer" : "read";
    }());
    EXPECT_EQ(outcome, "timer");
    // A cancelled read must not block later requests on the same client.
    EXPECT_EQ(client->send_blocking(HttpRequest{.method = "GET", .url = server.url() + "/small"}).body, "ok");
}

// Runs every piece of work at once on the calling thread, so that a coroutine waiting for the
// client resumes on the client's own worker thread.
struct InlineExecutor {
    // Not owned; the context has to outlive the executor and the work that runs through it.
    asio::execution_context* context;
    template <typename F>
    void execute(F&& f) const {
        // The work runs inside this call, on the caller's stack, and is finished or suspended when
        // execute returns.
        std::forward<F>(f)();
    }
    // Asio asks an executor for its context to find the services and the lifetime its operations
    // belong to.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
    // Asio asks for this property when it wants to post work. The executor answers with itself, so
    // posted work runs in place as well, on the thread that posts it.
    InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.context == b.context; }
};

TEST(HttpClient, MayBeLetGoOnItsOwnWorkerThread) {
    FakeHttpServer server;
    server.on("GET", "/x", FakeReply::pieces({"a", "b"}).with_delay(std::chrono::milliseconds(20)));
    // A bare context with no run loop and no thread of its own, so the coroutine advances just
    // where somebody resumes it.
    asio::execution_context context;
    std::promise<int> done;
    auto status = done.get_future();
    // The coroutine starts on the test's thread and runs there until it has to wait for the
    // client. The lambda is handed over uncalled, so co_spawn keeps it, and with it the captured
    // client and url, for as long as the coroutine runs. It is mutable because the client is reset
    // from inside.
    asio::co_spawn(
        InlineExecutor{&context},
        [client = HttpClient::create(), url = server.url() + "/x", &done]() mutable -> asio::awaitable<void> {
            HttpRequest req{.method = "GET", .url = url};
            HttpResponse resp = co_await client->send(std::move(req));
            // The last holders of the client let go here, on its worker thread, with the body
            // still coming: it must neither join its own thread nor stop the process.
            client.reset();
            resp.body.reset();
            // The status is a member of the response itself and stays readable after the body has
            // been let go. Setting it last tells the test that both releases came back.
            done.set_value(resp.status);
        },
        asio::detached);
    // A bounded wait, so a worker that blocks on itself shows up as a failed test and not as an
    // endless one.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(status.get(), 200);
}

// ---- the loopback transport -----------------------------------------------------------------------

struct Read {
    // Stays 0 when the request fails before an answer arrives.
    int status = 0;
    std::vector<std::string> chunks;
    std::string error;  // of the request or of the body
};

// Takes the client by value, so the coroutine holds a share of it for the whole transfer and a
// caller may pass a temporary. An Error becomes text next to the chunks read so far; other
// exceptions pass through.
asio::awaitable<Read> fetch(std::shared_ptr<HttpClient> client, HttpRequest request) {
    Read out;
    try {
        HttpResponse response = co_await client->send(std::move(request));
        out.status = response.status;
        while (auto chunk = co_await response.body->next_chunk()) out.chunks.push_back(*chunk);
        EXPECT_FALSE((co_await response.body->next_chunk()).has_value());
    } catch (const Error& e) {
        out.error = e.what();
    }
    co_return out;
}

TEST(LoopbackHttp, SendsTheRequestAndStreamsTheAnswerOnKeptConnections) {
    FakeHttpServer server;
    server.on("GET", "/s", FakeReply::pieces({"one ", "two ", "three"}).with_delay(std::chrono::milliseconds(30)));
    server.on("POST", "/echo", FakeReply::json(201, R"({"ok":true})"));
    auto client = HttpClient::create();
    run_async([&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {  // the second round goes over the kept connections
            HttpRequest get{.method = "GET", .url = server.url() + "/s"};  // named: see http_client.hpp on g++ 12
            Read streamed = co_await fetch(client, std::move(get));
            EXPECT_EQ(streamed.error, "");
            EXPECT_EQ(streamed.status, 200);
            EXPECT_EQ(joined(streamed.chunks), "one two three");
            EXPECT_GE(streamed.chunks.size(), 2u);  // streamed, though a loaded machine may join two pieces

            HttpRequest post{.method = "POST", .url = server.url() + "/echo", .headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"};
            Read posted = co_await fetch(client, std::move(post));
            EXPECT_EQ(posted.status, 201);
            EXPECT_EQ(joined(posted.chunks), R"({"ok":true})");
            auto got = server.last_request();
            EXPECT_EQ(got.body, R"({"a":1})");
            // Sent as "Content-Type" and looked up in lower case, so the lookup on the recorded
            // request does not depend on case either.
            EXPECT_EQ(got.header("content-type"), "application/json");
        }
    }());
}

TEST(LoopbackHttp, ReportsFailuresAndDoesNotReuseABrokenConnection) {
    auto client = HttpClient::create();
    std::string closed;
    {
        FakeHttpServer gone;
        closed = gone.url() + "/ok";
    }
    // The awaitable is made and finished within this one expression, so the temporary request
    // needs no name of its own.
    Read nobody = run_async(fetch(client, HttpRequest{.method = "GET", .url = closed}));
    EXPECT_TRUE(nobody.error.starts_with("request to " + closed + " failed: ")) << nobody.error;

    FakeHttpServer server;
    server.on("GET", "/cut", FakeReply::pieces({"part"}).cut());
    server.on("GET", "/ok", FakeReply::text(200, "fine"));
    const std::string url = server.url();
    run_async([&]() -> asio::awaitable<void> {
        HttpRequest to_cut{.method = "GET", .url = url + "/cut"};
        Read cut = co_await fetch(client, std::move(to_cut));
        EXPECT_EQ(joined(cut.chunks), "part");
        // That there is an error matters here; unlike for the refused connection above, its text
        // is not compared.
        EXPECT_FALSE(cut.error.empty());
        // The broken connection is not used again.
        HttpRequest to_ok{.method = "GET", .url = url + "/ok"};
        Read after = co_await fetch(client, std::move(to_ok));
        EXPECT_EQ(after.error, "");
        EXPECT_EQ(joined(after.chunks), "fine");
    }());
}

// A proxy from the environment carries requests to other computers; requests to this computer's
// loopback address never go through it.
TEST(LoopbackHttp, GoesStraightToTheServiceWhateverTheProxy) {
    FakeHttpServer proxy;
    // A plain HTTP request sent through a proxy names the full URL in its first line, so the fake
    // proxy registers its reply under that and not under a path.
    proxy.on("GET", "http://service.example/x", FakeReply::text(200, "via the proxy"));
    FakeHttpServer local;
    local.on("GET", "/y", FakeReply::text(200, "straight"));
    test::ScopedEnv http_proxy("http_proxy", proxy.url());
    // Both spellings are taken out of the way, as an exemption for local hosts set on the machine
    // would make the direct route prove nothing.
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    auto client = HttpClient::create();
    run_async([&]() -> asio::awaitable<void> {
        HttpRequest outside{.method = "GET", .url = "http://service.example/x"};
        Read proxied = co_await fetch(client, std::move(outside));
        EXPECT_EQ(joined(proxied.chunks), "via the proxy") << proxied.error;
        // The number and the name are both tried, because the rule must hold for either way of
        // writing the loopback address.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            HttpRequest inside{.method = "GET", .url = "http://" + host + ":" + std::to_string(local.port()) + "/y"};
            Read straight = co_await fetch(client, std::move(inside));
            EXPECT_EQ(joined(straight.chunks), "straight") << host << ": " << straight.error;
        }
    }());
    // Just the outside request may have passed here. Had the two local ones gone through the proxy
    // as well, the count would be 3.
    EXPECT_EQ(proxy.requests().size(), 1u);
}


// ---- transfers on the sending coroutine's thread ----------------------------------------------------

// A context that carries out its coroutines' requests to this computer on its own thread.
struct DrivingLoop : test::IoLoop {
    // Done in the constructor, so the context is set up before a coroutine can be started on it.
    DrivingLoop() { run_http_transfers_on(io()); }
};

// Sleeps without suspending. The await runs it directly and does not go back to the context in
// between, so nothing else on that thread gets a turn meanwhile.
asio::awaitable<void> hold_thread(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);  // on purpose: the context's one thread is kept busy
    co_return;
}

// Goes through the behaviour tested above once more, now on a context that drives its own
// transfers, and first shows which thread carries which request. The steps share one client and
// one loop, so what an earlier step leaves behind, such as a dropped body, must not disturb the
// later ones.
TEST(ThreadTransfers, RequestsRunOnTheSendersThreadWithEverythingTheWorkerDoes) {
    // The second server is a separate origin for the redirect.
    FakeHttpServer server, other;
    server.on("GET", "/s", FakeReply::pieces({"one ", "two ", "three"}).with_delay(std::chrono::milliseconds(30)));
    server.on("POST", "/echo", FakeReply::json(201, R"({"ok":true})"));
    server.on("GET", "/cut", FakeReply::pieces({"part"}).cut());
    server.on("GET", "/stall", FakeReply::pieces({"first"}).stall());
    FakeReply away = FakeReply::text(302, "");
    away.headers.push_back({"Location", other.url() + "/landing"});
    server.on("GET", "/away", away);
    other.on("GET", "/landing", FakeReply::text(200, "there"));
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        // Gives 40 pieces of 65,536 bytes, 2,621,440 in all, with the letter changing from piece
        // to piece.
        pieces.emplace_back(64 * 1024, static_cast<char>('a' + i % 26));
        expected += pieces.back();
    }
    server.on("GET", "/big", FakeReply::pieces(pieces, "application/octet-stream"));
    auto client = HttpClient::create();
    DrivingLoop loop;

    // While the thread is held, a request sent from it has not left: nothing else carries it. A
    // request whose body takes more than one write is carried by the worker all the same.
    {
        auto sent = asio::co_spawn(loop.io(), fetch(client, HttpRequest{.method = "GET", .url = server.url() + "/s"}),
                                   asio::use_future);
        // The body is 204,800 bytes, large enough to need more than one write.
        HttpRequest long_post{.method = "POST", .url = server.url() + "/echo", .body = std::string(200 * 1024, 'b')};
        auto posted = asio::co_spawn(loop.io(), fetch(client, std::move(long_post)), asio::use_future);
        std::promise<std::vector<std::string>> seen;
        // Keeps the context's thread busy while it watches the server, and notes which methods
        // arrived before it gives the thread back. It captures by reference, so the block waits
        // for its result before the promise goes out of scope.
        asio::co_spawn(
            loop.io(),
            [&]() -> asio::awaitable<void> {
                // Waits for the first request to arrive, at most 500 times 10 ms, or 5 s, so a
                // request that never comes cannot hold the test for good.
                for (int i = 0; i < 500 && server.requests().empty(); ++i)
                    co_await hold_thread(std::chrono::milliseconds(10));
                // Another 100 ms for the GET to turn up too, in case something other than the held
                // thread were carrying it.
                co_await hold_thread(std::chrono::milliseconds(100));
                std::vector<std::string> methods;
                for (const auto& r : server.requests()) methods.push_back(r.method);
                seen.set_value(methods);
            },
            asio::detached);
        // A wait of zero seconds only asks whether the result is there. In between, the loop gets
        // 20 ms at a time to move the transfers on.
        while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
               posted.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            loop.settle(std::chrono::milliseconds(20));
        // Exactly one entry: the long POST got out through the worker, while the GET had to wait
        // for the thread.
        EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{"POST"});
        Read got = sent.get();
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(joined(got.chunks), "one two three");
        EXPECT_EQ(posted.get().status, 201);
    }

    loop.run([&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {  // the second round goes over the kept connections
            HttpRequest get{.method = "GET", .url = server.url() + "/s"};
            Read streamed = co_await fetch(client, std::move(get));
            EXPECT_EQ(joined(streamed.chunks), "one two three") << streamed.error;
            EXPECT_GE(streamed.chunks.size(), 2u);
            HttpRequest post{.method = "POST", .url = server.url() + "/echo", .headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"};
            Read posted = co_await fetch(client, std::move(post));
            EXPECT_EQ(posted.status, 201);
            EXPECT_EQ(server.last_request().body, R"({"a":1})");
        }

        // A reader that falls behind pauses the transfer, and gets the body whole when it catches up.
        HttpRequest big{.method = "GET", .url = server.url() + "/big"};
        HttpResponse slow = co_await client->send(std::move(big));
        // First the thread is held, so the transfer cannot move at all. The timer after it frees
        // the thread while still nobody reads, which lets data pile up until the transfer pauses.
        co_await hold_thread(std::chrono::milliseconds(100));
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        const std::string whole = co_await read_all(*slow.body);
        EXPECT_EQ(whole.size(), expected.size());
        EXPECT_TRUE(whole == expected);
        // A body let go half read ends its transfer; the client goes on.
        HttpRequest again{.method = "GET", .url = server.url() + "/big"};
        HttpResponse dropped = co_await client->send(std::move(again));
        co_await dropped.body->next_chunk();
        // Released while the coroutine goes on, so the transfer has to end by itself and not
        // together with the coroutine or the loop.
        dropped.body.reset();

        HttpRequest redirected{.method = "GET", .url = server.url() + "/away", .headers = {{"x-api-key", "s3cret", true}}};
        Read landed = co_await fetch(client, std::move(redirected));
        EXPECT_EQ(joined(landed.chunks), "there") << landed.error;
        // The marked header must be dropped on the way to another origin here too.
        EXPECT_FALSE(other.last_request().header("x-api-key").has_value());

        HttpRequest to_cut{.method = "GET", .url = server.url() + "/cut"};
        Read cut = co_await fetch(client, std::move(to_cut));
        EXPECT_EQ(joined(cut.chunks), "part");
        EXPECT_FALSE(cut.error.empty());

        // A waiting read is cancelled by its caller.
        using namespace boost::asio::experimental::awaitable_operators;
        HttpRequest stall{.method = "GET", .url = server.url() + "/stall"};
        HttpResponse stalled = co_await client->send(std::move(stall));
        // Uses up the one piece there is, so the read in the race below has to wait.
        co_await stalled.body->next_chunk();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        auto winner = co_await (stalled.body->next_chunk() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(winner.index(), 1u);
    }());

    // The client's time limit holds, and a service that is gone is reported.
    HttpClientOptions hasty;
    // The reply under /stall sends a piece and then nothing, so this limit is what ends the
    // request.
    hasty.total_timeout = std::chrono::milliseconds(300);
    std::string closed;
    {
        FakeHttpServer gone;
        closed = gone.url() + "/x";
    }
    // The new client is a temporary, kept alive by the parameter of fetch until the read is over.
    Read timed = loop.run(fetch(HttpClient::create(hasty), HttpRequest{.method = "GET", .url = server.url() + "/stall"}));
    EXPECT_NE(timed.error.find("imed out"), std::string::npos) << timed.error;
    Read nobody = loop.run(fetch(client, HttpRequest{.method = "GET", .url = closed}));
    EXPECT_TRUE(nobody.error.starts_with("request to " + closed + " failed: ")) << nobody.error;
}

// A context shut down with requests under way ends them and their connections, its waiters let go.
TEST(ThreadTransfers, AContextShutDownMidRequestEndsItsTransfers) {
    FakeHttpServer server;
    server.on("GET", "/hang", FakeReply::hang());
    server.on("GET", "/stall", FakeReply::pieces({"first"}).stall());
    // Made outside the inner block, so it outlives the loop and can be tried again afterwards.
    auto client = HttpClient::create();
    {
        DrivingLoop loop;
        // One request waits for its head and the other for more of its body, so the shutdown meets
        // both kinds of waiter. They are detached, as neither is going to deliver a result here.
        asio::co_spawn(loop.io(), fetch(client, HttpRequest{.method = "GET", .url = server.url() + "/hang"}), asio::detached);
        asio::co_spawn(loop.io(), fetch(client, HttpRequest{.method = "GET", .url = server.url() + "/stall"}), asio::detached);
        while (server.requests().size() < 2) loop.settle(std::chrono::milliseconds(20));
        // The server has seen both requests by now; the extra 50 ms let the first piece come in,
        // so that the second coroutine is back waiting in a read.
        loop.settle(std::chrono::milliseconds(50));
        // Has to come before the end of the block, while the context still exists.
        abandon_http_waits(loop.io());
    }
    // The client itself is unharmed and sends from anywhere.
    server.on("GET", "/ok", FakeReply::text(200, "fine"));
    // Sent without a loop, after the old context is gone, so it must not depend on anything that
    // belonged to it.
    EXPECT_EQ(client->send_blocking(HttpRequest{.method = "GET", .url = server.url() + "/ok"}).body, "fine");
}

}  // namespace
}  // namespace corvane

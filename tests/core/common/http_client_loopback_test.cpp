/*
 * Tests send_loopback against a fake server in the same process. A helper coroutine sends a
 * request, reads the body to its end and folds status, pieces and error text into one plain
 * struct, which the tests then compare. They cover streaming, a second round of requests, a
 * service that is gone, an answer cut short and addresses the function turns down.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/common/http_client_loopback.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::FakeHttpServer;
using test::FakeReply;
using test::run_async;

struct Read {
    int status = 0;
    std::vector<std::string> chunks;
    std::string error;  // of the request or of the body
};

// Turns an Error into text instead of letting it escape, so chunks and status received before a
// failure stay available to the caller. Exceptions of other types still pass through.
asio::awaitable<Read> fetch(HttpRequest request) {
    Read out;
    try {
        HttpResponse response = co_await send_loopback(std::move(request));
        out.status = response.status;
        while (auto chunk = co_await response.body->next_chunk()) out.chunks.push_back(*chunk);
        // Asking again after the end must give an empty result once more, not wait or throw.
        EXPECT_FALSE((co_await response.body->next_chunk()).has_value());
    } catch (const Error& e) {
        out.error = e.what();
    }
    co_return out;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
}

TEST(LoopbackHttp, SendsTheRequestAndStreamsTheAnswerOnKeptConnections) {
    FakeHttpServer server;
    server.on("GET", "/s", FakeReply::pieces({"one ", "two ", "three"}).with_delay(std::chrono::milliseconds(30)));
    server.on("POST", "/echo", FakeReply::json(201, R"({"ok":true})"));
    run_async([&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {  // the second round goes over the kept connections
            HttpRequest get{"GET", server.url() + "/s", {}, ""};  // named: see http_client.hpp on g++ 12
            Read streamed = co_await fetch(std::move(get));
            EXPECT_EQ(streamed.error, "");
            EXPECT_EQ(streamed.status, 200);
            EXPECT_EQ(streamed.chunks, (std::vector<std::string>{"one ", "two ", "three"}));

            HttpRequest post{"POST", server.url() + "/echo", {{"Content-Type", "application/json"}}, R"({"a":1})"};
            Read posted = co_await fetch(std::move(post));
            EXPECT_EQ(posted.status, 201);
            EXPECT_EQ(joined(posted.chunks), R"({"ok":true})");
            auto got = server.last_request();
            EXPECT_EQ(got.body, R"({"a":1})");
            EXPECT_EQ(got.header("content-type"), "application/json");
        }
    }());
}

TEST(LoopbackHttp, ReportsFailuresAndRefusesOtherAddresses) {
    std::string closed;
    {
        // The address is taken while the server lives; at the end of the block it is destroyed,
        // which leaves a port where nobody answers.
        FakeHttpServer gone;
        closed = gone.url() + "/ok";
    }
    Read nobody = run_async(fetch(HttpRequest{"GET", closed, {}, ""}));
    EXPECT_TRUE(nobody.error.starts_with("request to " + closed + " failed: ")) << nobody.error;

    FakeHttpServer server;
    server.on("GET", "/cut", FakeReply::pieces({"part"}).cut());
    server.on("GET", "/ok", FakeReply::text(200, "fine"));
    const std::string url = server.url();
    run_async([&]() -> asio::awaitable<void> {
        HttpRequest to_cut{"GET", url + "/cut", {}, ""};
        Read cut = co_await fetch(std::move(to_cut));
        // The piece sent before the break must reach the reader, with the error coming after it.
        EXPECT_EQ(joined(cut.chunks), "part");
        EXPECT_TRUE(cut.error.starts_with("request to " + url + "/cut failed: ")) << cut.error;
        // The broken connection is not used again.
        HttpRequest to_ok{"GET", url + "/ok", {}, ""};
        Read after = co_await fetch(std::move(to_ok));
        EXPECT_EQ(after.error, "");
        EXPECT_EQ(joined(after.chunks), "fine");

        // Each address misses in one way: a host name instead of the number, https, port 0, and a
        // port with a letter behind it. The error must repeat the address as given.
        for (std::string other : {"http://localhost:1/x", "https://127.0.0.1:1/x", "http://127.0.0.1:0/x",
                                  "http://127.0.0.1:1x"}) {
            HttpRequest elsewhere{"GET", other, {}, ""};
            Read refused = co_await fetch(std::move(elsewhere));
            EXPECT_EQ(refused.error, "not a loopback address: " + other);
        }
    }());
}

}  // namespace
}  // namespace corvane

/*
 * Checks how HTTP answers are built and how a streamed body travels from its producer to its
 * reader. The builders for errors, event frames and relayed replies are plain calls compared with
 * exact text. StreamBody is driven by coroutines on an io_context run by one thread, so the order
 * of writes and reads is repeatable. ScriptedBody then plays an outside source, first through
 * StreamBody::pulling alone, later behind a running HttpServer read by a test client. The last
 * test covers state that is swapped while a holder still uses the old one.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "server/api/answers.hpp"
#include "server/api/http_core.hpp"
#include "server/api/state_handle.hpp"
#include "server/api/stream_body.hpp"
#include "support/http_test_client.hpp"

namespace corvane::http {
namespace {

TEST(Answers, FailureAnswersCarryOnlyTheErrorText) {
    auto r = bad_request("no such session");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"no such session"})");

    // The byte FF never occurs in UTF-8, so it comes out as EF BF BD, the replacement character,
    // and the body stays valid JSON.
    EXPECT_EQ(error_response(401, "bad \xff byte").body, "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Answers, FramesStreamedText) {
    EXPECT_EQ(sse_frame("{\"a\":1}"), "data: {\"a\":1}\n\n");
    // nlohmann::json sorts object members, so "text" precedes "type" here. The newline must leave
    // as the two characters \n, because a raw one would end the data line of the event.
    EXPECT_EQ(sse_json_frame(nlohmann::json{{"type", "text"}, {"text", "a\nb"}}),
              "data: {\"text\":\"a\\nb\",\"type\":\"text\"}\n\n");
    // A strict dump() throws on text that is not UTF-8; the frame is expected to come back with
    // empty data instead of an exception.
    EXPECT_EQ(sse_json_frame(nlohmann::json("\xff")), "data: \n\n");
    EXPECT_EQ(sse_error_frame("connection reset"), "data: {\"error\": \"connection reset\" }\n\n");
    EXPECT_EQ(sse_error_frame("say \"hi\"\n"), "data: {\"error\": \"say \\\"hi\\\"\\n\" }\n\n");

    // Three line breaks but two frames: the blank line between the objects makes none.
    EXPECT_EQ(sse_line_frames("{\"status\":\"a\"}\n\n{\"status\":\"b\"}\n"),
              "data: {\"status\":\"a\"}\n\ndata: {\"status\":\"b\"}\n\n");
    EXPECT_EQ(sse_line_frames("\n  \n\t\n"), "");
    // Blanks decide whether a line counts, but are not trimmed from one that does: the two leading
    // spaces follow the one after "data:", giving three.
    EXPECT_EQ(sse_line_frames("  kept as is  "), "data:   kept as is  \n\n");
    EXPECT_EQ(sse_line_frames("x\xff"), "data: x\xEF\xBF\xBD\n\n");

    auto r = sse_response(StreamBody::create());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
}

TEST(Answers, ForwardsRelayedReplies) {
    auto body = StreamBody::create();
    auto r = forward_reply({201, {{"content-type", "text/plain"}, {"x-a", "1"}, {"x-a", "2"}}, body});
    EXPECT_EQ(r.status, 201);
    // One content-type, both x-a fields and the added x-content-type-options make four, so
    // repeated names are not merged.
    EXPECT_EQ(r.headers.fields().size(), 4u);
    EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r.headers.has("content-security-policy"));
    EXPECT_EQ(r.stream, body);

    // Markup, in any of several content types, or no type at all to guess from, is sandboxed.
    for (const std::vector<std::pair<std::string, std::string>>& headers :
         {std::vector<std::pair<std::string, std::string>>{{"Content-Type", " Text/HTML "}},
          {{"content-type", "text/plain"}, {"content-type", "image/svg+xml"}},
          {}}) {
        // The type is matched without regard to case or surrounding blanks, and one markup type
        // among several is enough. The printed header count (1, 2 or 0) tells which case failed.
        auto guarded = forward_reply({200, headers, nullptr});
        EXPECT_EQ(guarded.headers.get("content-security-policy"), "sandbox") << headers.size();
        EXPECT_EQ(guarded.headers.get("x-content-type-options"), "nosniff");
    }

    // A status out of range falls back to 200 instead of failing the reply; 999 is the highest one
    // kept.
    EXPECT_EQ(forward_reply({0, {}, nullptr}).status, 200);
    EXPECT_EQ(forward_reply({1000, {}, nullptr}).status, 200);
    EXPECT_EQ(forward_reply({999, {}, nullptr}).status, 999);

    // A raw line break would end the header line early, so the whole reply is replaced by an empty
    // 502, not just stripped of that field. Its stream is marked abandoned, as nobody will read
    // it.
    auto bad_body = StreamBody::create();
    auto bad = forward_reply({200, {{"x-a", "line\nbreak"}}, bad_body});
    EXPECT_EQ(bad.status, 502);
    EXPECT_TRUE(bad.headers.empty());
    EXPECT_TRUE(bad.body.empty());
    EXPECT_FALSE(bad.stream);
    EXPECT_TRUE(bad_body->abandoned());
    EXPECT_EQ(forward_reply({200, {{"bad name", "v"}}, nullptr}).status, 502);
}

TEST(Answers, PicksVisibleRequestHeaders) {
    Headers h;
    h.add("Content-Type", "application/json");
    h.add("X-Odd", "caf\xc3\xa9");
    h.add("Accept", "a\tb");
    // Results follow the order and spelling of the names asked for, not those stored. Of four
    // names two come back: x-odd holds bytes outside ASCII and "missing" was never added, while
    // the tab in accept is allowed.
    auto picked = pick_headers(h, {"content-type", "x-odd", "accept", "missing"});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));
    EXPECT_EQ(picked[1], (std::pair<std::string, std::string>{"accept", "a\tb"}));
}

TEST(Answers, StreamProducerWaitsForASlowReader) {
    boost::asio::io_context io;
    // Each chunk has 10 characters, more than the bound of 8, so one chunk alone fills the body
    // and holds its sender back. With a roomier bound "send 1" could be logged before "got a".
    auto body = StreamBody::create(8);
    std::vector<std::string> log;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The writer lives in the coroutine's frame and goes away when the loop is over. That
            // is what lets next() return nothing and the reader log "end".
            StreamWriter writer(body);
            for (int i = 0; i < 3; ++i) {
                log.push_back("send " + std::to_string(i));
                co_await writer.send(std::string(10, char('a' + i)));
            }
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto chunk = co_await body->next()) log.push_back("got " + chunk->substr(0, 1));
            log.push_back("end");
        },
        boost::asio::detached);
    // Both coroutines refer to locals of this test, so they have to finish inside this call.
    io.run();
    // Each send waits until its chunk was taken; the writer's end finishes the stream.
    EXPECT_EQ(log, (std::vector<std::string>{"send 0", "got a", "send 1", "got b", "send 2", "got c", "end"}));
}

TEST(Answers, StreamReaderTakesQueuedChunksInOnePiece) {
    boost::asio::io_context io;
    auto body = StreamBody::create();
    const std::size_t limit = StreamBody::kJoinLimit;
    std::vector<std::string> pieces;
    std::string burst;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // A lone chunk comes at once, on its own.
            body->write("data: first\n\n");
            pieces.push_back(*co_await body->next());
            // A burst comes joined, whole chunks only, in order, up to the limit.
            for (int i = 0; i < 50; ++i) {
                std::string event = "data: " + std::to_string(i) + "\n\n";
                burst += event;
                // Nothing suspends between these writes, so the 50 events are all queued before
                // next() looks. They add up to 490 bytes (10 of 9 and 40 of 10), which must fit
                // within kJoinLimit for them to arrive as one piece.
                body->write(event);
            }
            pieces.push_back(*co_await body->next());
            for (std::size_t size : {limit - 100, std::size_t{100}, std::size_t{1}, 2 * limit})
                body->write(std::string(size, 'x'));
            // Finishing does not discard what is queued: the three remaining pieces are still
            // delivered before next() returns nothing.
            body->finish();
            while (auto piece = co_await body->next()) pieces.push_back(*piece);
        },
        boost::asio::detached);
    io.run();
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], "data: first\n\n");
    EXPECT_EQ(pieces[1], burst);
    EXPECT_EQ(pieces[2].size(), limit);  // (limit - 100) + 100; the next chunk would pass the limit
    EXPECT_EQ(pieces[3].size(), 1u);      // not joined to the big chunk after it
    EXPECT_EQ(pieces[4].size(), 2 * limit);  // a chunk over the limit comes whole
}

// Gives its pieces, then fails, like a transfer cut short (or, when it does not fail, ends); tells
// when it is dropped.
struct ScriptedBody final : ByteStream {
    std::vector<std::string> pieces;
    // May be null when nobody watches; otherwise the flag has to outlive this body, since the
    // destructor writes to it.
    bool* dropped;
    bool fails = true;
    ScriptedBody(std::vector<std::string> p, bool* d) : pieces(std::move(p)), dropped(d) {}
    ~ScriptedBody() override {
        if (dropped) *dropped = true;
    }
    boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
        if (pieces.empty() && !fails) co_return std::nullopt;
        if (pieces.empty()) throw Error("connection reset");
        // The text is moved out before erase() destroys the element that held it.
        std::string piece = std::move(pieces.front());
        pieces.erase(pieces.begin());
        co_return piece;
    }
};

TEST(Answers, PullingStreamReadsItsSourceAndEndsAtAFailure) {
    boost::asio::io_context io;
    bool dropped = false;
    auto body = StreamBody::pulling(std::make_unique<ScriptedBody>(std::vector<std::string>{"a", "b"}, &dropped));
    std::vector<std::string> got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto piece = co_await body->next()) got.push_back(*piece);
            // The source's exception does not reach the reader: it sees an ordinary end, and
            // asking again after that end gives nothing once more.
            EXPECT_FALSE((co_await body->next()).has_value());
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    // Failing does not release the source. It belongs to the StreamBody and goes when the last
    // pointer to that is reset.
    EXPECT_FALSE(dropped);
    body.reset();
    EXPECT_TRUE(dropped);
}

// A streamed answer from an outside body, read by the answer itself or copied by a task.
Answer streamed_answer(bool pulled, bool fails) {
    auto source = std::make_unique<ScriptedBody>(std::vector<std::string>{"data: a\n\n", "data: b\n\n"}, nullptr);
    // Has to be set before the source is moved into the stream below.
    source->fails = fails;
    // The copying variant runs as a task of its own and needs an executor to run on; the pulling
    // one reads when it is asked.
    auto executor = co_await boost::asio::this_coro::executor;
    co_return sse_response(pulled ? StreamBody::pulling(std::move(source)) : stream_from(std::move(source), executor));
}

// On the wire, an outside body that fails part-way is sent as far as it came, then the connection
// closes without the last chunk, so the caller can tell it from a body that ended.
TEST(Answers, AStreamCutShortEndsWithoutItsLastChunk) {
    struct Case {
        const char* what;
        bool pulled, fails;
    };
    const Case cases[] = {
        {"pulled, ends", true, false},
        {"pulled, fails", true, true},
        {"copied, ends", false, false},
        {"copied, fails", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler keeps its own copy of the case and builds a fresh source per call, which is
        // why a second request on the connection gets the full body again.
        HttpServer server([c](Request&) { return streamed_answer(c.pulled, c.fails); });
        test::HttpTestClient client(server.port());
        client.send_request("GET", "/");
        const test::HttpReply head = client.read_head();
        EXPECT_EQ(head.status, 200);
        ASSERT_TRUE(head.chunked);
        std::string body;
        // Turns true only if read_chunk() reported the last chunk; an exception jumps past the
        // assignment.
        bool ended = false;
        try {
            while (auto chunk = client.read_chunk()) body += *chunk;
            ended = true;
        } catch (const std::runtime_error&) {
            // The connection closed in the middle of the body.
        }
        // Holds for failing cases too, because ScriptedBody throws only after handing out both
        // pieces.
        EXPECT_EQ(body, "data: a\n\ndata: b\n\n");
        EXPECT_EQ(ended, !c.fails);
        if (!ended) {
            EXPECT_TRUE(client.closed_by_server());
        } else {
            // The connection is kept for the next request.
            EXPECT_EQ(client.request("GET", "/").body, "data: a\n\ndata: b\n\n");
        }
    }
}

TEST(EngineHandle, RequestsKeepTheStateTheyStartedWith) {
    StateHandle<std::string> handle(std::make_shared<std::string>("guest"));
    // Copies of a handle share one slot: the replacement made through `handle` is seen through
    // `clone`, while `before` keeps the old string alive by its own pointer.
    auto clone = handle;
    auto before = current_engine_state(clone);
    replace_engine_state(handle, std::make_shared<std::string>("account-a"));
    EXPECT_EQ(*before, "guest");
    EXPECT_EQ(*current_engine_state(clone), "account-a");
}

}  // namespace
}  // namespace corvane::http

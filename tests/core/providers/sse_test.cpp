/*
 * Feeds byte streams held in memory to the two framers, server-sent events and JSON lines, and
 * compares the items they cut. An item carries its text and a flag for read errors. The last test
 * puts a reader on top that turns framed items into chat events, which is the path a streamed
 * answer takes.
 */
#include <gtest/gtest.h>

#include "core/providers/async_test_util.hpp"
#include "core/providers/sse.hpp"
#include "support/endless_body.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::run_async;

// The coroutine refers to the stream by reference. That holds because run_async returns the
// finished list, so the stream and the lambda outlive the coroutine.
std::vector<FramedItem> frame(std::unique_ptr<FramedStream> stream) {
    return run_async([&]() -> asio::awaitable<std::vector<FramedItem>> {
        std::vector<FramedItem> out;
        while (auto item = co_await stream->next()) out.push_back(*item);
        co_return out;
    }());
}

// The error, if given, comes after the last chunk has been handed out.
std::vector<FramedItem> sse(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt) {
    return frame(sse_events(memory_byte_stream(std::move(chunks), std::move(error))));
}

FramedItem data(std::string text) {
    return FramedItem{std::move(text), false};
}

// Chunk borders may fall anywhere, even inside a field name or a character. One space after the
// colon is dropped and a second one stays. An event without a data line gives no item, but an
// empty data line gives an empty one. The body's end closes an event that has no blank line after
// it, and a byte that is not UTF-8 becomes the replacement character.
TEST(SseEvents, CutsEventsAsTheServiceSendsThem) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<FramedItem> items;
    };
    const std::vector<Case> cases = {
        {{"data: a\n\ndata: b\n\n"}, {data("a"), data("b")}},
        {{"data: a\ndata: b\n\n"}, {data("a\nb")}},
        {{"da", "ta: x\n", "\n"}, {data("x")}},
        {{"data: a\r\n\r\n"}, {data("a")}},
        {{"data: a\r\ndata: b\r\n\r\n"}, {data("a\nb")}},
        // The first "\n\n" wins over an earlier "\r\n\r\n".
        {{"data: a\r\n\r\ndata: b\n\n"}, {data("a\nb")}},
        {{"event: ping\n\n: keep-alive\n\nid: 7\nretry: 10\n\n"}, {}},
        {{"data:\n\n"}, {data("")}},
        {{"data:x\n\ndata:  y\n\n"}, {data("x"), data(" y")}},
        {{"data: [DONE]"}, {data("[DONE]")}},
        {{"event: message\ndata: {\"a\":1}\nid: 3\n\n"}, {data("{\"a\":1}")}},
        {{"data: caf\xC3", "\xA9 \xFF\n\n"}, {data("caf\xC3\xA9 \xEF\xBF\xBD")}},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The bars show where the chunks were split when a case fails.
        for (const auto& ch : c.chunks) shown += ch + "|";
        EXPECT_EQ(sse(c.chunks), c.items) << shown;
    }
}

// The error item does not have to be the last one: an unfinished event follows it, so a consumer
// that stops at the error loses that text.
TEST(SseEvents, ABrokenBodyGivesOneErrorThenWhatWasReceived) {
    // Broken between two events.
    EXPECT_EQ(sse({"data: a\n\n"}, "connection reset"),
              (std::vector<FramedItem>{data("a"), FramedItem{"stream error: connection reset", true}}));
    // Broken in the middle of an event that already holds a data line.
    EXPECT_EQ(sse({"data: a\n\ndata: par"}, "connection reset"),
              (std::vector<FramedItem>{data("a"), FramedItem{"stream error: connection reset", true}, data("par")}));
}

TEST(SseEvents, AnItemThatNeverEndsEndsTheStreamWithAnError) {
    // Finished items come out before the error. Unlike after a broken body, the oversized rest is
    // not handed out, so the error is the last item.
    const std::vector<FramedItem> expected{data("a"), FramedItem{"stream error: one item of the stream is over 64 MiB", true}};
    EXPECT_EQ(frame(sse_events(std::make_unique<test::EndlessBody>("data: a\n\ndata: "))), expected);
    EXPECT_EQ(frame(json_lines(std::make_unique<test::EndlessBody>("a\n"))), expected);
}

TEST(JsonLines, GivesEachNonBlankLineTrimmed) {
    // The second object is split between two chunks and has spaces and a carriage return around
    // it. The last line has no line break and still counts.
    auto items = frame(json_lines(memory_byte_stream({"{\"a\":1}\n\n   \n {\"b\"", ":2} \r\n", "{\"c\":3}"})));
    EXPECT_EQ(items, (std::vector<FramedItem>{data("{\"a\":1}"), data("{\"b\":2}"), data("{\"c\":3}")}));

    items = frame(json_lines(memory_byte_stream({"{\"a\":1}\n{\"b\""}, "reset")));
    EXPECT_EQ(items, (std::vector<FramedItem>{data("{\"a\":1}"), FramedItem{"stream error: reset", true}, data("{\"b\"")}));
}

TEST(EventStream, HandsOutTheReadersEventsInOrder) {
    // The middle item makes no events, and the stream has to go on to the next one instead of
    // ending there. So "2", "0" and "1" give two, no and one events, then the error.
    auto framed = sse_events(memory_byte_stream({"data: 2\n\ndata: 0\n\ndata: 1\n\n"}, "gone"));
    // A reader that makes n text events from an item "n", and reports read errors.
    auto stream = event_stream(std::move(framed), [](const FramedItem& item) {
        std::vector<ChatEvent> out;
        // Has to come before the number is read: the text of an error item is no number, and
        // std::stoi would throw.
        if (item.read_error) {
            out.emplace_back(ErrorEvent{item.text});
            return out;
        }
        for (int i = 0; i < std::stoi(item.text); ++i) out.emplace_back(TextEvent{item.text + "." + std::to_string(i)});
        return out;
    });
    auto events = run_async(test::drain(std::move(stream)));
    EXPECT_EQ(events, (std::vector<ChatEvent>{TextEvent{"2.0"}, TextEvent{"2.1"}, TextEvent{"1.0"},
                                              ErrorEvent{"stream error: gone"}}));
}

}  // namespace
}  // namespace corvane

// The framing of streamed replies from model services: server-sent events and JSON lines cut out of
// a body that arrives in pieces. The first byte picks the framing and seeds where the body is cut
// into pieces; the rest is the body.
//
// Properties: the items do not depend on how the body was cut into pieces (unless it mixes "\n\n"
// and "\r\n\r\n" event ends); the stream over a body
// gives the same items as the cutter, then the read error when the body fails; every item is UTF-8.
#include "core/common/text.hpp"
#include "core/providers/sse.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

// The body cut into pieces of 1 to 16 bytes, the lengths drawn from the seed.
std::vector<std::string> pieces(std::string_view body, uint32_t seed) {
    std::vector<std::string> out;
    uint32_t x = seed | 1;
    while (!body.empty()) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const size_t n = std::min<size_t>(body.size(), 1 + x % 16);
        out.emplace_back(body.substr(0, n));
        body.remove_prefix(n);
    }
    return out;
}

// The complete items, and what the end of the body makes of the unfinished rest.
struct Cut {
    std::vector<std::string> items;
    std::optional<std::string> rest;
    bool operator==(const Cut&) const = default;
};

template <class Cutter>
Cut cut(const std::vector<std::string>& chunks) {
    Cutter cutter;
    Cut out;
    for (const auto& chunk : chunks) {
        cutter.append(chunk);
        while (auto item = cutter.next()) out.items.push_back(std::move(*item));
    }
    out.rest = cutter.finish();
    return out;
}

boost::asio::awaitable<std::vector<FramedItem>> drain(std::unique_ptr<FramedStream> stream) {
    std::vector<FramedItem> out;
    while (auto item = co_await stream->next()) out.push_back(std::move(*item));
    co_return out;
}

template <class Cutter>
void check(std::string_view body, uint32_t seed, bool fails,
           std::unique_ptr<FramedStream> (*framing)(std::unique_ptr<ByteStream>)) {
    const Cut whole = cut<Cutter>({std::string(body)});
    const auto chunks = pieces(body, seed);
    // An event ends at the first "\n\n" in the buffer, and only without one at a "\r\n\r\n", so a
    // body mixing both line ends is cut where its pieces happen to end; any other body is not.
    const bool mixed = body.find("\n\n") != std::string_view::npos && body.find("\r\n\r\n") != std::string_view::npos;
    const Cut in_pieces = cut<Cutter>(chunks);
    if (!mixed && in_pieces != whole) broken("the items depend on how the body arrived", body);
    for (const auto& item : in_pieces.items)
        if (utf8_lossy(item) != item) broken("an item is not UTF-8", item);
    if (in_pieces.rest && utf8_lossy(*in_pieces.rest) != *in_pieces.rest) broken("the last item is not UTF-8", body);

    // The stream: every complete item, then the read error when the body fails, then the rest.
    std::vector<FramedItem> expected;
    for (const auto& text : in_pieces.items) expected.push_back(FramedItem{text});
    if (fails) expected.push_back(FramedItem{"stream error: connection reset", true});
    if (in_pieces.rest) expected.push_back(FramedItem{*in_pieces.rest});
    std::optional<std::string> error;
    if (fails) error = "connection reset";
    if (run_async(drain(framing(memory_byte_stream(chunks, error)))) != expected)
        broken("the stream gives other items than the cutter", body);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view body) {
    const uint32_t seed = choice >> 2;
    const bool fails = choice & 2;
    if (choice & 1) check<LineCutter>(body, seed, fails, json_lines);
    else check<SseCutter>(body, seed, fails, sse_events);
}

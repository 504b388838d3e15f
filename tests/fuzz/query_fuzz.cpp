// Query strings: the form decoding, the free name-to-value map and the query records of the routes.
// The first byte picks the record; the rest is the query string (the part after "?").
//
// Properties: decoding never fails and gives valid UTF-8; the map holds each name's last value; a
// record reads or is refused with a plain-text Error of 400, nothing else; the value conversions
// agree with the standard library on what is a number in range; a chat list place that reads is
// written back as a text that reads as the same place.
#include <charconv>

#include "core/chat/chat_list.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane::fuzz {
namespace {

template <class R>
void record(std::string_view query) {
    try {
        read_query<R>(query);
    } catch (const Error& r) {
        if (r.status() != 400 || !r.plain_text() ||
            std::string_view(r.what()).rfind("Failed to deserialize query string: ", 0) != 0)
            broken("a query refusal of another kind", r.what());
    }
}

template <class I>
void number(std::string_view value, I (*convert)(std::string_view)) {
    std::optional<I> ours;
    try {
        ours = convert(value);
    } catch (const Error&) {
    }
    // The standard reader takes no "+"; one leading "+" is allowed here before the digits.
    std::string_view digits = value;
    if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
    I theirs{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), theirs);
    const bool whole = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    if (whole != ours.has_value()) broken("a number is judged otherwise than by from_chars", value);
    if (whole && *ours != theirs) broken("a number is read as another value", value);
}

void list_place(std::string_view text) {
    const auto place = read_place(text);
    if (!place) return;
    if (read_place(place_text(*place)) != place) broken("a list place is written as another", text);
}

void pairs_and_map(std::string_view query) {
    const auto pairs = form_pairs(query);
    std::map<std::string, std::string> last;
    for (const auto& [name, value] : pairs) {
        if (utf8_lossy(name) != name || utf8_lossy(value) != value) broken("a decoded pair is not UTF-8", query);
        last[name] = value;
    }
    if (read_query_map(query) != last) broken("the map does not hold each name's last value", query);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view query) {
    pairs_and_map(query);
    switch (choice % 10) {
        case 0: record<SharedMessagesQuery>(query); break;
        case 1: record<DirsQuery>(query); break;
        case 2: record<DeleteSessionQuery>(query); break;
        case 3: record<SyncLogQuery>(query); break;
        case 4: record<MediaSearchQuery>(query); break;
        case 5: number<int64_t>(query, query_i64); break;
        case 6: number<uint64_t>(query, query_u64); break;
        case 7:
            try {
                query_bool(query, true);
            } catch (const Error&) {
            }
            break;
        case 8: record<SessionsQuery>(query); break;
        case 9: list_place(query); break;
    }
}

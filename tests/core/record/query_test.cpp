/*
 * Covers the way from a raw query string to a typed record: splitting and decoding into pairs,
 * filling the record's fields, and the message given when a value cannot be read. The refusal
 * tests go through query_refusal, which turns a thrown Error into the bare message; the others
 * compare the records or pairs directly.
 */
#include <gtest/gtest.h>

#include "server/api/records/query_records.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "core/common/text.hpp"

namespace corvane {
namespace {

// Returns "" when the query is read without an Error, so a table row with an empty message means
// the value is accepted. Otherwise it checks the 400 status and the common prefix, and returns
// what follows the prefix.
template <class R>
std::string query_refusal(std::string_view query) {
    try {
        read_query<R>(query);
        return "";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400);
        const std::string prefix = "Failed to deserialize query string: ";
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << std::string(e.what());
        return std::string(e.what()).substr(prefix.size());
    }
}

TEST(QueryString, DecodesLikeAForm) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_pairs(""), Pairs{});
    // Empty pieces between "&" are skipped, a name without "=" gets an empty value, and a piece
    // splits at its first "=", so "x=a=b" gives "a=b".
    EXPECT_EQ(form_pairs("&&q=cat+dog&&flag&x=a=b&"),
              (Pairs{{"q", "cat dog"}, {"flag", ""}, {"x", "a=b"}}));
    // Broken escapes such as "%zz" and "%4" stay as written. Bytes that decode to invalid UTF-8
    // are replaced: E9 and C3 each become U+FFFD.
    EXPECT_EQ(form_pairs("q=a%20b%2Bc%zz%4&n%C3%A9=%e9%C3"),
              (Pairs{{"q", "a b+c%zz%4"}, {"né", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
    // In the map the last value of a repeated name wins, whereas a record refuses a repeated
    // field.
    EXPECT_EQ(read_query_map("fresh=0&a=1&a=2"), (std::map<std::string, std::string>{{"a", "2"}, {"fresh", "0"}}));
}

TEST(QueryString, ReadsRecordsWithTheirDefaults) {
    // The unknown name "x" is passed over and does not cause a refusal.
    EXPECT_EQ(read_query<MediaSearchQuery>("x=1&q=cat+dog"), (MediaSearchQuery{"cat dog", std::nullopt}));
    EXPECT_EQ(read_query<EventsQuery>("").since, 0);
    EXPECT_EQ(read_query<ModelsQuery>("own=").own, "");
    EXPECT_EQ(read_query<ModelsQuery>("own").own, "");
    EXPECT_FALSE(read_query<ModelsQuery>("Own=1").own);
    // "%2B" decodes to a plus sign, so the limit is read from "+99999".
    EXPECT_EQ(read_query<SyncLogQuery>("since=-5&limit=%2B99999"), (SyncLogQuery{-5, 99999u}));
    EXPECT_EQ(read_query<SharedMessagesQuery>("chat=c&after=-9223372036854775808").after, INT64_MIN);
    EXPECT_EQ(read_query<DirsQuery>("path=~%2Fwork&hidden=true&files=false"),
              (DirsQuery{"~/work", true, false}));
    // This flag takes "1" as well as "true"; the flags of DirsQuery refuse "1".
    for (const char* q : {"forever=1", "forever=true"}) EXPECT_TRUE(read_query<DeleteSessionQuery>(q).forever) << q;
    for (const char* q : {"", "forever=false"}) EXPECT_FALSE(read_query<DeleteSessionQuery>(q).forever) << q;
}

// Pairs are judged from left to right, and missing fields are looked for after that.
// "files=yes&files=true" therefore reports the bad value, not the duplicate.
TEST(QueryString, RefusalsNameTheFirstFault) {
    EXPECT_EQ(query_refusal<CardsQuery>(""), "missing field `repos`");
    EXPECT_EQ(query_refusal<DirsQuery>("files=true&files=true"), "duplicate field `files`");
    EXPECT_EQ(query_refusal<DirsQuery>("files=yes&files=true"), "provided string was not `true` or `false`");
    EXPECT_EQ(query_refusal<DirsQuery>("hidden=1"), "provided string was not `true` or `false`");
    EXPECT_EQ(query_refusal<SharedMessagesQuery>("after=x"), "invalid digit found in string");  // before `chat` is missed
    for (const char* q : {"forever", "forever=", "forever=True", "forever=2"})
        EXPECT_EQ(query_refusal<DeleteSessionQuery>(q), "provided string was not `true` or `false`") << q;

    // Signed numbers may carry one sign but need a digit after it. Both ends of the 64-bit range
    // are tested with the first value beyond them, which has its own message for too large and too
    // small.
    struct {
        const char* query;
        const char* message;
    } numbers[] = {
        {"since=", "cannot parse integer from empty string"},
        {"since=%2B", "invalid digit found in string"},
        {"since=-", "invalid digit found in string"},
        {"since=%2B5", ""},
        {"since=+5", "invalid digit found in string"},  // "+" is a blank
        {"since=1+2", "invalid digit found in string"},
        {"since=%205", "invalid digit found in string"},
        {"since=9223372036854775807", ""},
        {"since=9223372036854775808", "number too large to fit in target type"},
        {"since=-9223372036854775809", "number too small to fit in target type"},
    };
    for (const auto& c : numbers) EXPECT_EQ(query_refusal<EventsQuery>(c.query), c.message) << c.query;
    // An unsigned field refuses a minus sign as a bad digit, even in "-0".
    struct {
        const char* query;
        const char* message;
    } unsigned_numbers[] = {
        {"limit=-1", "invalid digit found in string"},
        {"limit=-0", "invalid digit found in string"},
        {"limit=18446744073709551615", ""},
        {"limit=18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& c : unsigned_numbers) EXPECT_EQ(query_refusal<SyncLogQuery>(c.query), c.message) << c.query;
}

}  // namespace
}  // namespace corvane

/*
 * Feeds small JSON bodies to the request records of people_records.hpp and checks which ones read,
 * with what refusal text, and what values come out. Each table row goes through check to
 * people_outcome, which calls read_json_body and folds the result into one string, so acceptance
 * and refusal are compared the same way. The second test calls people_outcome directly and hands
 * it a record to fill, so that defaults and values can be compared too. The tests share no state
 * and need no running node.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/record/json_body.hpp"
#include "server/api/records/people_records.hpp"

namespace corvane {
namespace {

const std::string kPeopleRecord = "Failed to deserialize the JSON body into the target type: ";

// "ok" for a body that reads, else its 422 text without the prefix and the " at line" place.
template <class R>
std::string people_outcome(std::string_view body, R* read = nullptr) {
    // Only Error is caught: an exception of another type leaves the function and fails the test
    // through gtest.
    try {
        R r = read_json_body<R>("application/json", body);
        // Reached only after a successful read, so a refused body leaves the caller's record as it
        // was.
        if (read) *read = r;
        return "ok";
    } catch (const Error& e) {
        // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in
        // a function that returns a string.
        EXPECT_EQ(e.status(), 422) << body;
        std::string text = e.what();
        if (text.rfind(kPeopleRecord, 0) == 0) text = text.substr(kPeopleRecord.size());
        const auto at = text.rfind(" at line ");
        return at == std::string::npos ? text : text.substr(0, at);
    }
}

// A body that does not read, whatever its text.
constexpr const char* kRefused = "(refused)";

template <class R>
void check(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [body, expected] : cases) {
        const std::string got = people_outcome<R>(body);
        // Compares contents, since expected is a std::string. A refused row leaves the wording
        // open, but people_outcome still demands status 422.
        if (expected == kRefused) EXPECT_NE(got, "ok") << body;
        else EXPECT_EQ(got, expected) << body;
    }
}

TEST(PeopleRecords, PresenceTypesAndArrayLengths) {
    // An array gives the fields by position. The count in the message covers the optional fields
    // too: PeopleTo reads with `to` alone, yet [] is told 2 elements.
    check<PeopleTo>({{R"({"to":"ann"})", "ok"},
                     {R"({"email":"a@x"})", "missing field `to`"},
                     {R"([])", "invalid length 0, expected struct PeopleTo with 2 elements"}});
    check<PeopleAnswer>({{R"({"account":"a","accept":false})", "ok"},
                         {R"({"account":"a"})", "missing field `accept`"},
                         {R"({"account":"a","accept":"true"})", kRefused},
                         {R"(["a"])", "invalid length 1, expected struct PeopleAnswer with 2 elements"}});
    check<PeopleRemove>({{"{}", "ok"}, {"[]", "ok"}, {R"(["a"])", "ok"}, {R"(["a","e@x"])", "ok"}});
    check<PeopleHandle>({{R"({"handle":""})", "ok"}, {"[]", "invalid length 0, expected struct PeopleHandle with 1 element"}});
    check<PeopleVerify>({{R"({"account":"a","code":"1234 5678 9012"})", "ok"},
                         {R"({"account":"a"})", "missing field `code`"},
                         {R"({"account":"a","code":1234})", kRefused}});
    // A field that may be left out does not thereby accept null: `agent` can be absent here, but
    // an explicit null is refused. Compare `text` of SharedRelease, which takes null.
    check<SharedSend>({{R"({"chat":"c"})", "ok"},
                       {R"({"chat":"c","agent":null})", kRefused},
                       {"[]", "invalid length 0, expected struct SharedSend with 3 elements"}});
    check<SharedFrom>({{R"({"session":"s","people":[]})", "ok"},
                       {R"({"session":"s"})", "missing field `people`"},
                       {R"({"session":"s","people":["a",1]})", kRefused},
                       {R"(["s"])", "invalid length 1, expected struct SharedFrom with 3 elements"}});
    check<SharedAdd>({{R"(["c",["a"]])", "ok"}, {R"({"chat":"c","people":"a"})", kRefused}});
    check<SharedRemove>({{R"({"chat":"c","account":"a"})", "ok"},
                         {R"(["c"])", "invalid length 1, expected struct SharedRemove with 2 elements"}});
    // Three of four array elements are enough because only the last, `text`, may be missing; with
    // two, the required `send` is missing as well. The number 1 does not count as true.
    check<SharedRelease>({{R"({"chat":"c","id":"h","send":true})", "ok"},
                          {R"({"chat":"c","id":"h","send":true,"text":null})", "ok"},
                          {R"(["c","h",false])", "ok"},
                          {R"(["c","h"])", "invalid length 2, expected struct SharedRelease with 4 elements"},
                          {R"({"chat":"c","id":"h","send":1})", kRefused}});
    // `seq` is a signed 64-bit integer: 9223372036854775807 is the largest that fits, and one more
    // is refused rather than wrapped. 1.0 and 1e2 are refused although their values are whole,
    // because they are written as floating-point numbers.
    check<SharedDelete>({{R"({"chat":"c","seq":-3})", "ok"},
                         {R"({"chat":"c","seq":9223372036854775807})", "ok"},
                         {R"({"chat":"c","seq":9223372036854775808})", kRefused},
                         {R"({"chat":"c","seq":1.0})", kRefused},
                         {R"({"chat":"c","seq":1e2})", kRefused},
                         {R"({"chat":"c","seq":"1"})", kRefused},
                         {R"(["c"])", "invalid length 1, expected struct SharedDelete with 3 elements"}});
    check<SharedFullSend>({{R"({"chat":"c","on":true})", "ok"}, {R"({"chat":"c"})", "missing field `on`"}});
}

TEST(PeopleRecords, DefaultsAndValuesRead) {
    PeopleRemove remove;
    ASSERT_EQ(people_outcome(R"(["a"])", &remove), "ok");
    EXPECT_EQ(remove, (PeopleRemove{"a", ""}));
    SharedRelease release;
    ASSERT_EQ(people_outcome(R"(["c","h",true])", &release), "ok");
    EXPECT_EQ(release, (SharedRelease{"c", "h", true, std::nullopt}));
    // Reuses the filled record: people_outcome assigns a whole new one, so nothing of the previous
    // body can linger.
    ASSERT_EQ(people_outcome(R"({"chat":"c","id":"h","send":true,"text":" edited "})", &release), "ok");
    EXPECT_EQ(release.text, " edited ");
    SharedFrom from;
    ASSERT_EQ(people_outcome(R"({"session":"s","people":["a","b"]})", &from), "ok");
    EXPECT_EQ(from, (SharedFrom{"s", {"a", "b"}, false}));
    SharedDelete del;
    ASSERT_EQ(people_outcome(R"({"chat":"c","seq":-3})", &del), "ok");
    EXPECT_EQ(del, (SharedDelete{"c", -3, false}));
}

}  // namespace
}  // namespace corvane

/*
 * Pins down which JSON bodies the account records accept and the exact wording of each refusal
 * tested. outcome() runs read_json_body once and reduces the result to "ok" or the message without
 * its common prefix, checking the error's status and form on the way. without_place() then drops
 * the position, so that expect_account_cases() can compare tables of bodies with short texts.
 * Records are read either from an object, by member name, or from an array, by position, and both
 * forms are tried because their rules for absent members differ.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/common/error.hpp"
#include "core/record/json_body.hpp"
#include "server/api/records/account_records.hpp"

namespace corvane {
namespace {

constexpr const char* kAccountJson = "application/json";
// Refusals must begin with this text; outcome() checks that and cuts off exactly its length.
const std::string kAccountRecord = "Failed to deserialize the JSON body into the target type: ";

// A body that reads (what it reads is checked by `check`) or the text of its 422.
template <class R>
std::string outcome(std::string_view body, R* read = nullptr) {
    try {
        R r = read_json_body<R>(kAccountJson, body);
        if (read) *read = r;
        return "ok";
    } catch (const Error& e) {
        // Non-fatal checks are needed here, since gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_EQ(e.status(), 422) << body;
        EXPECT_TRUE(e.plain_text()) << body;
        std::string text = e.what();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(text.rfind(kAccountRecord, 0), 0u) << text;
        return text.substr(kAccountRecord.size());
    }
}

// The refusal text without its " at line L column C" place.
std::string without_place(const std::string& text) {
    // The last occurrence is taken, so the same words inside a quoted value earlier in the message
    // are not cut. Text without a place, such as "ok", passes through unchanged.
    const auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

struct AccountCase {
    std::string body;
    std::string expected;  // "ok" or the refusal text without its place
};

template <class R>
void expect_account_cases(const std::vector<AccountCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(without_place(outcome<R>(c.body)), c.expected) << c.body;
}

// The sign-up body: defaults of the object form, the array form's leading defaulted member and
// its length error, types taken strictly, members judged in declared order, extras skipped.
TEST(AccountRecords, SignupBody) {
    SignupBody s;
    ASSERT_EQ(outcome<SignupBody>(R"({"name":"Ann","email":"a@x","password":"pw"})", &s), "ok");
    // The fifth member, share_chats, is true when the body does not mention it; the other absent
    // ones are empty strings.
    EXPECT_EQ(s, (SignupBody{"", "Ann", "a@x", "pw", true, "", "", ""}));

    // By position the first element cannot be skipped, although the object form may leave that
    // member out. Four elements are enough, and the remaining four members take their defaults.
    ASSERT_EQ(outcome<SignupBody>(R"(["c","Ann","a@x","pw"])", &s), "ok");
    EXPECT_EQ(s, (SignupBody{"c", "Ann", "a@x", "pw", true, "", "", ""}));

    ASSERT_EQ(outcome<SignupBody>(R"({"name":" Ann ","email":"a@x","password":" pw ","share_chats":false,)"
                                  R"("node_id":"n1","platform":"linux","terms":"2026-11-15-2"})",
                                  &s),
              "ok");
    // Blanks around the name and the password are kept. The values of node_id and platform appear
    // nowhere in the record, because undeclared members are passed over without an error.
    EXPECT_EQ(s, (SignupBody{"", " Ann ", "a@x", " pw ", false, "", "2026-11-15-2", ""}));

    // With several members absent, the first in declared order is named: a lone email also lacks a
    // password, yet `name` is reported. A null counts as a wrong type, not as absent, and a
    // repeated member is refused instead of the last one winning.
    expect_account_cases<SignupBody>({
        {R"({"email":"a@x"})", "missing field `name`"},
        {R"({"password":"p"})", "missing field `name`"},
        {R"({"name":"A","password":"p"})", "missing field `email`"},
        {R"(["c","Ann","a@x"])", "invalid length 3, expected struct SignupBody with 8 elements"},
        {R"({"name":"A","email":"a@x","password":"p","share_chats":"false"})",
         "share_chats: invalid type: string \"false\", expected a boolean"},
        {R"({"name":"A","email":"a@x","password":null})", "password: invalid type: null, expected a string"},
        {R"({"name":"A","email":"a@x","password":"p","name":"B"})", "duplicate field `name`"},
    });
}

// Every record's required members, defaults and array lengths, as the routes' handlers rely on them.
TEST(AccountRecords, RequiredMembersAndArrayLengths) {
    // The length error gives the number of elements received and then the full number of members,
    // defaulted ones included. So [] reports 2 expected elements although an object with email
    // alone is accepted.
    expect_account_cases<SignupCodeBody>({{R"({"email":"a@x"})", "ok"},
                                  {"{}", "missing field `email`"},
                                  {"[]", "invalid length 0, expected struct SignupCodeBody with 2 elements"}});
    expect_account_cases<LoginBody>({{R"({"email":"a","password":"p"})", "ok"},
                             {R"({"email":"a","password":"p","device":""})", "ok"},
                             {R"(["a"])", "invalid length 1, expected struct LoginBody with 3 elements"}});
    // Three members suffice in the object form; the fourth has a default but still counts in "with
    // 4 elements".
    expect_account_cases<LoginCodeBody>({{R"({"pending":"x","code":"123456","password":"p"})", "ok"},
                                 {R"({"pending":"x","code":"123456"})", "missing field `password`"},
                                 {R"(["x","1"])", "invalid length 2, expected struct LoginCodeBody with 4 elements"}});
    // An empty string satisfies a required member. Reading judges presence and type, not content.
    expect_account_cases<DeviceId>({{R"({"node_id":""})", "ok"},
                            {"{}", "missing field `node_id`"},
                            {"[]", "invalid length 0, expected struct DeviceId with 1 element"}});
    expect_account_cases<Code>({{"[]", "invalid length 0, expected struct Code with 1 element"}});
    expect_account_cases<OnOff>({{R"({"on":false})", "ok"},
                         {"{}", "missing field `on`"},
                         {R"({"on":"true"})", "on: invalid type: string \"true\", expected a boolean"},
                         {"[]", "invalid length 0, expected struct OnOff with 1 element"}});
    expect_account_cases<DeviceRename>({{R"({"node_id":"n","name":""})", "ok"},
                                {R"(["n"])", "invalid length 1, expected struct DeviceRename with 2 elements"}});
    expect_account_cases<NodeForget>({{"[]", "invalid length 0, expected struct NodeForget with 1 element"}});
    expect_account_cases<ResetReq>({{"[]", "invalid length 0, expected struct ResetReq with 1 element"}});
    expect_account_cases<ResetBody>({{R"({"email":"a","code":"c"})", "missing field `password`"},
                             {R"(["a","c"])", "invalid length 2, expected struct ResetBody with 3 elements"}});
    // The message quotes the offending value by its type: integers in backticks, strings in double
    // quotes.
    expect_account_cases<LocalRestoreBody>({{R"({"file":"f","password":"p"})", "ok"},
                                            {R"({"file":"f","password":5})", "password: invalid type: integer `5`, expected a string"},
                                            {"[]", "invalid length 0, expected struct LocalRestoreBody with 2 elements"}});
    // No member is required here, so even an empty object reads.
    expect_account_cases<CloudRestoreBody>({{"{}", "ok"}, {R"({"password":"p"})", "ok"}});
    expect_account_cases<Unlock>({{"{}", "missing field `password`"},
                          {"[]", "invalid length 0, expected struct Unlock with 1 element"}});
    expect_account_cases<DeleteBody>({{"[]", "invalid length 0, expected struct DeleteBody with 1 element"}});
    expect_account_cases<ReportBody>({{R"({"text":""})", "ok"},
                              {"[]", "invalid length 0, expected struct ReportBody with 1 element"}});
}

// Decide's number: a signed 64-bit integer, nothing else.
TEST(AccountRecords, DecideNumber) {
    Decide d;
    ASSERT_EQ(outcome<Decide>(R"({"id":"w1","approve":true})", &d), "ok");
    EXPECT_EQ(d, (Decide{"w1", true, 0}));
    ASSERT_EQ(outcome<Decide>(R"({"id":"w1","approve":true,"number":-42})", &d), "ok");
    EXPECT_EQ(d.number, -42);
    ASSERT_EQ(outcome<Decide>(R"(["w1",false])", &d), "ok");
    // The -42 of the earlier read is gone: outcome() assigns a whole new record, so a number
    // absent from the body is 0 again.
    EXPECT_EQ(d, (Decide{"w1", false, 0}));
    ASSERT_EQ(outcome<Decide>(R"({"id":"w","approve":true,"number":9223372036854775807})", &d), "ok");
    // The largest signed 64-bit value still fits; the same number plus one is among the refusals
    // below, so it is not wrapped or rounded.
    EXPECT_EQ(d.number, INT64_MAX);

    // A fraction is refused even when its value is whole, as in 2.0, and so are digits in a string
    // and null. Only the start of the message is compared, because the rest differs with the kind
    // of value.
    for (const char* body : {R"({"id":"w","approve":true,"number":2.0})", R"({"id":"w","approve":true,"number":"42"})",
                             R"({"id":"w","approve":true,"number":9223372036854775808})",
                             R"({"id":"w","approve":true,"number":null})"})
        EXPECT_EQ(without_place(outcome<Decide>(body)).rfind("number: invalid", 0), 0u) << body;
    expect_account_cases<Decide>({{R"({"id":"w1"})", "missing field `approve`"},
                          {R"(["w1"])", "invalid length 1, expected struct Decide with 3 elements"}});
}

// Records whose every member has a default read from nothing; LocalBody's members are none when
// absent or null, and its array form needs all three.
TEST(AccountRecords, DefaultedAndOptionalRecords) {
    TotpBody t;
    // An empty array is accepted because no member is required, unlike the one-member records
    // above that refuse it with "invalid length 0".
    for (const char* body : {"{}", "[]"}) {
        ASSERT_EQ(outcome<TotpBody>(body, &t), "ok") << body;
        EXPECT_EQ(t, TotpBody{}) << body;
    }
    ASSERT_EQ(outcome<TotpBody>(R"(["pw"])", &t), "ok");
    EXPECT_EQ(t, (TotpBody{"pw", ""}));
    ASSERT_EQ(outcome<TotpBody>(R"(["pw","123"])", &t), "ok");
    EXPECT_EQ(t, (TotpBody{"pw", "123"}));

    SupportBody s;
    ASSERT_EQ(outcome<SupportBody>("{}", &s), "ok");
    EXPECT_EQ(s, SupportBody{});
    ASSERT_EQ(outcome<SupportBody>(R"(["help","data:image/jpeg;base64,AA"])", &s), "ok");
    // Two of four elements are given; the last two members stay empty.
    EXPECT_EQ(s, (SupportBody{"help", "data:image/jpeg;base64,AA", "", ""}));

    LocalBody l;
    ASSERT_EQ(outcome<LocalBody>("{}", &l), "ok");
    EXPECT_EQ(l, LocalBody{});
    ASSERT_EQ(outcome<LocalBody>(R"({"report_errors":null,"backup":false})", &l), "ok");
    // false is a given value and stays distinct from none, so a handler can tell "switch off" from
    // "not mentioned".
    EXPECT_EQ(l, (LocalBody{std::nullopt, std::nullopt, false}));
    ASSERT_EQ(outcome<LocalBody>(R"([" Ann ",null,true])", &l), "ok");
    EXPECT_EQ(l, (LocalBody{" Ann ", std::nullopt, true}));
    // Absent members are none in the object form, but an array cannot leave them off at the end:
    // [null,null] is refused where [" Ann ",null,true] reads.
    expect_account_cases<LocalBody>({{R"([null,null])", "invalid length 2, expected struct LocalBody with 3 elements"},
                             {R"({"backup":"yes"})", "backup: invalid type: string \"yes\", expected a boolean"}});
}

}  // namespace
}  // namespace corvane

/*
 * Checks how request bodies are read into typed records, and the exact status and text of a
 * refusal. A body passes three gates in turn: the content type (415), the JSON syntax (400) and
 * the fit to the record (422), and the message names the path and the place where reading stopped.
 * Most tests are tables run through expect_cases(), which reads a body as one record type and
 * compares the outcome. Records may come as an object or as an array of their members in a fixed
 * order, and the two forms treat missing members differently.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/local/installs.hpp"
#include "core/runtime/components.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/local_records.hpp"
#include "server/api/records/model_records.hpp"
#include "server/api/records/node_records.hpp"
#include "core/record/json_body.hpp"

namespace corvane {
namespace {

constexpr const char* kJson = "application/json";
// The fixed beginnings of the 400 and the 422 messages. The tables leave them out and
// expect_cases() puts them back.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
const std::string kRecord = "Failed to deserialize the JSON body into the target type: ";

struct Refused {
    int status = 0;  // 0: the body read
    std::string text;
};

// Turns the outcome into a value, so that bodies that read and bodies that are refused can stand
// in one table. Other exceptions than Error are not caught and fail the test.
template <class R>
Refused refusal_of(std::string_view body, std::optional<std::string_view> content_type = kJson) {
    try {
        read_json_body<R>(content_type, body);
        return {};
    } catch (const Error& e) {
        return {e.status(), std::string(e.what())};
    }
}

struct BodyCase {
    std::string body;
    int status;
    std::string text;  // after the fixed beginning of its status
};

template <class R>
void expect_cases(const std::vector<BodyCase>& cases) {
    for (const auto& c : cases) {
        const Refused r = refusal_of<R>(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        const std::string prefix = c.status == 400 ? kSyntax : c.status == 422 ? kRecord : "";
        EXPECT_EQ(r.text, c.status ? prefix + c.text : "") << c.body;
    }
}

TEST(JsonBody, SendBodyRefusalsCarryStatusPathAndPlace) {
    // Names count case, so "Text" is an unknown member and `text` is missing. Unknown members are
    // skipped but still have to be valid JSON, so `tru` is a 400. Null does not stand for a
    // default here: `agent` may be left out but not be null. In the array form the members after
    // the text may be left off, while an element too many counts as a syntax error.
    expect_cases<SendBody>({
        {"", 400, "EOF while parsing a value at line 1 column 0"},
        {"   \n ", 400, "EOF while parsing a value at line 2 column 1"},
        {"5", 422, "invalid type: integer `5`, expected struct SendBody at line 1 column 1"},
        {"null", 422, "invalid type: null, expected struct SendBody at line 1 column 4"},
        {"\"hi\"", 422, "invalid type: string \"hi\", expected struct SendBody at line 1 column 4"},
        {"{}", 422, "missing field `text` at line 1 column 2"},
        {R"({"Text":"a"})", 422, "missing field `text` at line 1 column 12"},
        {R"({"text":"a","text":"a"})", 422, "duplicate field `text` at line 1 column 18"},
        {R"({"text":"a","text" :"a"})", 422, "duplicate field `text` at line 1 column 19"},
        {R"({"text":"a","agent":null})", 422, "agent: invalid type: null, expected a string at line 1 column 24"},
        {R"({"text":"a","attachments":null})", 422,
         "attachments: invalid type: null, expected a sequence at line 1 column 30"},
        {R"({"text":"a","attachments":["x",7]})", 422,
         "attachments[1]: invalid type: integer `7`, expected a string at line 1 column 32"},
        {"{\n  \"text\": 5\n}", 422, "text: invalid type: integer `5`, expected a string at line 2 column 11"},
        {R"({"text":"a","x":tru})", 400, "x: expected ident at line 1 column 20"},
        {R"({"text":"a","x":[1,{"y":[]}]})", 0, ""},
        {R"({"text":1.5e3})", 422, "text: invalid type: floating point `1500.0`, expected a string at line 1 column 13"},
        {R"({"text":"a"} x)", 400, "trailing characters at line 1 column 14"},
        {R"({"text":"a",})", 400, "trailing comma at line 1 column 13"},
        {R"({"text":"a")", 400, "EOF while parsing an object at line 1 column 11"},
        {R"({"text":"é")", 400, "EOF while parsing an object at line 1 column 11"},
        {R"({"text" "a"})", 400, "expected `:` at line 1 column 9"},
        {R"({"text":"a" "b":1})", 400, "expected `,` or `}` at line 1 column 13"},
        {R"({text:1})", 400, "key must be a string at line 1 column 2"},
        {"{\"text\":\"a\x01\"}", 400,
         "text: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"text":"\q"})", 400, "text: invalid escape at line 1 column 11"},
        // Array form: text, attachments, agent.
        {"[]", 422, "invalid length 0, expected struct SendBody with 3 elements at line 1 column 2"},
        {R"(["a"])", 0, ""},
        {R"(["a","b"])", 422, "[1]: invalid type: string \"b\", expected a sequence at line 1 column 8"},
        {R"(["a",[],""])", 0, ""},
        {R"(["a",[],"",1])", 400, "trailing characters at line 1 column 12"},
        {R"(["a",[],"",])", 400, "trailing comma at line 1 column 12"},
        {R"(["a",[],""  )", 400, "EOF while parsing a list at line 1 column 12"},
    });
}

TEST(JsonBody, ReadsMembersDefaultsAndTheArrayForm) {
    // Members may come in any order, and the unknown "x" is passed over with all it holds.
    EXPECT_EQ(read_json_body<SendBody>(kJson, R"({"agent":"b","x":{"q":[null]},"text":"hi"})"),
              (SendBody{"hi", {}, "b"}));
    EXPECT_EQ(read_json_body<SendBody>(kJson, R"(["hi",["f.txt"]])"), (SendBody{"hi", {"f.txt"}, ""}));
    EXPECT_EQ(read_json_body<SendBody>(kJson, "{\"text\":\"\\u00e9\\ud83d\\ude00\\n\"}").text, "é😀\n");

    // Optional members need their element in the array form; "optional, default none" may be left off.
    expect_cases<CreateSession>({
        {R"({"agent":"a"})", 0, ""},
        {R"(["a",null,null])", 422, "invalid length 3, expected struct CreateSession with 4 elements at line 1 column 15"},
        {R"(["a",null,null,null])", 0, ""},
    });
    // The first element may be left off, so the empty array fails at the second, which is
    // required, and reports length 1 instead of 0. Four elements are enough because the fifth has
    // a default.
    expect_cases<SkillSave>({
        {R"([null,"n","d","b"])", 0, ""},
        {R"([])", 422, "invalid length 1, expected struct SkillSave with 5 elements at line 1 column 2"},
        {R"({"name":"n","description":"d","body":"b","original":null,"agents":["x"]})", 0, ""},
    });
    // With a single member the message says "element", not "elements".
    expect_cases<TitleBody>({{"[]", 422, "invalid length 0, expected struct TitleBody with 1 element at line 1 column 2"}});
    // A wrong list or map is reported before its opening bracket, here at column 8 where the colon
    // stands, while a wrong number is reported at its end. Keys of the map become part of the
    // path, as in keep.c1.
    expect_cases<ProjectDelete>({
        {"[]", 0, ""},
        {"{}", 0, ""},
        {R"({"keep":[]})", 422, "keep: invalid type: sequence, expected a map at line 1 column 8"},
        {R"({"keep":{"c1":1}})", 422, "keep.c1: invalid type: integer `1`, expected a boolean at line 1 column 15"},
    });
    // A repeated key in a map is no error and the last value wins, so "a" ends as false. A
    // repeated member of a record is refused instead.
    EXPECT_EQ(read_json_body<ProjectDelete>(kJson, R"({"keep":{"a":true,"b":false,"a":false}})").keep,
              (std::map<std::string, bool>{{"a", false}, {"b", false}}));

    const ImportTeamBody team = read_json_body<ImportTeamBody>(kJson, R"({"root":"/t"})");
    // Left out, this member is true, so a caller has to send false to turn it off, as the array
    // form below does.
    EXPECT_TRUE(team.triggers);
    EXPECT_TRUE(team.slugs.empty());
    EXPECT_FALSE(team.default_model);
    EXPECT_FALSE(read_json_body<ImportTeamBody>(kJson, R"(["/t",[],false,null])").triggers);
}

TEST(JsonBody, NestedRecordsWordsAndNumbers) {
    // A word may also be written as an object with the word as its key and null as its value;
    // `{"cloud":null}` reads like "cloud".
    const CreateAgent a =
        read_json_body<CreateAgent>(kJson, R"({"slug":"ann","spec":{"name":"Ann","locality":{"cloud":null}}})");
    EXPECT_EQ(a.spec.name, "Ann");
    EXPECT_EQ(a.spec.locality, Locality::cloud);
    EXPECT_TRUE(a.spec.can_read_team_memory);  // the nested record's own default
    // The path grows with the nesting, and a missing member is reported at the closing brace of
    // the record that lacks it, column 21 for the empty spec. A string that is not one of the
    // words is well-formed and gives 422. Null for the locality is taken.
    expect_cases<CreateAgent>({
        {R"({"slug":"a","spec":{"name":1}})", 422, "spec.name: invalid type: integer `1`, expected a string at line 1 column 28"},
        {R"({"slug":"a","spec":{}})", 422, "spec: missing field `name` at line 1 column 21"},
        {R"({"slug":"a","spec":5,"prompt":null})", 422, "spec: invalid type: integer `5`, expected struct AgentSpec at line 1 column 20"},
        {R"({"slug":"a","spec":{"name":"A","locality":null}})", 0, ""},
        {R"({"slug":"a","spec":{"name":"A","locality":"Local"}})", 422,
         "spec.locality: unknown variant `Local`, expected `local` or `cloud` at line 1 column 49"},
        // A number, a boolean or an array in a word's place is not read as a value at all.
        {R"({"slug":"a","spec":{"name":"A","locality":5}})", 400, "spec.locality: expected value at line 1 column 43"},
        {R"({"slug":"a","spec":{"name":"A","locality":[]}})", 400, "spec.locality: expected value at line 1 column 43"},
        {R"({"slug":"a","spec":{"name":"A","locality":{"cloud":1}}})", 422,
         "spec.locality: invalid type: integer `1`, expected unit at line 1 column 52"},
    });
    // A whole number out of range is an "invalid value", as 70000 is for u16, while a number with
    // a fraction part is an "invalid type", even 80.0. Minus zero reads as a floating point number
    // and is refused too. A number too large for a double is a syntax error, but one too small
    // becomes 0.0 and fails on its type. The exponent 9223372036854775807 is the largest signed
    // 64-bit value, so adding to it while scaling must not wrap around.
    expect_cases<ServerSettings>({
        {"{}", 0, ""},
        {R"({"port":65535,"compact_at":96,"require_auth":true,"bind":"::"})", 0, ""},
        {R"({"port":70000})", 422, "port: invalid value: integer `70000`, expected u16 at line 1 column 13"},
        {R"({"compact_at":-1})", 422, "compact_at: invalid value: integer `-1`, expected u8 at line 1 column 16"},
        {R"({"port":80.0})", 422, "port: invalid type: floating point `80.0`, expected u16 at line 1 column 12"},
        {R"({"port":-0})", 422, "port: invalid type: floating point `-0.0`, expected u16 at line 1 column 10"},
        {R"({"port":"80"})", 422, "port: invalid type: string \"80\", expected u16 at line 1 column 12"},
        {R"({"port":1e999})", 400, "port: number out of range at line 1 column 13"},
        // An exponent beyond any integer type still says which way the number went.
        {R"({"port":1e-99999999999999999999})", 422,
         "port: invalid type: floating point `0.0`, expected u16 at line 1 column 31"},
        {R"({"port":1e99999999999999999999})", 400, "port: number out of range at line 1 column 30"},
        {R"({"port":10e9223372036854775807})", 400, "port: number out of range at line 1 column 30"},
        {R"({"port":01})", 400, "port: invalid number at line 1 column 10"},
        {R"({"require_auth":1})", 422, "require_auth: invalid type: integer `1`, expected a boolean at line 1 column 17"},
        {"[null,null,null]", 422, "invalid length 3, expected struct ServerSettings with 4 elements at line 1 column 16"},
        {"[null,null,null,null]", 0, ""},
    });
    // Zero is a value of its own and stays apart from a member that is null or left out.
    EXPECT_EQ(read_json_body<ServerSettings>(kJson, R"({"compact_at":0,"port":null})"),
              (ServerSettings{std::nullopt, std::nullopt, uint8_t{0}, std::nullopt}));
}

TEST(JsonBody, NestingStopsAtTheLimit) {
    // Gives that many arrays inside each other, so column n is the opening bracket of level n.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(read_json_value_body(kJson, nested(127)));
    try {
        read_json_value_body(kJson, nested(128));
        // Reached when the body is read after all; without it the test would pass with no refusal.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400);
        std::string path;
        // The 127 arrays that were opened each add "[0]" to the path, and the bracket of the 128th
        // is refused at column 128.
        for (int i = 0; i < 127; ++i) path += "[0]";
        EXPECT_EQ(std::string(e.what()), kSyntax + path + ": recursion limit exceeded at line 1 column 128");
    }
    // Skipped members count their nesting too.
    const Refused r = refusal_of<LogLine>(R"({"line":"x","y":)" + nested(200) + "}");
    // The part before the brackets is 16 characters long, so column 143 is the 127th bracket. With
    // the record's own brace that makes 128 levels. The path stops at "y", since the levels inside
    // a skipped member are not named.
    EXPECT_EQ(r.text, kSyntax + "y: recursion limit exceeded at line 1 column 143");
}

TEST(JsonBody, ContentTypeComesFirst) {
    // Case does not matter, a parameter after the semicolon is allowed, and a subtype ending in
    // "+json" counts as JSON. The whole subtype has to match, so "jsonx" is refused, as is "json"
    // without "application/". No header at all is refused as well.
    struct {
        std::optional<std::string_view> type;
        bool taken;
    } cases[] = {
        {std::nullopt, false},
        {"text/plain", false},
        {"application/jsonx", false},
        {"application/x-www-form-urlencoded", false},
        {"json", false},
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
    };
    for (const auto& c : cases) {
        // A body that does not read at all shows which check ran first.
        const Refused r = refusal_of<LogLine>("not json", c.type);
        // With an accepted type the parser gets to see the body and refuses it with 400. With
        // another type the answer is 415, so the body was not judged first.
        if (c.taken) {
            EXPECT_EQ(r.status, 400) << c.type.value_or("none");
        } else {
            EXPECT_EQ(r.status, 415) << c.type.value_or("none");
            EXPECT_EQ(r.text, "Expected request with `Content-Type: application/json`");
        }
    }
}

TEST(JsonBody, FreeObjectsAndTextBodies) {
    // The last "b" replaces the first, and the keys come out sorted because nlohmann::json keeps
    // objects in key order.
    EXPECT_EQ(read_json_value_body(kJson, R"({"b":1,"a":{"y":2,"x":[true,null]},"b":3})").dump(),
              R"({"a":{"x":[true,null],"y":2},"b":3})");
    EXPECT_EQ(read_json_value_body(kJson, "[1]"), nlohmann::json::array({1}));
    EXPECT_EQ(read_json_object_body(kJson, R"({"kind":"image"})").at("kind"), "image");
    // A list is refused before its bracket is read, which gives column 0. The number is read
    // first, so its column is 2, after the space.
    for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
             {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
             {" 7", "invalid type: integer `7`, expected a map at line 1 column 2"}}) {
        try {
            read_json_object_body(kJson, body);
            ADD_FAILURE() << body;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), 422);
            EXPECT_EQ(std::string(e.what()), kRecord + text);
        }
    }
    try {
        read_json_value_body(kJson, R"({"a":[1,tru]})");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The word breaks off where the bracket stands in place of its last letter, and that
        // character, at column 12, is the place reported.
        EXPECT_EQ(std::string(e.what()), kSyntax + "a[1]: expected ident at line 1 column 12");
    }

    EXPECT_EQ(read_text_body("fine ü"), "fine ü");
    // The index counts bytes from 0. E2 opens a character of three bytes and 82 continues it, so
    // with "x" next the two bytes are invalid, while at the end of the body the same two are
    // incomplete.
    struct {
        std::string body;
        std::string cause;
    } bad[] = {
        {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : bad) {
        try {
            read_text_body(c.body);
            ADD_FAILURE() << c.cause;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(std::string(e.what()), "Request body didn't contain valid UTF-8: " + c.cause);
        }
    }
}

TEST(JsonBody, ModelRouteBodiesAndTheirArrayForms) {
    // The smallest provider settings these cases need, put into both forms below.
    const std::string cfg = R"({"kind":"openai_compat","base_url":"u","locality":"cloud"})";
    // The object form may leave out all but the config, but the array form needs its first element
    // as well, so `[]` stops at length 0. A config put first is read as that string and refused;
    // it belongs second. The third element may be left off.
    expect_cases<UpsertProvider>({
        {R"({"config":)" + cfg + "}", 0, ""},
        {"{}", 422, "missing field `config` at line 1 column 2"},
        {"[]", 422, "invalid length 0, expected struct UpsertProvider with 3 elements at line 1 column 2"},
        {"[" + cfg + "]", 422, "[0]: invalid type: map, expected a string at line 1 column 1"},
        {R"([""])", 422, "invalid length 1, expected struct UpsertProvider with 3 elements at line 1 column 4"},
        {R"(["",)" + cfg + "]", 0, ""},
    });
    // The provider comes first in the array form, so a single "m" is taken as the provider and the
    // model is what is missing.
    expect_cases<ModelRefBody>({
        {R"({"model":"m"})", 0, ""},
        {R"(["m"])", 422, "invalid length 1, expected struct ModelRefBody with 2 elements at line 1 column 5"},
        {R"([null,"m"])", 0, ""},
    });
    // A parameter is a pair of strings. One element too few is a 422 about the tuple's size, but
    // one too many is a 400, because the reader expects the closing bracket after the second.
    expect_cases<ImportBody>({
        {R"({"name":"n","path":"p","params":[["temperature","0.2"]]})", 0, ""},
        {R"({"name":"n","path":"p","params":[["a"]]})", 422,
         "params[0]: invalid length 1, expected a tuple of size 2 at line 1 column 38"},
        {R"({"name":"n","path":"p","params":[["a","b","c"]]})", 400, "params[0]: trailing characters at line 1 column 43"},
        {R"({"name":"n","path":"p","params":[["a",1]]})", 422,
         "params[0][1]: invalid type: integer `1`, expected a string at line 1 column 39"},
        {R"({"name":"n","path":"p","params":{"a":"b"}})", 422,
         "params: invalid type: map, expected a sequence at line 1 column 32"},
        {R"(["n","p",null])", 422, "invalid length 3, expected struct ImportBody with 5 elements at line 1 column 14"},
        {R"(["n","p",null,null])", 0, ""},
    });
    // Sizes have to be written as whole numbers that are not negative: neither 1.0 nor "1" is
    // converted.
    expect_cases<GetUrl>({
        {R"({"url":"u","file":"f","size_bytes":-1})", 422,
         "size_bytes: invalid value: integer `-1`, expected u64 at line 1 column 37"},
        {R"({"url":"u","file":"f","size_bytes":1.0})", 422,
         "size_bytes: invalid type: floating point `1.0`, expected u64 at line 1 column 38"},
        {R"({"url":"u","file":"f","size_bytes":"1"})", 422,
         "size_bytes: invalid type: string \"1\", expected u64 at line 1 column 38"},
        {R"(["u","f",0,"",null,[["pu","pf"]]])", 0, ""},
    });
    expect_cases<RuntimeInstall>({
        {R"({"component":"node","upgrade":"true"})", 422,
         "upgrade: invalid type: string \"true\", expected a boolean at line 1 column 36"},
    });
    // All three members may be left off in the array form too, unlike those of ServerSettings,
    // where three nulls out of four are refused.
    expect_cases<DefaultsSet>({{"[]", 0, ""}, {"{}", 0, ""}, {R"([null,null,null])", 0, ""}});

    // Defaults of members left out, in either form.
    EXPECT_EQ(read_json_body<RuntimeInstall>(kJson, R"({"component":"node"})"), (RuntimeInstall{"node", {}, false}));
    EXPECT_EQ(read_json_body<RuntimeInstall>(kJson, R"(["node"])"), (RuntimeInstall{"node", {}, false}));
    EXPECT_EQ(read_json_body<GetUrl>(kJson, R"({"url":"u","file":"f"})"), (GetUrl{"u", "f", 0, "", std::nullopt, {}}));
    // A part may leave off its third element, which then is 0.
    EXPECT_EQ(read_json_body<GetUrl>(kJson, R"({"url":"u","file":"f","parts":[["pu","pf"]]})").parts,
              (std::vector<GetPart>{{"pu", "pf", 0}}));
    EXPECT_EQ(read_json_body<ImportBody>(kJson, R"(["n","p",null,null])").params.size(), 0u);
    EXPECT_EQ(read_json_body<ModelRefBody>(kJson, R"({"model":"m"})").provider, std::nullopt);
    EXPECT_EQ(read_json_body<LocalFile>(kJson, R"({"file":"a.gguf","mmproj_url":"x"})").file, "a.gguf");
}

}  // namespace
}  // namespace corvane

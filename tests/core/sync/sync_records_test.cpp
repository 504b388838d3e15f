/*
 * Pins the JSON form of the sync records from both sides: the text that is written is compared
 * with literal strings, and the records that are read are compared with expected structs. The
 * sample functions build records full of awkward text, and `refusal` turns a thrown `Error` into
 * its message, so that bad input can be checked as plain data. The later tests cover defaults,
 * unknown members, escaping, refusals, the pairing code and the key order of the JSON value form.
 * The tests share no state, only the samples, so a changed sample can break a literal in several
 * of them.
 */
#include "core/sync/sync_records.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/records.hpp"

namespace corvane {
namespace {

// The quotes in the name make each record that embeds this one go through escaping. The time is
// expected back as the same text, so ".250" must keep its trailing zero.
Hello sample_hello() { return Hello{"node-a", "Desk \"one\"", {"192.168.1.5:7788", "[fe80::1]:7788"}, "2025-03-01T09:30:12.250+00:00"}; }

// Values are given by position and nearly all are strings, so two swapped ones would still
// compile. Only the project varies, which lets a caller build a row with it and one without.
SessionRow sample_session(std::optional<std::string> project) {
    return SessionRow{"c1", "ada", std::move(project), "Plan", "openai", "gpt", "2025-03-01T09:30:12+00:00",
                      "2025-03-01T09:31:00.5+00:00", "node-a"};
}

// The content mixes tab and newline, which have short escapes, with 0x01, which has none, and adds
// two-byte UTF-8, a slash, 0x7f, quotes and a backslash. The escaping test spells out the JSON of
// exactly this text, so the two must change together.
MessageRow sample_message(std::optional<std::string> model, std::optional<std::string> data) {
    return MessageRow{"m1", "c1", "user", "tab\there\nline \x01 \xc3\xa9t\xc3\xa9 / \x7f \"q\" \\", std::move(model),
                      "text", std::move(data), "2025-03-01T09:30:13+00:00", "node-a"};
}

// The reason a reader gives for a text, or "" when it reads.
template <class F>
std::string refusal(F&& read, std::string_view text) {
    // Only `Error` is caught. Any other exception leaves the function and fails the test, so a
    // refusal of the wrong type cannot pass as a right one.
    try {
        read(text);
    } catch (const Error& e) {
        return e.what();
    }
    // An accepted text yields "", which cannot start with a non-empty reason, so a table case that
    // is wrongly accepted fails.
    return "";
}

TEST(SyncRecords, EveryRecordRoundTripsInDeclaredOrder) {
    // The file entry holds a negative time and the largest unsigned 64-bit size, 2^64 - 1. A path
    // through a signed integer or a double would change that size.
    const Manifest manifest{sample_hello(),
                            {FileEntry{"notes/a.md", -5, 18446744073709551615ull, std::string(64, 'a')}},
                            {SessionDigest{"c1", "2025-03-01T09:31:00+00:00", 3, ""}},
                            {Tombstone{"c9", "2025-02-01T00:00:00+00:00"}}};
    const std::string m = manifest_to_json(manifest);
    // Comparing the text, not just the round trip, fixes names, member order and the lack of
    // spaces; a writer and reader that were wrong in the same way would still round-trip. A
    // tombstone is written as a two-element array, not as an object.
    EXPECT_EQ(m,
              R"({"node":{"id":"node-a","name":"Desk \"one\"","addresses":["192.168.1.5:7788","[fe80::1]:7788"],)"
              R"("ts":"2025-03-01T09:30:12.250+00:00"},"files":[{"path":"notes/a.md","mtime_ms":-5,)"
              R"("size":18446744073709551615,"hash":")" + std::string(64, 'a') +
                  R"("}],"sessions":[{"id":"c1","updated_at":"2025-03-01T09:31:00+00:00","msg_count":3,"last_msg":""}],)"
                  R"("tombstones":[["c9","2025-02-01T00:00:00+00:00"]]})");
    EXPECT_EQ(manifest_from_json(m), manifest);

    // Each optional appears once empty and once filled, so a reader that mixed up the two would
    // break the equality.
    const Bundle bundle{sample_hello(),
                        {FileData{"team-memory.md", 7, "aGk="}},
                        {sample_session(std::nullopt), sample_session("p")},
                        {sample_message(std::nullopt, std::nullopt), sample_message("gpt", R"({"a":1})")},
                        {Tombstone{"c9", "t"}}};
    EXPECT_EQ(bundle_from_json(bundle_to_json(bundle)), bundle);

    const PullRequest pull{sample_hello(), {"a/b.md"}, {"c1"}, {"c1", "c2"}};
    EXPECT_EQ(pull_request_from_json(pull_request_to_json(pull)), pull);
    const PairCode code{1, std::string(64, 'F'), sample_hello(), "https://relay.example/x"};
    EXPECT_EQ(pair_code_from_json(pair_code_to_json(code)), code);
    // The three counts differ, so swapped members would show. The next check reads them in another
    // order and must give the same report.
    EXPECT_EQ(apply_report_to_json(ApplyReport{1, 2, 3}), R"({"files":1,"sessions":2,"messages":3})");
    EXPECT_EQ(apply_report_from_json(R"({"messages":3,"files":1,"sessions":2})"), (ApplyReport{1, 2, 3}));
    EXPECT_EQ(file_entry_from_json(file_entry_to_json(manifest.files[0])), manifest.files[0]);
    EXPECT_EQ(session_digest_from_json(session_digest_to_json(manifest.sessions[0])), manifest.sessions[0]);
    EXPECT_EQ(file_data_from_json(file_data_to_json(bundle.files[0])), bundle.files[0]);
    EXPECT_EQ(hello_from_json(hello_to_json(sample_hello())), sample_hello());
}

TEST(SyncRecords, AbsentValuesAreWrittenAndDefaultsRead) {
    // Blanks around the value are allowed, and an object without members gives the same Bundle as
    // a default one. Writing it back still names all five members.
    const Bundle empty = bundle_from_json(" {} \n");
    EXPECT_EQ(empty, Bundle{});
    EXPECT_EQ(bundle_to_json(empty), R"({"from":null,"files":[],"sessions":[],"messages":[],"tombstones":[]})");
    EXPECT_EQ(bundle_from_json(R"({"from":null})"), Bundle{});

    // The version is read as a plain number: 2 is accepted here just as 1 is elsewhere, so the
    // reader does not judge it.
    const PairCode without = pair_code_from_json(R"({"v":2,"key":"k","node":{"id":"a","name":"b","addresses":[]}})");
    EXPECT_EQ(without.v, 2);
    EXPECT_FALSE(without.relay);
    EXPECT_EQ(without.node.ts, "");
    EXPECT_EQ(pair_code_to_json(without), R"({"v":2,"key":"k","node":{"id":"a","name":"b","addresses":[],"ts":""},"relay":null})");
    // The node is in array form inside an object, and has three elements because `ts` may be left
    // out.
    EXPECT_EQ(pair_code_from_json(R"({"v":1,"key":"k","node":["a","b",[]],"relay":null})").relay, std::nullopt);

    // Rows: a missing or null optional reads as none and is written back as null.
    const std::string row = R"({"id":"m1","session_id":"c1","role":"user","content":"x","kind":"text",)"
                            R"("created_at":"t","origin_node":"n"})";
    const Bundle with_row = bundle_from_json(R"({"messages":[)" + row + "]}");
    ASSERT_EQ(with_row.messages.size(), 1u);
    EXPECT_FALSE(with_row.messages[0].model);
    EXPECT_FALSE(with_row.messages[0].data);
    EXPECT_NE(bundle_to_json(with_row).find(R"("model":null,"kind":"text","data":null)"), std::string::npos);
    // The two sessions differ only in that the first has a null project and the second has none,
    // so their equality shows that both read alike.
    const Bundle two = bundle_from_json(
        R"({"sessions":[{"id":"c","agent":"a","project":null,"title":"t","provider":"p","model":"m","created_at":"1",)"
        R"("updated_at":"2","origin_node":"n"},{"id":"c","agent":"a","title":"t","provider":"p","model":"m",)"
        R"("created_at":"1","updated_at":"2","origin_node":"n"}]})");
    ASSERT_EQ(two.sessions.size(), 2u);
    EXPECT_EQ(two.sessions[0], two.sessions[1]);
    EXPECT_NE(bundle_to_json(two).find(R"("agent":"a","project":null,"title")"), std::string::npos);

    // Array forms: a Bundle's missing trailing members and a Hello's missing ts take their defaults.
    EXPECT_EQ(bundle_from_json(R"([null,[]])"), Bundle{});
    EXPECT_EQ(hello_from_json(R"(["a","b",["1.2.3.4:1"]])"), (Hello{"a", "b", {"1.2.3.4:1"}, ""}));
}

TEST(SyncRecords, UnknownMembersAreSkippedAndOrderDoesNotMatter) {
    // The unknown members hold a nested array, a null and a fraction, so skipping has to step over
    // whole values of different kinds. They are not kept: writing the record gives only its own
    // members, back in declared order.
    const std::string text = R"({"x":[{"deep":[1,null]}],"ts":"t","addresses":[],"y":null,"name":"b","id":"a","z":1.5})";
    const Hello hello = hello_from_json(text);
    EXPECT_EQ(hello, (Hello{"a", "b", {}, "t"}));
    EXPECT_EQ(hello_to_json(hello), R"({"id":"a","name":"b","addresses":[],"ts":"t"})");
    EXPECT_EQ(apply_report_from_json(R"({"files":0,"sessions":0,"messages":0,"extra":{"a":[{}]}})"), ApplyReport{});
}

TEST(SyncRecords, ControlCharactersAreEscapedAndTheRestCopied) {
    const MessageRow message = sample_message(std::nullopt, std::nullopt);
    const std::string text = bundle_to_json(Bundle{std::nullopt, {}, {}, {message}, {}});
    EXPECT_NE(text.find("\"content\":\"tab\\there\\nline \\u0001 \xc3\xa9t\xc3\xa9 / \x7f \\\"q\\\" \\\\\""),
              std::string::npos)
        << text;
    EXPECT_EQ(bundle_from_json(text).messages.at(0), message);
}

TEST(SyncRecords, BadInputIsRefusedWithItsReasonAndPlace) {
    using Reader = std::function<void(std::string_view)>;
    // The lambdas drop the readers' differing return types so that one table can hold them all.
    // The table keeps pointers to them, so they must stay alive as long as it does.
    const Reader hello = [](std::string_view t) { hello_from_json(t); };
    const Reader manifest = [](std::string_view t) { manifest_from_json(t); };
    const Reader entry = [](std::string_view t) { file_entry_from_json(t); };
    const Reader digest = [](std::string_view t) { session_digest_from_json(t); };
    const Reader pair = [](std::string_view t) { pair_code_from_json(t); };
    const Reader pull = [](std::string_view t) { pull_request_from_json(t); };
    const Reader bundle = [](std::string_view t) { bundle_from_json(t); };
    const Reader report = [](std::string_view t) { apply_report_from_json(t); };
    const Reader data = [](std::string_view t) { file_data_from_json(t); };
    // A valid node without `ts`, spliced into the larger records so that the refusal comes from
    // the part under test.
    const std::string n = R"({"id":"a","name":"b","addresses":[]})";
    // An array that is too short is refused by its length, one that is too long as trailing
    // characters. Numbers are quoted by value, not as typed: 1e3 is reported as `1000.0`. The 256
    // is the first value beyond an 8-bit field.
    const struct {
        const Reader* read;
        std::string text;
        std::string reason;  // the refusal's text up to " at line"
    } cases[] = {
        {&hello, R"({"id":"a","name":"b","addresses":[],"ts":null})", "invalid type: null, expected a string"},
        {&hello, R"({"id":"a","id":"a","name":"b","addresses":[]})", "duplicate field `id`"},
        {&hello, R"({"id":"a","addresses":[]})", "missing field `name`"},
        {&hello, R"("a")", "invalid type: string \"a\", expected struct Hello"},
        {&hello, R"(["a","b",[],"t","extra"])", "trailing characters"},
        {&hello, n + " x", "trailing characters"},
        {&manifest, R"({"node":)" + n + R"(,"files":[],"sessions":[]})", "missing field `tombstones`"},
        {&manifest, R"({"node":)" + n + R"(,"files":[],"sessions":[],"tombstones":[["a"]]})",
         "invalid length 1, expected a tuple of size 2"},
        {&manifest, R"({"node":)" + n + R"(,"files":[],"sessions":[],"tombstones":[["a","b","c"]]})", "trailing characters"},
        {&manifest, R"({"node":)" + n + R"(,"files":[],"sessions":[],"tombstones":[["a",1]]})",
         "invalid type: integer `1`, expected a string"},
        {&manifest, R"([)" + n + R"(,[]])", "invalid length 2, expected struct Manifest with 4 elements"},
        {&entry, R"({"path":"p","mtime_ms":0,"size":-1,"hash":"h"})", "invalid value: integer `-1`, expected u64"},
        {&entry, R"({"path":"p","mtime_ms":1.5,"size":0,"hash":"h"})", "invalid type: floating point `1.5`, expected i64"},
        {&digest, R"({"id":"c","updated_at":"t","msg_count":"3","last_msg":""})",
         "invalid type: string \"3\", expected i64"},
        {&pair, R"({"v":256,"key":"k","node":)" + n + "}", "invalid value: integer `256`, expected u8"},
        {&pair, R"([1,"k",)" + n + "]", "invalid length 3, expected struct PairCode with 4 elements"},
        {&pull, "{}", "missing field `from`"},
        {&pull, R"({"from":)" + n + R"(,"files":[],"sessions":[]})", "missing field `messages_for`"},
        {&pull, R"({"from":null,"files":[],"sessions":[],"messages_for":[]})", "invalid type: null, expected struct Hello"},
        {&bundle, R"({"files":null})", "invalid type: null, expected a sequence"},
        {&bundle, R"({"files":[],"files":[]})", "duplicate field `files`"},
        {&bundle, R"({"messages":[{"id":"m","session_id":"c","role":"user","content":"x","created_at":"t","origin_node":"n"}]})",
         "missing field `kind`"},
        {&report, R"({"files":-1,"sessions":0,"messages":0})", "invalid value: integer `-1`, expected u64"},
        {&report, R"({"files":2.5,"sessions":0,"messages":0})", "invalid type: floating point `2.5`, expected u64"},
        {&report, R"({"files":1e3,"sessions":0,"messages":0})", "invalid type: floating point `1000.0`, expected u64"},
        {&report, R"({"files":null,"sessions":0,"messages":0})", "invalid type: null, expected u64"},
        {&report, R"({"files":"1","sessions":0,"messages":0})", "invalid type: string \"1\", expected u64"},
        {&report, R"([1,2])", "invalid length 2, expected struct ApplyReport with 3 elements"},
        {&data, R"({"path":"p","mtime_ms":0})", "missing field `content_b64`"},
    };
    for (const auto& c : cases) {
        const std::string got = refusal(*c.read, c.text);
        EXPECT_TRUE(got.starts_with(c.reason + " at line 1 column ")) << c.text << "\n  gave: " << got;
    }
    // The place counts lines.
    EXPECT_EQ(refusal(hello, "{\n\"id\":\"a\",\n\"id\":\"b\"}"), "duplicate field `id` at line 3 column 4");
    // Wide values still read.
    EXPECT_EQ(apply_report_from_json(R"({"files":18446744073709551615,"sessions":0,"messages":0})").files,
              18446744073709551615ull);
}

TEST(SyncRecords, APairingCodeIsOneLineThatDecodesToTheRecord) {
    // "?>" and a relay long enough give the base64 values 62 and 63 and a length that would be padded.
    const PairCode code{1, std::string(64, 'a'), Hello{"n?>", "Desk", {}, "t"}, "http://r/?>>"};
    // The bytes `"n?` (22 6e 3f) split into 8, 38, 56, 63 and give "Im4_"; `?>>` splits into 15,
    // 51, 56, 62 and gives "Pz4-". The last two bytes, `"}`, become the three characters "In0"
    // with no "=" after them.
    const std::string text = pairing_code_text(code);
    // Computed independently (Python's urlsafe_b64encode, its "=" dropped).
    EXPECT_EQ(text,
              "eyJ2IjoxLCJrZXkiOiJhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"
              "YWFhIiwibm9kZSI6eyJpZCI6Im4_PiIsIm5hbWUiOiJEZXNrIiwiYWRkcmVzc2VzIjpbXSwidHMiOiJ0In0sInJlbGF5IjoiaHR0"
              "cDovL3IvPz4-In0");
    // The decoder has to accept the unpadded form. The assertion stops the test before an empty
    // result would be dereferenced.
    const auto json = base64_decode(text, Base64::url);
    ASSERT_TRUE(json) << text;
    EXPECT_EQ(pair_code_from_json(*json), code);
}

// nlohmann::json sorts object keys by default, so the value form puts `messages` before
// `sessions`, unlike the text writer, which keeps declared order. The two outputs are therefore
// not interchangeable where text is compared.
TEST(SyncRecords, JsonValuesKeepTheirKeysInByteOrder) {
    PeerConfig peer;
    peer.id = "p1";
    peer.name = "Laptop";
    peer.addresses = {"10.0.0.2:7788"};
    EXPECT_EQ(peer_to_json_value(peer).dump(), R"({"addresses":["10.0.0.2:7788"],"id":"p1","name":"Laptop"})");
    EXPECT_EQ(apply_report_to_value(ApplyReport{1, 2, 3}).dump(), R"({"files":1,"messages":3,"sessions":2})");
}

}  // namespace
}  // namespace corvane

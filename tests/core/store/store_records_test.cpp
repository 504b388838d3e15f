/*
 * Pins the JSON text of stored chats, messages, digests and sync log entries, and the rules for
 * reading that text back. The fixed rows and their expected texts at the top serve both
 * directions: the writer tests compare bytes against them, and the reader tests parse the same
 * texts back into the rows. Row forms keep times as stored text, while Session and ChatMessage
 * carry parsed times and are checked separately in declared and in sorted member order. The last
 * test holds the fast sync log writer against the generic one driven by the field table. Since
 * whole texts are compared, a change in member order, escaping or spacing fails here.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/store/store_records.hpp"
#include "core/store/store_records_codec.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// For literals known to parse: the result is dereferenced without a check.
SysTime record_at(const char* text) { return *parse_rfc3339(text); }

// The values follow the declared member order, which is also the order in the written text. Times
// are plain strings in a row, so ".250+00:00" must come out unchanged and not be normalized to
// "Z".
const SessionRow kRow{"s1", "ada", std::nullopt, "Plans", "openai", "gpt-x",
                      "2025-03-01T09:30:00.250+00:00", "2025-03-01T09:31:00+00:00", "node-a"};
const std::string kRowText =
    R"({"id":"s1","agent":"ada","project":null,"title":"Plans","provider":"openai","model":"gpt-x",)"
    R"("created_at":"2025-03-01T09:30:00.250+00:00","updated_at":"2025-03-01T09:31:00+00:00","origin_node":"node-a"})";

// The content gathers what a JSON writer has to treat differently: a newline and a tab with short
// escapes, a control byte without one, a two-byte character, a slash, quotes and a backslash.
const MessageRow kMessage{"m1", "s1", "tool", "line\nnext\ttab\x01 caf\xc3\xa9 a/b \"q\" \\", std::string("gpt-x"),
                          "tool", std::string(R"({"a":1,"b":"x"})"), "2025-03-01T09:30:01+00:00", "node-a"};
const std::string kMessageText =
    R"({"id":"m1","session_id":"s1","role":"tool","content":"line\nnext\ttab\u0001 caf)"
    "\xc3\xa9"
    R"( a/b \"q\" \\","model":"gpt-x","kind":"tool","data":"{\"a\":1,\"b\":\"x\"}",)"
    R"("created_at":"2025-03-01T09:30:01+00:00","origin_node":"node-a"})";

TEST(ChatRecords, RowFormsAreWrittenByteForByte) {
    EXPECT_EQ(serialize_session_row(kRow), kRowText);
    EXPECT_EQ(serialize_message_row(kMessage), kMessageText);
    // Absent optional members are written as null and not left out, so a row's text has the same
    // members whatever it holds.
    MessageRow bare = kMessage;
    bare.model = std::nullopt;
    bare.data = std::nullopt;
    bare.content = "x";
    EXPECT_NE(serialize_message_row(bare).find(R"("model":null,"kind":"tool","data":null,)"), std::string::npos);
    bare.content = "\xFF";  // stored bytes that are not UTF-8 are repaired, so the text reads back
    EXPECT_NE(serialize_message_row(bare).find("\"content\":\"\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_EQ(serialize_session_rows({}), "[]");
    EXPECT_EQ(serialize_session_rows({kRow, kRow}), "[" + kRowText + "," + kRowText + "]");
    EXPECT_EQ(serialize_kept_chat(KeptChat{kRow, {kMessage}}),
              R"({"session":)" + kRowText + R"(,"messages":[)" + kMessageText + "]}");
    // A count of -1 and an empty last message are ordinary values to the writer and pass through
    // unchanged.
    EXPECT_EQ(serialize_session_digest({"s1", "2025-03-01T09:31:00+00:00", -1, ""}),
              R"({"id":"s1","updated_at":"2025-03-01T09:31:00+00:00","msg_count":-1,"last_msg":""})");
    // The value forms agree with the writers.
    EXPECT_EQ(ordered_json(kRow).dump(), kRowText);
    // ordered_json keeps the order of insertion, so this also checks that the conversion adds the
    // members in declared order.
    EXPECT_EQ(ordered_json(kMessage).dump(), kMessageText);
}

// A kept chat reads back whatever its stored texts hold: bytes that are not UTF-8 come back
// repaired, one U+FFFD for each broken piece, everything else as it was.
TEST(ChatRecords, KeptChatsReadBackWhateverTheirTextsHold) {
    // One replacement stands for one broken piece, not one byte. In the fourth case E2 98 begins a
    // three-byte character that never ends, so both bytes become a single U+FFFD, and the stray 80
    // after the x becomes another. In the fifth, only FE is replaced; the valid characters on
    // either side stay intact.
    const struct {
        std::string stored;
        std::string read;
    } texts[] = {
        {"", ""},
        {"\xff", "\xef\xbf\xbd"},
        {"caf\xc3", "caf\xef\xbf\xbd"},
        {"\xe2\x98 x\x80y", "\xef\xbf\xbd x\xef\xbf\xbdy"},
        {"\xc3\xa9\xfe\xf0\x9f\x98\x80", "\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\x01\n\"q\" \\ /", "\x01\n\"q\" \\ /"},
    };
    // Puts the same text into each string member of the session and of both messages, so a member
    // that skipped the repair would show up. Called with the repaired text, it also builds the
    // expected result.
    auto filled = [](const std::string& text) {
        KeptChat kept{kRow, {kMessage, kMessage}};
        SessionRow& s = kept.session;
        s.id = s.agent = s.title = s.provider = s.model = s.created_at = s.updated_at = s.origin_node = text;
        // Assigned apart from the chain above because project is optional, unlike the plain
        // strings there; model and data are set apart below for the same reason.
        s.project = text;
        for (MessageRow& m : kept.messages) {
            m.id = m.session_id = m.role = m.content = m.kind = m.created_at = m.origin_node = text;
            m.model = m.data = text;
        }
        return kept;
    };
    for (const auto& t : texts) {
        const std::string written = serialize_kept_chat(filled(t.stored));
        EXPECT_TRUE(utf8_valid(written)) << t.read;
        EXPECT_EQ(parse_kept_chat(written), filled(t.read)) << t.read;
    }
}

TEST(ChatRecords, SessionFormsInDeclaredAndSortedOrder) {
    // The two times differ in precision, not just in value: .250 needs three digits and .000250
    // needs six. The later steps add a whole second, written without a fraction, and a time with
    // nine digits.
    Session s{"s1", "ada", std::nullopt, "Plans", {"openai", "gpt-x"}, record_at("2025-03-01T09:30:00.250Z"),
              record_at("2025-03-01T09:30:00.000250Z")};
    EXPECT_EQ(ordered_json(s).dump(),
              R"({"id":"s1","agent":"ada","project":null,"title":"Plans","model":{"provider":"openai","model":"gpt-x"},)"
              R"("created_at":"2025-03-01T09:30:00.250Z","updated_at":"2025-03-01T09:30:00.000250Z"})");
    s.updated_at = record_at("2025-03-01T09:30:00Z");
    // The value form is a plain json object, which keeps its keys sorted, so "agent" comes first
    // here and "id" comes first in the ordered form above, also inside the nested model.
    EXPECT_EQ(session_to_value(s).dump(),
              R"({"agent":"ada","created_at":"2025-03-01T09:30:00.250Z","id":"s1","model":{"model":"gpt-x",)"
              R"("provider":"openai"},"project":null,"title":"Plans","updated_at":"2025-03-01T09:30:00Z"})");
    EXPECT_EQ(json(s), session_to_value(s));
    // The stored form ends in "+00:00" and the JSON form in "Z" for the same moment; text
    // comparisons must not mix the two.
    EXPECT_EQ(stored_time(s.created_at), "2025-03-01T09:30:00.250+00:00");
    EXPECT_EQ(json_time(record_at("2025-03-01T09:30:00.123456789Z")), "2025-03-01T09:30:00.123456789Z");
}

// Every form of a message writes `data`: null when there is none, else the value nested as it is.
TEST(ChatRecords, MessageFormsWriteMissingDataAsNullAndNestTheRest) {
    ChatMessage m{"m1", "s1", Role::assistant, "hi", record_at("2025-03-01T09:30:00Z"), std::nullopt, "text", std::nullopt};
    // Here created_at follows content directly, while in the message row it comes after data, so
    // the two texts are not interchangeable byte for byte.
    const std::string bare =
        R"({"id":"m1","session_id":"s1","role":"assistant","content":"hi","created_at":"2025-03-01T09:30:00Z",)"
        R"("model":null,"kind":"text","data":null})";
    EXPECT_EQ(ordered_json(m).dump(), bare);
    EXPECT_EQ(chat_message_text(m), bare);
    // Comparing parsed values ignores member order, which differs between the sorted value and
    // this text.
    EXPECT_EQ(chat_message_to_value(m), json::parse(bare));
    // The keys are given unsorted, z before a and y before b. The data is a plain json value, so
    // they come out sorted even inside the ordered form, whose outer members keep their declared
    // order.
    m.data = json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
    m.model = "gpt-x";
    m.role = Role::tool;
    EXPECT_EQ(chat_message_to_value(m).dump(),
              R"({"content":"hi","created_at":"2025-03-01T09:30:00Z","data":{"a":{"b":3,"y":2},"z":1},"id":"m1",)"
              R"("kind":"text","model":"gpt-x","role":"tool","session_id":"s1"})");
    EXPECT_EQ(ordered_json(m).dump(),
              R"({"id":"m1","session_id":"s1","role":"tool","content":"hi","created_at":"2025-03-01T09:30:00Z",)"
              R"("model":"gpt-x","kind":"text","data":{"a":{"b":3,"y":2},"z":1}})");
    // The direct text writer must also agree with the ordered form once data is nested and model
    // is set.
    EXPECT_EQ(chat_message_text(m), ordered_json(m).dump());
    EXPECT_EQ(role_to_value(Role::system), json("system"));
    EXPECT_EQ(model_ref_to_value({"p", "m"}).dump(), R"({"model":"m","provider":"p"})");
}

TEST(ChatRecords, RowReadersTakeWhatTheWritersWrite) {
    EXPECT_EQ(parse_session_row(kRowText), kRow);
    EXPECT_EQ(parse_message_row(kMessageText), kMessage);
    KeptChat kept{kRow, {kMessage, kMessage}};
    // Whitespace around the record is accepted: space, newline, carriage return and tab.
    EXPECT_EQ(parse_kept_chat(" \n" + serialize_kept_chat(kept) + "\r\n\t "), kept);
    // Members may come in another order than the writer uses, here messages before session.
    EXPECT_EQ(parse_kept_chat(R"({"messages":[],"session":)" + kRowText + "}"), (KeptChat{kRow, {}}));
    // The second way of reading, from an already parsed json value, must give the same rows as the
    // text readers.
    EXPECT_EQ(json::parse(kRowText).get<SessionRow>(), kRow);
    EXPECT_EQ(json::parse(serialize_kept_chat(kept)).get<KeptChat>(), kept);
}

TEST(ChatRecords, RowReadersAcceptAndRefuse) {
    // The members most cases share, so that each case shows only what it varies; the cases that
    // need these members missing are written out.
    const std::string msg_tail = R"("content":"c","created_at":"t","origin_node":"n")";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {"message without model and data", R"({"id":"m","session_id":"s","role":"user","kind":"text",)" + msg_tail + "}",
         ""},
        {"message with any role text", R"({"id":"m","session_id":"s","role":"Robot","kind":"x",)" + msg_tail + "}", ""},
        {"message without kind", R"({"id":"m","session_id":"s","role":"user",)" + msg_tail + "}",
         "missing field `kind`"},
        {"message with null kind", R"({"id":"m","session_id":"s","role":"user","kind":null,)" + msg_tail + "}",
         "kind: invalid type: null, expected a string"},
        {"message without origin_node",
         R"({"id":"m","session_id":"s","role":"user","kind":"text","content":"c","created_at":"t"})",
         "missing field `origin_node`"},
        {"first missing member named", R"({"content":"c"})", "missing field `id`"},
        {"message given id twice",
         R"({"id":"m","id":"m2","session_id":"s","role":"user","kind":"text",)" + msg_tail + "}",
         "duplicate field `id`"},
        {"unknown members skipped, also twice",
         R"({"x":[1,{"y":[2]}],"x":null,"id":"m","session_id":"s","role":"user","kind":"text",)" + msg_tail + "}",
         ""},
        {"array form", R"(["m","s","user","c",null,"text",null,"t","n"])", ""},
        {"array form too short", R"(["m","s","user","c",null,"text",null,"t"])",
         "invalid length 8, expected struct MessageRow with 9 elements"},
        {"array form too long", R"(["m","s","user","c",null,"text",null,"t","n","extra"])", "trailing characters"},
        {"a string is no record", R"("m")", "invalid type: string \"m\", expected struct MessageRow"},
        {"number for a string", R"({"id":1})", "id: invalid type: integer `1`, expected a string"},
    };
    // One loop serves both outcomes. If the text reads, the error expected must be empty; if it
    // throws, the message must match exactly. An empty error in the table thus means the record
    // has to be accepted.
    for (const auto& c : cases) {
        try {
            (void)parse_message_row(c.text);
            EXPECT_EQ(c.error, "") << c.what;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
    }
    EXPECT_THROW(parse_message_row(R"({"id":"m")"), Error);  // malformed JSON: the parser's own text
    // The nine elements are complete and valid here; the refusal comes from the text left after
    // the closing bracket.
    EXPECT_THROW(parse_message_row(R"(["m","s","user","c",null,"text",null,"t","n"] x)"), Error);
    // A row keeps its role as free text, also in the array form, so an unknown role does not make
    // a stored message unreadable.
    EXPECT_EQ(parse_message_row(R"(["m","s","Robot","c",null,"text",null,"t","n"])").role, "Robot");
}

TEST(ChatRecords, SessionRowDigestAndKeptChatRefusals) {
    // The provider is left out so that each line below can add it with a different project, and so
    // that the base alone gives the missing field error.
    const std::string base = R"("id":"s","agent":"a","title":"t","model":"m","created_at":"c","updated_at":"u",)"
                             R"("origin_node":"n")";
    // A null project and an absent one both read as no project, though a missing provider is
    // refused.
    EXPECT_EQ(parse_session_row("{" + base + R"(,"provider":"p","project":null})").project, std::nullopt);
    EXPECT_EQ(parse_session_row("{" + base + R"(,"provider":"p"})").project, std::nullopt);
    EXPECT_EQ(parse_session_row("{" + base + R"(,"provider":"p","project":"x"})").project, "x");
    EXPECT_EQ(parse_session_row(R"(["s","a",null,"t","p","m","c","u","n"])").project, std::nullopt);
    // Gives the error's message, or an empty string when the text was accepted. Comparing the
    // result with "" for inequality therefore asks only for a refusal, without fixing the wording.
    auto refused = [](auto parse, const std::string& text) -> std::string {
        try {
            parse(text);
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refused(parse_session_row, "{" + base + "}"), "missing field `provider`");
    EXPECT_EQ(refused(parse_session_row, R"(["s","a",null,"t","p","m","c","u"])"),
              "invalid length 8, expected struct SessionRow with 10 elements");

    EXPECT_EQ(parse_session_digest(R"({"id":"s","updated_at":"u","msg_count":-1,"last_msg":""})"),
              (SessionDigest{"s", "u", -1, ""}));
    // The largest signed 64-bit count still reads; the same number plus one, 9223372036854775808,
    // is refused below instead of wrapping to a negative count.
    EXPECT_EQ(parse_session_digest(R"(["s","u",9223372036854775807,"x"])").msg_count, INT64_MAX);
    EXPECT_EQ(refused(parse_session_digest, R"({"id":"s","updated_at":"u","msg_count":1,"last_msg":null})"),
              "last_msg: invalid type: null, expected a string");
    // The number must be written as an integer: 3.0 and 1e2 are whole in value but are refused for
    // their form.
    EXPECT_NE(refused(parse_session_digest, R"({"id":"s","updated_at":"u","msg_count":3.0,"last_msg":""})"), "");
    EXPECT_NE(refused(parse_session_digest, R"({"id":"s","updated_at":"u","msg_count":1e2,"last_msg":""})"), "");
    EXPECT_NE(refused(parse_session_digest,
                      R"({"id":"s","updated_at":"u","msg_count":9223372036854775808,"last_msg":""})"),
              "");

    EXPECT_EQ(refused(parse_kept_chat, R"({"session":)" + kRowText + "}"), "missing field `messages`");
    // An error inside a list carries the index of its element, so the broken message can be found
    // in a long chat.
    EXPECT_EQ(refused(parse_kept_chat, R"({"session":)" + kRowText + R"(,"messages":[{"id":"m"}]})"),
              "messages[0]: missing field `session_id`");
    // A second document after a complete chat is refused, though trailing whitespace is not.
    EXPECT_NE(refused(parse_kept_chat, R"({"session":)" + kRowText + R"(,"messages":[]} {})"), "");
}

// The sync log's fast writer gives the field table's bytes for every entry whose texts are UTF-8 and
// whose payload is in the form this store writes; whatever it writes, the field table reads back as
// an entry that the generic writer writes to the same bytes.
TEST(ChatRecords, SyncLogFastWriterMatchesTheFieldTable) {
    // The fast writer appends to a string the caller owns, so the helper starts each entry with an
    // empty one.
    auto fast = [](const SyncLogEntry& e) {
        std::string out;
        append_sync_log_entry(out, e);
        return out;
    };
    auto generic = [](const SyncLogEntry& e) {
        std::string out;
        rec::write_record_json(out, e);
        return out;
    };
    // The payload is held as JSON text but goes out nested, as the expected text below shows,
    // unlike the quoted data of a message row.
    const SyncLogEntry base{"session", "s1", "node-a", "upsert", std::string(R"({"id":"s1"})"), 7,
                            "2025-03-01T09:30:00Z"};
    EXPECT_EQ(fast(base), R"({"entity":"session","entity_id":"s1","node_id":"node-a","op":"upsert",)"
                          R"("payload":{"id":"s1"},"seq":7,"ts":"2025-03-01T09:30:00Z"})");

    // Empty text, characters of two to four bytes, control bytes with and without short escapes,
    // the byte 7F, and quotes, backslashes and slashes: the places where two escaping routines
    // could differ.
    const std::string odd_texts[] = {"", "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80", "\x01\x1f\n\t\b\f\r\x7f",
                                     R"("q" \ / \\")"};
    // These are compact, with sorted keys, which is the form that must match byte for byte. The
    // numbers are the largest unsigned and the smallest signed 64-bit values, so a detour through
    // a double would lose digits and fail.
    const std::optional<std::string> payloads[] = {
        std::nullopt,
        "{}",
        "[]",
        "\"\"",
        R"({"a":"caf)" "\xc3\xa9" R"( \"q\" \\ \u0001","b":[18446744073709551615,-9223372036854775808,0],)"
        R"("c":{"d":null,"e":true}})",
    };
    const int64_t seqs[] = {0, -1, INT64_MAX, INT64_MIN};
    std::vector<SyncLogEntry> same;
    for (const std::string& text : odd_texts) {
        SyncLogEntry e = base;
        // Every text member gets the odd text at once, so none of them can be written without
        // escaping unnoticed.
        e.entity = e.entity_id = e.node_id = e.op = e.ts = text;
        same.push_back(e);
    }
    for (const auto& payload : payloads) {
        SyncLogEntry e = base;
        e.payload = payload;
        same.push_back(e);
    }
    for (int64_t seq : seqs) {
        SyncLogEntry e = base;
        e.seq = seq;
        same.push_back(e);
    }
    // Each entry is checked twice: the bytes must equal the generic writer's, and reading them
    // must give the entry back, which rules out both writers losing the same thing.
    for (const SyncLogEntry& e : same) {
        const std::string written = fast(e);
        EXPECT_EQ(written, generic(e)) << written;
        EXPECT_EQ(rec::read_json_text<SyncLogEntry>(written), e) << written;
    }

    // Payloads in other forms go out keyed (members by name, escapes and numbers as a keyed value
    // writes them), texts that are not UTF-8 repaired; a payload that is not JSON goes out as null.
    const struct {
        std::string payload;
        std::string written;
    } others[] = {
        {R"({"b":1, "a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
        {R"({"a":"\u00e9\/"})", "{\"a\":\"\xc3\xa9/\"}"},
        {R"({"a":1.0,"b":1e2})", R"({"a":1.0,"b":100.0})"},
        {"null", "null"},
        {"not json", "null"},
        {R"({"a":1,"a":2})", "null"},
        {"", "null"},
    };
    for (const auto& c : others) {
        SyncLogEntry e = base;
        e.payload = c.payload;
        const std::string written = fast(e);
        // Searching with the member name before and the sequence number after pins the whole
        // payload; the value alone could match inside a longer one.
        EXPECT_NE(written.find(",\"payload\":" + c.written + ",\"seq\":7,"), std::string::npos) << written;
        // The entry read back differs from the one written, so equality is asked of the text:
        // writing it again must change nothing.
        EXPECT_EQ(generic(rec::read_json_text<SyncLogEntry>(written)), written) << c.payload;
    }
    SyncLogEntry broken = base;
    broken.entity = "ses\xff";
    // For broken text the fast writer must give what repairing the generic writer's finished
    // output gives.
    EXPECT_EQ(fast(broken), utf8_lossy(generic(broken)));
    // The bad byte comes back as one U+FFFD after "ses", so the entry stays readable but no longer
    // equals the original.
    EXPECT_EQ(rec::read_json_text<SyncLogEntry>(fast(broken)).entity, "ses\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvane

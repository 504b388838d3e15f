/*
 * Checks the exact JSON text of answers about chats, messages, tool servers and automations, plus
 * the forms of times and floats. Whole texts are compared, so member order counts as much as
 * values. Parsed entries and stored rows go through separate functions, and the tests show where
 * their results differ. The chat list is made in two steps: chat_list_text() writes what the
 * stored facts give and names the homes it needs, then chat_list_answer() puts in their names and
 * states.
 */
#include <gtest/gtest.h>

#include "server/api/records/answer_records.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/settings_lists.hpp"
#include "core/record/json_reader.hpp"
#include "core/record/record_io.hpp"

namespace corvane {
namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to be valid
// date-times.
SysTime stamp_at(const char* text) { return *parse_rfc3339(text); }

TEST(AnswerRecords, ChatsAndMessagesAsWholeTexts) {
    const Session s{"s1", "ann", std::nullopt, "New chat", {"local", "m.gguf"},
                    stamp_at("2025-03-01T09:30:00.250Z"), stamp_at("2025-03-01T09:30:00Z")};
    // The fraction is written with three digits when it is not zero and left out when it is, as
    // the two times show.
    EXPECT_EQ(session_entries_json({s}).dump(),
              R"([{"id":"s1","agent":"ann","project":null,"title":"New chat","model":{"provider":"local","model":"m.gguf"},)"
              R"("created_at":"2025-03-01T09:30:00.250Z","updated_at":"2025-03-01T09:30:00Z"}])");

    MessageEntry m{"m1", "s1", role_from_text("bot"), "hi", stamp_at("2025-03-01T09:30:00.000001Z"), std::nullopt, "text",
                   std::nullopt};
    // The role text "bot" is written as "user", and a single microsecond needs six digits of
    // fraction.
    EXPECT_EQ(message_entry_json(m).dump(),
              R"({"id":"m1","session_id":"s1","role":"user","content":"hi","created_at":"2025-03-01T09:30:00.000001Z",)"
              R"("model":null,"kind":"text","data":null})");
    m.data = nlohmann::json{{"ok", true}};
    m.model = "local/m";
    // The same entry as a plain nlohmann::json value comes out sorted by name, whereas
    // message_entry_json() keeps the declared order with id first.
    EXPECT_EQ(message_entry_value(m).dump(),
              R"({"content":"hi","created_at":"2025-03-01T09:30:00.000001Z","data":{"ok":true},"id":"m1",)"
              R"("kind":"text","model":"local/m","role":"user","session_id":"s1"})");
}

// The messages route writes each stored row once: `data` nested as stored (its own member order),
// null when there is none or it is not JSON; roles and kinds read as the page knows them.
TEST(AnswerRecords, StoredMessages) {
    // Covers three repairs in one row: the role "bot" becomes "user", the empty kind becomes
    // "text", and the stray FF byte becomes the replacement character.
    MessageRow row{"m1", "s1", "bot", "caf\xFF", std::nullopt, "", std::string(R"({"z":1,"a":[true]})"),
                   "2025-03-01T09:30:00+00:00", "node-a"};
    MessageRow odd = row;
    odd.role = "tool";
    odd.kind = "tool";
    odd.model = "gpt-x";
    // Unfinished JSON must turn into null; pasted in as stored it would spoil the whole array.
    odd.data = "{not json";
    MessageRow none = odd;
    none.data.reset();
    // Inside `data` z stays ahead of a, so the stored text is not sorted. Times keep their +00:00
    // here, unlike in the chat list. The literal is broken around the EF BF BD bytes because raw
    // strings do not process escapes.
    EXPECT_EQ(message_rows_answer({row, odd, none}),
              R"([{"id":"m1","session_id":"s1","role":"user","content":"caf)" "\xEF\xBF\xBD" R"(","model":null,"kind":"text",)"
              R"("data":{"z":1,"a":[true]},"created_at":"2025-03-01T09:30:00+00:00","origin_node":"node-a"},)"
              R"({"id":"m1","session_id":"s1","role":"tool","content":"caf)" "\xEF\xBF\xBD" R"(","model":"gpt-x","kind":"tool",)"
              R"("data":null,"created_at":"2025-03-01T09:30:00+00:00","origin_node":"node-a"},)"
              R"({"id":"m1","session_id":"s1","role":"tool","content":"caf)" "\xEF\xBF\xBD" R"(","model":"gpt-x","kind":"tool",)"
              R"("data":null,"created_at":"2025-03-01T09:30:00+00:00","origin_node":"node-a"}])");
    EXPECT_EQ(message_rows_answer({}), "[]");
}

// The chat list: a row as every answer writes a chat, then the route's marks; the homes' names and
// states go in where the kept text says, each piece repaired where it is not UTF-8.
TEST(AnswerRecords, ChatList) {
    const SessionRow s{"s1", "ann", std::string("p"), "T", "local", "m", "2025-03-01T09:30:00+00:00",
                       "2025-03-01T09:30:00Z", "node-a"};
    ListFacts facts;
    // chats, listed and served_by run in parallel: index 1 is not listed and drops out, and index
    // 2 is the one served by node-b.
    facts.chats = {s, s, s};
    facts.chats[2].title = "caf\xFF";
    facts.listed = {true, false, true};
    facts.served_by = {std::nullopt, std::nullopt, "node-b"};
    // Looked up by chat id, not by index, so both remaining rows carry the mark.
    facts.shared = {{"s1", "all"}};
    const ListText text = chat_list_text(facts);
    // Only the chat with a serving node asks for a home. The names passed to chat_list_answer()
    // below match this list entry for entry.
    ASSERT_EQ(text.homes.size(), 1u);
    EXPECT_EQ(text.homes[0].node, "node-b");
    // The closing brace is left off on purpose, so that the home members can be appended; the
    // first chat gets its brace in the comparison.
    const std::string chat =
        R"({"id":"s1","agent":"ann","project":"p","title":"T","model":{"provider":"local","model":"m"},)"
        R"("created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:30:00Z","shared":"all")";
    const std::string odd = R"({"id":"s1","agent":"ann","project":"p","title":"caf)" "\xEF\xBF\xBD" R"(",)"
        R"("model":{"provider":"local","model":"m"},"created_at":"2025-03-01T09:30:00Z",)"
        R"("updated_at":"2025-03-01T09:30:00Z","shared":"all")";
    EXPECT_EQ(chat_list_answer(text, {{"Lap\xC3", true}}),
              "[" + chat + "}," + odd + R"(,"home":"node-b","home_name":"Lap)" "\xEF\xBF\xBD" R"(","home_online":true}])");
    ListFacts none;
    EXPECT_EQ(chat_list_answer(chat_list_text(none), {}), "[]");
}

// Stored times in the answers' form: the store's own form changes only its ending, and whatever the
// text, the result is what reading and writing it again gives.
TEST(AnswerRecords, StoredTimesInTheAnswersForm) {
    // A null answer means that no fixed text is expected and the result is only compared with
    // parsing and writing again. Fractions come in groups of three digits: .5 becomes .500,
    // .250000 becomes .250 and .000 vanishes. Offsets are worked into the time: 04:00 at -05:30 is
    // 09:30Z.
    const struct {
        const char* stored;
        const char* answer;
    } cases[] = {
        {"2025-03-01T09:30:00+00:00", "2025-03-01T09:30:00Z"},
        {"2025-03-01T09:30:00.250+00:00", "2025-03-01T09:30:00.250Z"},
        {"2025-03-01T09:30:00.000250+00:00", "2025-03-01T09:30:00.000250Z"},
        {"2025-03-01T09:30:00.123456789+00:00", "2025-03-01T09:30:00.123456789Z"},
        {"2024-02-29T23:59:59.999+00:00", "2024-02-29T23:59:59.999Z"},
        {"1678-01-01T00:00:00+00:00", "1678-01-01T00:00:00Z"},
        {"2261-12-31T23:59:59.000000001+00:00", "2261-12-31T23:59:59.000000001Z"},
        // Read and written again.
        {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"},
        {"2025-03-01T09:30:00.000+00:00", "2025-03-01T09:30:00Z"},
        {"2025-03-01T09:30:00.250000+00:00", "2025-03-01T09:30:00.250Z"},
        {"2025-03-01T09:30:00.5+00:00", "2025-03-01T09:30:00.500Z"},
        {"2025-03-01T11:30:00+02:00", "2025-03-01T09:30:00Z"},
        {"2025-03-01T04:00:00.120000-05:30", "2025-03-01T09:30:00.120Z"},
        {"2025-03-01t09:30:00+00:00", nullptr},
        {"2023-02-29T00:00:00+00:00", nullptr},
        {"2025-13-01T00:00:00+00:00", nullptr},
        {"2025-03-01T24:00:00+00:00", nullptr},
        {"2016-12-31T23:59:60+00:00", nullptr},
        {"1600-03-01T00:00:00+00:00", nullptr},
        {"2025-03-01T09:30:00.25+00:00", nullptr},
        {"2025-03-01 09:30:00+00:00", nullptr},
        {"+2025-03-01T09:30:00+00:00", nullptr},
    };
    for (const auto& c : cases) {
        std::string text = c.stored;
        // Rewrites the string in place, hence the copy; the stored form is still needed for the
        // second comparison.
        to_answer_time(text);
        if (c.answer) {
            EXPECT_EQ(text, c.answer) << c.stored;
        }
        // Texts that are no date-time read as the current time; those are not compared.
        if (auto parsed = parse_rfc3339(c.stored)) {
            EXPECT_EQ(text, json_time(*parsed)) << c.stored;
        }
    }
}

TEST(AnswerRecords, ToolServersAndAutomations) {
    EXPECT_EQ(mcp_tools_json({{"fs", "read", ""}}).dump(), R"([{"server":"fs","name":"read","description":""}])");
    McpServerConfig c;
    c.label = "Files";
    c.command = "srv";
    // An unset label is left out altogether, while an unset command, url or auth is written as
    // null.
    EXPECT_EQ(tool_server_item("a", McpServerConfig{}).dump(),
              R"({"config":{"args":[],"auth":null,"command":null,"description":"","enabled":true,"env":{},"kind":"stdio","url":null},"id":"a"})");
    EXPECT_EQ(tool_server_item("b", c).dump(),
              R"({"config":{"args":[],"auth":null,"command":"srv","description":"","enabled":true,"env":{},"kind":"stdio","label":"Files","url":null},"id":"b"})");
    TriggerConfig t;
    t.id = "ann-inbox";
    t.kind = TriggerKind::watch;
    t.agent = "ann";
    t.prompt = "p";
    EXPECT_EQ(triggers_json({t}).dump(),
              R"([{"id":"ann-inbox","kind":"watch","agent":"ann","project":null,"model":null,"enabled":true,)"
              R"("schedule":null,"path":null,"token":null,"account":null,"prompt":"p","description":"","via_rendezvous":false}])");
    t.label = "Inbox";
    // Once set, the label appears directly after the id. Only its place is in question, so the
    // start of the text is enough.
    EXPECT_TRUE(triggers_json({t}).dump().starts_with(R"([{"id":"ann-inbox","label":"Inbox","kind":"watch",)"));
}

TEST(AnswerRecords, PassedOnRequestsWriteInDeclaredOrder) {
    // An empty agent is written as "", while the optional members without a value in the next
    // check become null.
    EXPECT_EQ(record_to_json(SendBody{"hi", {"a.txt"}, ""}).dump(), R"({"text":"hi","attachments":["a.txt"],"agent":""})");
    EXPECT_EQ(record_to_json(CreateSession{"ann", std::nullopt, "@n1/local/m", std::nullopt}).dump(),
              R"({"agent":"ann","project":null,"model":"@n1/local/m","title":null})");
}

TEST(AnswerRecords, FloatTextsOfRecordFaults) {
    // Plain notation covers 0.00001 and 1e15, while 1e-6 and 1e16 switch to an exponent. Whole
    // numbers in plain notation get ".0", exponents carry no plus sign, and negative zero keeps
    // its sign.
    struct {
        double value;
        const char* text;
    } cases[] = {{1.0, "1.0"},        {0.1, "0.1"},       {-2.5, "-2.5"},   {1e20, "1e20"},
                 {1.5e-7, "1.5e-7"},  {1e15, "1000000000000000.0"},         {1e16, "1e16"},
                 {0.00001, "0.00001"}, {1e-6, "1e-6"},    {123456.789, "123456.789"}, {-0.0, "-0.0"}};
    for (const auto& c : cases) EXPECT_EQ(rec::shortest_float_text(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace corvane

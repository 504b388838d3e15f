/*
 * Drives the ask tools through ask_choices_call() and compares the text and error flag that come
 * back, using a chat store in a temporary directory. Interview mode lives in that store under
 * "interview." plus the chat id, so what kv_set(), set_interview_mode() or the done tool writes is
 * what interview_mode_on() reads next. The tool definitions are checked apart, since they need no
 * store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"
#include "core/turn/ask.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

class Ask : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because its path comes from dir. Members are destroyed in reverse order,
    // so the store goes before the directory object.
    ChatStore store = open_chat_store(dir / "mossgate.db", "node-1");
};

json question(json text, json options) { return json{{"question", std::move(text)}, {"options", std::move(options)}}; }

TEST_F(Ask, CardsAreChecked) {
    // The second choice has no label and the card is still accepted: choices are counted, not
    // searched for a label.
    const json two = json::array({{{"label", "Yes"}}, {{"description", "no label"}}});
    const json q = question("Which?", two);
    const std::string card = "The card is in front of the person. Stop here; their answers arrive as their next message.";
    const std::string few = "Give one to three questions.";
    const std::string each = "Each question needs its text and two to four choices.";
    // A wrong list gives the "few" text: empty, four long, a bare string, or an object where the
    // array belongs. A wrong question gives "each": one or five choices, or a blank or absent
    // text, even when a good question stands before it.
    struct Case {
        json input;
        ToolOutput want;
    } cases[] = {
        {json{{"questions", json::array({q})}}, {card, false}},
        {json{{"questions", json::array({q, q, q})}}, {card, false}},
        {json{{"questions", json::array({question("Plain?", json::array({"Yes", "No"}))})}}, {card, false}},
        {json{{"questions", json::array()}}, {few, true}},
        {json{{"questions", json::array({q, q, q, q})}}, {few, true}},
        {json("questions"), {few, true}},
        {json{{"questions", q}}, {few, true}},
        {json{{"questions", json::array({question("One?", json::array({"a"}))})}}, {each, true}},
        {json{{"questions", json::array({question("Five?", json::array({1, 2, 3, 4, 5}))})}}, {each, true}},
        {json{{"questions", json::array({q, question("   ", two)})}}, {each, true}},
        {json{{"questions", json::array({json{{"options", two}}})}}, {each, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask_choices_call(store, "c1", "builtin__ask__choices", c.input), c.want) << c.input.dump();
    EXPECT_EQ(ask_choices_call(store, "c1", "builtin__ask__maybe", json::object()),
              (ToolOutput{"unknown tool: builtin__ask__maybe", true}));
}

TEST_F(Ask, InterviewModeIsExactlyOneAndDoneTurnsItOff) {
    EXPECT_FALSE(interview_mode_on(store, "c1"));
    // Near misses of "1" all read as off, so the stored value is compared whole, without trimming
    // or parsing it as a number.
    for (const char* value : {"1 ", "true", "01", ""}) {
        store.kv_set("interview.c1", value);
        EXPECT_FALSE(interview_mode_on(store, "c1")) << value;
    }
    set_interview_mode(store, "c1", true);
    EXPECT_TRUE(interview_mode_on(store, "c1"));
    // The done tool takes no arguments, so a null input is no error.
    EXPECT_EQ(ask_choices_call(store, "c1", "builtin__ask__done", nullptr),
              (ToolOutput{"Interview mode is off for this chat. Carry on with the work.", false}));
    EXPECT_EQ(store.kv_get("interview.c1"), "0");
    // Chat c2 has no stored value yet; done still succeeds and writes "0" for it.
    EXPECT_EQ(ask_choices_call(store, "c2", "builtin__ask__done", nullptr).is_error, false);
    EXPECT_EQ(store.kv_get("interview.c2"), "0");
}

TEST(AskTools, TwoDefinitionsInOrder) {
    const auto defs = ask_tool_definitions();
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "builtin__ask__choices");
    EXPECT_EQ(defs[0].parameters["properties"]["questions"]["items"]["properties"]["options"]["maxItems"], 4);
    // nlohmann::json keeps object keys sorted, which is why "properties" comes before "type" in
    // the dump.
    EXPECT_EQ(defs[1].parameters.dump(), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace corvane

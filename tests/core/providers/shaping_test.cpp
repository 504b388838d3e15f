/*
 * Checks how a chat is rewritten for models that take no tools or no system messages. Tool calls
 * and results become bracketed text, and neighbouring turns of one role are joined so that the
 * roles alternate. System messages move into the request's system prompt, where the note about
 * missing tools is added too.
 */
#include <gtest/gtest.h>

#include "core/providers/shaping.hpp"

namespace corvane {
namespace {

ModelMessage msg(Role role, std::vector<MessagePart> parts) { return ModelMessage{role, std::move(parts)}; }
TextPart text(std::string t) { return TextPart{std::move(t)}; }

TEST(Shaping, ToolTurnsBecomeBracketedText) {
    auto out = tool_turns_as_text({
        msg(Role::user, {text("find it")}),
        msg(Role::assistant, {text("Looking."), ToolUsePart{"c1", "search", {{"q", "x"}}}}),
        msg(Role::tool, {ToolResultPart{"c1", "found", false}}),
        msg(Role::tool, {ToolResultPart{"c9", std::string(2000, 'o'), true}}),
        msg(Role::user, {text("thanks")}),
        msg(Role::assistant, {text("done")}),
    });
    // Both tool results become user text and join the "thanks" after them, so six messages give
    // four.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], msg(Role::assistant, {text("Looking.\n\n[Used the tool search with {\"q\":\"x\"}]")}));
    // The id "c1" leads back to the call and so to the tool's name. No call has the id "c9", so
    // its result speaks of "the tool". Its 2000 characters are cut to 1500.
    EXPECT_EQ(out[2], msg(Role::user, {text("[search answered: found]\n\n[the tool failed: " + std::string(1500, 'o') +
                                            "]\n\nthanks")}));
    EXPECT_EQ(out[3], msg(Role::assistant, {text("done")}));
}

TEST(Shaping, CutsByCharactersAndFoldsRoles) {
    std::string input(299, 'a');
    auto out = tool_turns_as_text({
        msg(Role::system, {text("s1")}),
        msg(Role::system, {text("s2")}),
        msg(Role::assistant, {ToolUsePart{"c", "t", std::string(400, '\xC3') + ""}}),
        msg(Role::user, {}),
        msg(Role::system, {text("late")}),
        msg(Role::user, {text(""), ImagePart{"image/png", "AAA"}}),
    });
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], msg(Role::system, {text("s1\n\ns2")}));
    // After the system text a user turn has to come first, so one is put in before the
    // assistant's.
    EXPECT_EQ(out[1], msg(Role::user, {text("(Earlier in this conversation:)")}));
    // The empty user message and the empty text part leave nothing behind, and a system message
    // after the start of the chat becomes user text.
    EXPECT_EQ(out[3], msg(Role::user, {text("late"), ImagePart{"image/png", "AAA"}}));

    // A compact input of 301 characters keeps 300, counted in characters.
    const std::string e_acute = "\xC3\xA9";
    std::string long_text;
    for (int i = 0; i < 299; ++i) long_text += e_acute;  // with the quotes: 301 characters
    out = tool_turns_as_text({msg(Role::assistant, {ToolUsePart{"c", "t", long_text}})});
    const std::string expected_input = "\"" + long_text;  // 300 characters: the closing quote is cut
    // The kept input is 599 bytes, 1 + 299 × 2, so a cut at 300 bytes would give a different text.
    EXPECT_EQ(out[1], msg(Role::assistant, {text("[Used the tool t with " + expected_input + "]")}));
}

TEST(Shaping, SystemTextMovesIntoTheSystemPrompt) {
    ChatRequest request;
    request.system = "Base.";
    request.messages = {msg(Role::system, {text("one")}), msg(Role::system, {text("two")}), msg(Role::user, {text("hi")})};
    request.tools = {ToolDef{"t", "d", nlohmann::json::object()}};
    // Copied before the first call changes the request, so the second has to move the system
    // messages by itself.
    ChatRequest no_tools = request;
    adapt_chat_for_template(request);
    EXPECT_EQ(request.system, "Base.\n\none\n\ntwo");
    EXPECT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.tools.size(), 1u);

    no_tools_system_note(no_tools);
    EXPECT_TRUE(no_tools.tools.empty());
    EXPECT_EQ(no_tools.system, std::string("Base.\n\none\n\ntwo\n\n") + kNoToolsSystemNote);

    ChatRequest plain;
    plain.messages = {msg(Role::user, {text("hi")})};
    // A request without tools gets no note, and its system prompt stays unset rather than empty.
    no_tools_system_note(plain);
    EXPECT_FALSE(plain.system);
    EXPECT_EQ(std::string(kNoToolsSystemNote).size(), 111u);
}

}  // namespace
}  // namespace corvane

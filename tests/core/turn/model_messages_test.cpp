// Stored messages as the messages a model is sent, and the shortening of tool results.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/turn/model_messages.hpp"
#include "core/turn/turn_fixture.hpp"

namespace corvane {
namespace {

using nlohmann::json;

ChatMessage stored(Role role, std::string content, std::optional<json> data = std::nullopt, std::string kind = "text") {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    m.data = std::move(data);
    m.kind = std::move(kind);
    return m;
}

// A complete record of one call. The call's arguments and its output are both read from here, not
// from the text of the stored message.
json tool_record(const std::string& id, const std::string& output) {
    return json{{"id", id}, {"name", "builtin__files__read_file"}, {"input", {{"path", "a"}}}, {"output", output}, {"is_error", false}};
}

class ModelMessages : public test::TurnFixture {
protected:
    // The chat belongs to "own"; answering names the agent the messages are prepared for, which
    // decides whose replies count as its own.
    std::vector<ModelMessage> history(std::vector<ChatMessage> messages, const std::string& answering) {
        return runtime.run(history_for_model(paths, *runtime.blocking, "c1", std::move(messages), false, answering, "own",
                                             {{"own", "Own"}, {"guest", "Guest"}}));
    }
};

// The first record joins the assistant text before it. The second follows a result, so it opens an
// assistant message of its own, as does t3 after the person's text. The record with just an id,
// the system note and the summary are left out.
TEST_F(ModelMessages, ARoundBecomesCallsAndResults) {
    // The tool messages hold "x", "y" and "w" as text, yet the results expected below are "one",
    // "two" and "three" from their records.
    const auto got = history({stored(Role::user, "hi"), stored(Role::assistant, "Looking."),
                              stored(Role::tool, "x", tool_record("t1", "one")), stored(Role::tool, "y", tool_record("t2", "two")),
                              stored(Role::tool, "z", json{{"id", "broken"}}), stored(Role::system, "note"),
                              stored(Role::system, "sum", json{{"covers", "x"}}, "summary"), stored(Role::user, "again"),
                              stored(Role::tool, "w", tool_record("t3", "three"))},
                             "own");
    const std::vector<ModelMessage> want{
        {Role::user, {TextPart{"hi"}}},
        {Role::assistant, {TextPart{"Looking."}, ToolUsePart{"t1", "builtin__files__read_file", {{"path", "a"}}}}},
        {Role::tool, {ToolResultPart{"t1", "one", false}}},
        {Role::assistant, {ToolUsePart{"t2", "builtin__files__read_file", {{"path", "a"}}}}},
        {Role::tool, {ToolResultPart{"t2", "two", false}}},
        {Role::user, {TextPart{"again"}}},
        {Role::assistant, {ToolUsePart{"t3", "builtin__files__read_file", {{"path", "a"}}}}},
        {Role::tool, {ToolResultPart{"t3", "three", false}}},
    };
    EXPECT_EQ(got, want);
}

// A reply without data belongs to the chat's own agent. For "guest" it turns into a user message
// headed "(Own replied:)", while the guest's own reply stays an assistant message. An agent with
// no known name is shown by its id, "left".
TEST_F(ModelMessages, OtherAgentsAnswersAreSaidToTheAnsweringAgent) {
    const std::vector<ChatMessage> chat{stored(Role::assistant, "mine"),
                                        stored(Role::assistant, "theirs", json{{"agent", "guest"}, {"name", "Guest"}}),
                                        stored(Role::assistant, "gone", json{{"agent", "left"}})};
    EXPECT_EQ(history(chat, "guest"),
              (std::vector<ModelMessage>{{Role::user, {TextPart{"(Own replied:)\nmine"}}},
                                         {Role::assistant, {TextPart{"theirs"}}},
                                         {Role::user, {TextPart{"(left replied:)\ngone"}}}}));
    // The same message prepared for "own" keeps the assistant role and gets no heading.
    EXPECT_EQ(history(chat, "own")[0], (ModelMessage{Role::assistant, {TextPart{"mine"}}}));
}

TEST(ToolResults, TheModelIsShownTextWithinTheBudget) {
    // An unknown window gets a fixed budget. Otherwise the budget follows the window but doesn't
    // go below 2000: 1500 gives 2000, and 2001 gives 2001.
    EXPECT_EQ(tool_result_budget(0), 204800u);
    EXPECT_EQ(tool_result_budget(1500), 2000u);
    EXPECT_EQ(tool_result_budget(2001), 2001u);

    // 300 bytes with one NUL are replaced by the note, while the 150 bytes below, also with a NUL,
    // pass unchanged.
    const std::string binary = std::string(299, 'a') + '\0';
    EXPECT_EQ(non_text_result_note(binary, 2000), "[This result was not text, so it is left out.]");
    const std::string small = std::string(149, 'a') + '\0';
    EXPECT_EQ(non_text_result_note(small, 2000), small);
    // Exactly the budget is not too long, so nothing is cut.
    const std::string exact(2000, 'e');
    EXPECT_EQ(non_text_result_note(exact, 2000), exact);
    // 1999 + 2 + 7999 = 10000 bytes. A cut at 2000 would split the two-byte é, so it is dropped
    // whole and 1999 letters stay. The size is rounded down: 10000 / 1024 gives 9 KB.
    const std::string long_text = std::string(1999, 'a') + "\xC3\xA9" + std::string(7999, 'b');
    EXPECT_EQ(non_text_result_note(long_text, 2000),
              std::string(1999, 'a') +
                  "\n…[Cut here to fit the model's window: the full result was 9 KB. Ask for a smaller part if more is "
                  "needed.]");
}

TEST(ToolResults, EarlierPicturesAndLongResultsAreTrimmed) {
    const ImagePart picture{"image/png", "AAAA"};
    std::vector<ModelMessage> messages{
        {Role::user, {TextPart{"one"}, picture}},
        {Role::tool, {ToolResultPart{"t", std::string(5000, 'r'), false}, picture}},
        {Role::user, {TextPart{"two"}, picture}},
        {Role::user, {TextPart{"three"}}},
    };
    // Half the window is 750, which is raised to the lower limit of 1000.
    trim_history_for_model(messages, 1500);  // limit 1000
    EXPECT_EQ(messages[0].parts, (std::vector<MessagePart>{TextPart{"one"}}));
    // The message after this one has no picture, so "newest" means the last user message that has
    // one, not the last message.
    EXPECT_EQ(messages[2].parts.size(), 2u);  // the newest picture stays
    EXPECT_EQ(messages[1].parts.size(), 2u);  // pictures of tool messages stay
    EXPECT_TRUE(std::get<ToolResultPart>(messages[1].parts[0]).content.starts_with(std::string(1000, 'r') + "\n…[Cut here"));
    // The limit is half the window, kept between 1000 and 4000: 6000 gives 3000, and 8192 would
    // give 4096 but stops at 4000. An unknown window also gets 4000.
    for (const auto& [window, kept] : std::vector<std::pair<uint64_t, size_t>>{{0, 4000}, {6000, 3000}, {8192, 4000}}) {
        std::vector<ModelMessage> one{{Role::tool, {ToolResultPart{"t", std::string(5000, 'r'), false}}}};
        trim_history_for_model(one, window);
        EXPECT_TRUE(std::get<ToolResultPart>(one[0].parts[0]).content.starts_with(std::string(kept, 'r') + "\n…")) << window;
    }
}

}  // namespace
}  // namespace corvane

// History since the latest summary, size estimates, context windows and compaction.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/turn/compact.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::openai_answer;

// Builds a message in memory, without a store. The kind and data defaults give plain text;
// summaries pass "summary" and usually a "covers" id.
ChatMessage message(std::string id, std::string content, std::string kind = "text", std::optional<json> data = {}) {
    ChatMessage m;
    m.id = std::move(id);
    m.content = std::move(content);
    m.kind = std::move(kind);
    m.data = std::move(data);
    return m;
}

TEST(History, StartsAfterWhatTheNewestSummaryCovers) {
    const std::vector<ChatMessage> plain{message("a", "x"), message("b", "y")};
    // With no summary, the whole chat is the history.
    EXPECT_FALSE(find_latest_summary(plain));
    EXPECT_EQ(history_since_summary(plain, std::nullopt).size(), 2u);

    // The start is one past the covered message: "b" is at index 1, so history starts at 2. An
    // unknown id, a number, data that is no object, or no data at all gives 0, so nothing is
    // dropped from the history.
    struct Case {
        std::optional<json> data;
        size_t start;
    } cases[] = {
        {json{{"covers", "b"}}, 2}, {json{{"covers", "zz"}}, 0}, {json{{"covers", 5}}, 0},
        {json("covers"), 0},        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::vector<ChatMessage> chat{message("a", "x"), message("b", "y"), message("c", "z"),
                                      message("s", "sum", "summary", c.data)};
        auto latest = find_latest_summary(chat);
        ASSERT_TRUE(latest);
        // The index is the place of the summary itself, not of the message it covers.
        EXPECT_EQ(latest->index, 3u);
        EXPECT_EQ(latest->start, c.start);
    }
    // Only the newer of two summaries counts, even when the older covers a later message.
    std::vector<ChatMessage> two{message("a", "x"), message("b", "y"), message("s1", "old", "summary", json{{"covers", "b"}}),
                                 message("s2", "new", "summary", json{{"covers", "a"}})};
    EXPECT_EQ(find_latest_summary(two)->index, 3u);
    // The newer summary covers "a" at index 0, so history starts at 1 and holds b, s1 and s2.
    // Going by the older one would leave two.
    EXPECT_EQ(history_since_summary(two, find_latest_summary(two)).size(), 3u);
}

TEST(History, EstimatesCountContentAndDataButNoSummaries) {
    // Lengths are added up before dividing by four: 3 + 3 = 6 gives 1, while dividing for each
    // message would give 0.
    EXPECT_EQ(estimate_tokens(std::vector<ChatMessage>{message("a", "abc"), message("b", "def")}), 1u);
    const std::vector<ChatMessage> big{message("a", "", "text", json{{"k", std::string(10000, 'x')}}),
                                       message("s", std::string(400, 's'), "summary")};
    // Data counts up to about 4000 characters, so 10000 of them give 4000 / 4 = 1000. The 400
    // characters of the summary would have added 100 more.
    EXPECT_EQ(estimate_tokens(big), 1000u);
    // Without a setting the threshold is 80 percent: (6000 + 554) * 100 is held against 8192 * 80.
    // One token less falls short.
    EXPECT_TRUE(compaction_due(std::nullopt, 8192, 6000, 554, 0));   // 655400 >= 655360
    EXPECT_FALSE(compaction_due(std::nullopt, 8192, 6000, 553, 0));
    // A threshold of 0 turns compaction off, even with 9000 tokens in a window of 8192.
    EXPECT_FALSE(compaction_due(0, 8192, 9000, 0, 0));
    // A window of 0 means its size isn't known, so there is nothing to measure against and
    // compaction isn't due.
    EXPECT_FALSE(compaction_due(80, 0, 9000, 0, 0));
}

class Windows : public test::TurnFixture {};

TEST_F(Windows, ByProviderAndModel) {
    load();
    struct Case {
        std::string provider, model;
        uint64_t window;
    } cases[] = {
        {"anthropic", "@node/x", 200000}, {"pc-abc", "m", 0},           {"OpenAI", "m", 32000},
        {"ab", "@n/m", 0},                {"local", "variant:none", 8192}, {"openai", "x", 128000},
        {"ollama", "x", 8192},            {"starter", "x", 32000},      {"groq", "llama", 32000},
    };
    // Provider names match by exact case: "openai" has 128000, "OpenAI" gets the same 32000 as
    // groq. The "@" model gives 0 under "ab" but not under anthropic, whose own size comes first.
    // A 0 here keeps compaction_due() false.
    for (const auto& c : cases) EXPECT_EQ(context_window(*engine, c.provider, c.model), c.window) << c.provider;
}

class Compaction : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("ann", "Ann");
        load();
        open_chat("ann", "Chat", "m");
    }
    // Even turns are the person's and odd ones the agent's, with a letter for each: a, b, c and
    // on. The count restarts at every call, so a later add() begins again with a person's "a"
    // message.
    void add(int count, size_t size) {
        for (int i = 0; i < count; ++i)
            engine->chat_store.add_message(chat, i % 2 ? Role::assistant : Role::user, std::string(size, 'a' + i % 26),
                                           std::nullopt, "text", std::nullopt);
    }
    std::optional<ChatMessage> compact(bool force) { return runtime.run(compact_chat(engine, *runtime.blocking, chat, force)); }
};

TEST_F(Compaction, FewCandidatesLeaveNothingToDo) {
    add(5, 10);
    // Force doesn't lift the minimum: five messages are too few, and no model reply is queued
    // because none is asked for.
    EXPECT_FALSE(compact(true));
    add(1, 10);
    openai.chat(openai_answer({"Summary one."}));
    auto summary = compact(true);  // six: the two oldest are folded
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary->data)["folded"], 2);
    EXPECT_EQ(summary->role, Role::system);
    const json request = json::parse(openai.chat_requests().at(0).body);
    EXPECT_EQ(request["max_tokens"], 2048);
    // The two folded messages are the first two from add(5, 10): a person's "a" text and an
    // agent's "b" text. The four newest stay out of the request.
    EXPECT_EQ(request["messages"][1]["content"],
              "Conversation to summarise:\n\nPerson: " + std::string(10, 'a') + "\n\nAgent: " + std::string(10, 'b') + "\n\n");

    // The next compaction folds the earlier summary in and starts after the messages it covers.
    add(2, 10);
    openai.chat(openai_answer({"Summary two."}));
    ASSERT_TRUE(compact(true));
    // Six messages follow the covered ones: c, d, e and a from before, then the new a and b. Again
    // the two oldest are folded, so the text starts at "c"; the stored summary goes in on top and
    // isn't counted as a message.
    const std::string second = json::parse(openai.chat_requests().at(1).body)["messages"][1]["content"];
    EXPECT_TRUE(second.starts_with("An earlier summary of this conversation, to be folded into the new one:\n\nSummary one."
                                   "\n\nConversation to summarise:\n\nPerson: cccccccccc"));
}

TEST_F(Compaction, FailuresStoreNothing) {
    // Eight is more than the six needed, so the model is really asked and the failure comes from
    // its reply.
    add(8, 10);
    // A reply of blanks counts as no summary.
    openai.chat(openai_answer({"   "}));
    EXPECT_THROW(
        {
            try {
                compact(true);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "The model returned no summary.");
                // Thrown on after the text check, because EXPECT_THROW has to see the exception
                // itself.
                throw;
            }
        },
        Error);
    openai.chat(test::FakeReply::sse({test::openai_error("overloaded")}));
    EXPECT_THROW(compact(true), Error);
    // Still the eight added messages, after both a blank reply and an error from the model.
    EXPECT_EQ(engine->chat_store.list_messages(chat).size(), 8u);
    EXPECT_THROW(runtime.run(compact_chat(engine, *runtime.blocking, "missing", true)), Error);
}

// The kind is compared by exact case: "summary" is left out, while "Summary" stays as an ordinary
// message.
TEST(CompactRules, SummariesAreLeftOutOfWhatIsGathered) {
    const std::vector<ChatMessage> messages{message("a", "x"), message("s", "sum", "summary"), message("b", "y"),
                                            message("S", "sum", "Summary")};
    std::vector<std::string> ids;
    for (const ChatMessage* m : without_summaries(messages)) ids.push_back(m->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "S"}));
}

}  // namespace
}  // namespace corvane

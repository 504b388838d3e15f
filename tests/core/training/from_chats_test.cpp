/*
 * Checks how saved chats become a lesson book, a file with one training conversation per line.
 * Each test writes chats into a real store in a temporary folder, calls lesson_book_from_chats and
 * compares the file with lines built by lesson_line, so order and repetition count as well as
 * content. Chats are chosen by agent, by a list of ids or, with neither, from the whole store, and
 * the ratings kept in the store's key-value part decide how often a chat is used.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/training/from_chats.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using Messages = std::vector<std::pair<std::string, std::string>>;

// The order of the members matters: paths and store are built from dir, so dir has to come first.
// Destruction runs the other way, so the store is gone before the folder object.
class LessonsFromChats : public ::testing::Test {
protected:
    TempDir dir;
    AppPaths paths{dir.path() / "account", dir.path() / "data"};
    ChatStore store = open_chat_store(dir.path() / "chats.db", "node-1");

    // Ada's instructions have spaces and a line end around them, to show that they are trimmed.
    // Bob's are only white space and must count as none.
    void SetUp() override {
        fs::create_directories(paths.account_dir / "agents");
        AgentSpec spec;
        spec.name = "Ada";
        create_agent(paths, "ada", spec, "  Answer kindly.\n");
        spec.name = "Bob";
        create_agent(paths, "bob", spec, " \n\t ");
    }

    // A chat of the agent with messages of (role, content[, kind]).
    std::string chat(const std::string& agent, const std::vector<std::tuple<Role, std::string, std::string>>& messages) {
        // Every call makes a new session, so the order of the calls in a test is the order of age
        // that "newest first" is checked against.
        const Session s = store.create_session(agent, std::nullopt, "t", ModelRef{"svc", "m"});
        for (const auto& [role, content, kind] : messages) store.add_message(s.id, role, content, std::nullopt, kind, std::nullopt);
        return s.id;
    }
    std::string lines_of(const LessonBookInfo& info) { return read_file(info.path); }
};

// Messages of one side in a row are trimmed and joined by an empty line, so "first" and "  second
// " become one question. Tool output, an assistant message of kind "tool", a blank answer and the
// summary are left out, and the two answer parts join across them.
TEST_F(LessonsFromChats, EachChatEndingWithAnAnswerGivesOneLesson) {
    const std::string merged = chat("ada", {{Role::user, "first", "text"},
                                            {Role::user, "  second  ", "text"},
                                            {Role::assistant, "part one", "text"},
                                            {Role::tool, "tool output", "tool"},
                                            {Role::assistant, "called", "tool"},
                                            {Role::assistant, "   ", "text"},
                                            {Role::assistant, "part two", "text"},
                                            {Role::system, "summary", "summary"}});
    // Neither this chat, which has no answer, nor the next one, which has no question, may add a
    // line to Ada's book.
    chat("ada", {{Role::user, "no answer yet", "text"}});
    chat("ada", {{Role::assistant, "hello, only the agent", "text"}});
    const std::string bob = chat("bob", {{Role::user, "q", "text"}, {Role::assistant, "a", "text"}});

    // An empty id list with an agent named takes that agent's chats; Bob's chat must not appear.
    LessonBookInfo info = lesson_book_from_chats(paths, store, "Ada's Book", std::string("ada"), {}, true);
    // The name is put in lower case, and the apostrophe and the space each become a hyphen.
    EXPECT_EQ(info.name, "ada-s-book");
    EXPECT_EQ(lines_of(info), lesson_line(Messages{{"system", "Answer kindly."},
                                                   {"user", "first\n\nsecond"},
                                                   {"assistant", "part one\n\npart two"}}) +
                                  "\n");

    // Without the instructions; and the agent whose instructions are blank gives none either way.
    info = lesson_book_from_chats(paths, store, "b", std::nullopt, {bob, merged}, true);
    // Chats named by id come in the order of the list: Bob's is first although the list could also
    // be sorted by age or agent.
    EXPECT_EQ(lines_of(info), lesson_line(Messages{{"user", "q"}, {"assistant", "a"}}) + "\n" +
                                  lesson_line(Messages{{"system", "Answer kindly."},
                                                       {"user", "first\n\nsecond"},
                                                       {"assistant", "part one\n\npart two"}}) +
                                  "\n");
    // The last argument decides whether the agent's instructions open each lesson. With false the
    // system message is gone and the rest is unchanged.
    info = lesson_book_from_chats(paths, store, "c", std::nullopt, {merged}, false);
    EXPECT_EQ(lines_of(info),
              lesson_line(Messages{{"user", "first\n\nsecond"}, {"assistant", "part one\n\npart two"}}) + "\n");
    // A name in another script is kept, in the letters it was typed in.
    EXPECT_EQ(lesson_book_from_chats(paths, store, "Мої чати", std::nullopt, {bob}, false).name, "мої-чати");
}

// A chat rated "1" is written twice, one rated "-1" is left out, and "0" counts like no rating.
// The expected book is therefore newest, liked, liked, older.
TEST_F(LessonsFromChats, RatingsSteerTheBookAndEveryAgentIsTakenNewestFirst) {
    const std::string older = chat("ada", {{Role::user, "older", "text"}, {Role::assistant, "a", "text"}});
    const std::string liked = chat("bob", {{Role::user, "liked", "text"}, {Role::assistant, "a", "text"}});
    const std::string disliked = chat("ada", {{Role::user, "disliked", "text"}, {Role::assistant, "a", "text"}});
    // No agent of this name was created. Its chat is still used, only without a system message.
    const std::string gone_agent = chat("nobody", {{Role::user, "newest", "text"}, {Role::assistant, "a", "text"}});
    store.kv_set("feedback.session." + liked, "1");
    store.kv_set("feedback.session." + disliked, "-1");
    store.kv_set("feedback.session." + older, "0");

    const LessonBookInfo info = lesson_book_from_chats(paths, store, "all", std::nullopt, {}, true);
    const std::string q = lesson_line(Messages{{"user", "newest"}, {"assistant", "a"}});
    const std::string l = lesson_line(Messages{{"user", "liked"}, {"assistant", "a"}});
    const std::string o = lesson_line(Messages{{"system", "Answer kindly."}, {"user", "older"}, {"assistant", "a"}});
    EXPECT_EQ(lines_of(info), q + "\n" + l + "\n" + l + "\n" + o + "\n");
    (void)gone_agent;

    // An id given twice gives its chat twice; ids without a chat are passed over.
    EXPECT_EQ(lesson_book_from_chats(paths, store, "twice", std::nullopt, {"nope", older, older}, false).conversations, 2u);
}

// The store's only chat is rated "-1", so each of the first three calls finds nothing to use: by
// agent, by an unknown id, and by an agent without chats. All three give the same message.
TEST_F(LessonsFromChats, Refusals) {
    const std::string disliked = chat("ada", {{Role::user, "q", "text"}, {Role::assistant, "a", "text"}});
    store.kv_set("feedback.session." + disliked, "-1");
    const char* none = "No usable chats yet: a lesson needs at least one question answered by the agent.";
    EXPECT_EQ(error_of([&] { lesson_book_from_chats(paths, store, "x", std::string("ada"), {}, true); }), none);
    EXPECT_EQ(error_of([&] { lesson_book_from_chats(paths, store, "x", std::nullopt, {"missing"}, true); }), none);
    EXPECT_EQ(error_of([&] { lesson_book_from_chats(paths, store, "x", std::string("nobody"), {}, true); }), none);
    // A refused call leaves no empty book behind under the name it was given.
    EXPECT_FALSE(fs::exists(datasets_dir(paths) / "x.jsonl"));
    // A name without a letter or digit is refused before any chat is read.
    store.close();
    // The closed store proves the order of the checks: this call still complains about the name,
    // while the next one, with a usable name, gets as far as the store and fails there.
    EXPECT_EQ(error_of([&] { lesson_book_from_chats(paths, store, " -- ", std::nullopt, {}, true); }),
              "the lesson book needs a name");
    EXPECT_EQ(error_of([&] { lesson_book_from_chats(paths, store, "x", std::nullopt, {}, true); }),
              "the chat store is closed");
}

}  // namespace
}  // namespace corvane

// Where a chat is served, and the text work of turning a chat into a skill.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/chat/chat_home.hpp"
#include "core/chat/chat_list.hpp"
#include "core/chat/chat_skill.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A chat that differs from the others here in its model alone, since the rest of the row stays the
// same.
Session chat_of(std::string provider, std::string model) {
    Session s;
    s.id = "c";
    s.agent = "ada";
    s.model = ModelRef{std::move(provider), std::move(model)};
    return s;
}

TEST(ChatHome, FindChatComputerAsksInItsOrder) {
    // Keys hold a computer's part before the provider and model, so "@far/local/x" answers for the
    // chat's local/x. The first entry matches a cloud model and must not be used, and the last has
    // a number where the node's name belongs.
    const std::vector<json> elsewhere = {json{{"key", "pc/openai/gpt"}, {"node", "far"}},
                                         json{{"key", "@far/local/x"}, {"node", "far"}},
                                         json{{"key", "@near/local/y"}, {"node", 7}}};
    // The facts are the chat's home entry, its origin and the agent's home, in that order. A home
    // entry decides even when it names this computer, which gives no value. An origin that is this
    // computer does not decide: the search goes on to the agent's home. Between the home entry and
    // the origin, a local model is looked up in the list of models elsewhere.
    struct Case {
        const char* what;
        Session row;
        ChatHomeFacts facts;
        bool look;
        std::optional<std::string> expected;
    } cases[] = {
        {"home entry decides", chat_of("local", "x"), {"far2", "o", "h"}, true, "far2"},
        {"home entry naming this computer", chat_of("local", "x"), {"me", "o", "h"}, true, std::nullopt},
        {"local model elsewhere", chat_of("local", "x"), {{}, "o", "h"}, true, "far"},
        {"not asked: origin", chat_of("local", "x"), {{}, "o", "h"}, false, "o"},
        {"entry with a node that is no text: origin", chat_of("local", "y"), {{}, "o", "h"}, true, "o"},
        {"origin is this computer: agent home", chat_of("local", "z"), {{}, "me", "h"}, true, "h"},
        {"cloud model skips the origin", chat_of("openai", "gpt"), {{}, "o", "h"}, true, "h"},
        {"agent at home here", chat_of("openai", "gpt"), {{}, "o", "me"}, true, std::nullopt},
        {"empty ids name nothing", chat_of("local", "q"), {{}, "", ""}, true, std::nullopt},
    };
    // A null list stands for not having asked the other computers, which is different from asking
    // and finding nothing.
    for (const auto& c : cases)
        EXPECT_EQ(find_chat_computer("me", c.row, c.facts, c.look ? &elsewhere : nullptr), c.expected) << c.what;
}

TEST(ChatHome, HomeEntryAndAwayText) {
    TempDir dir;
    auto engine = load_engine(resolve_data_folder(dir.path()));
    EXPECT_EQ(chat_home_node(engine->chat_store, "c1"), std::nullopt);
    // An empty entry counts as none, the same as a key that was never set.
    engine->chat_store.kv_set("chat.home.c1", "");
    EXPECT_EQ(chat_home_node(engine->chat_store, "c1"), std::nullopt);
    engine->chat_store.kv_set("chat.home.c2", "node-7");
    EXPECT_EQ(chat_home_node(engine->chat_store, "c2"), "node-7");

    AwayDetails d{"far", "your computer", false, "Desk", "text"};
    // The JSON library keeps object keys sorted, so the whole text can be compared whatever the
    // order in which the fields were set.
    EXPECT_EQ(away_json(d).dump(),
              R"({"away":true,"error":"text","here_name":"Desk","home":"far","home_name":"your computer","local_only":false})");
}

// The kept list is made again after every change of what it was made from, whoever made it, and
// only then: here counted by the calls of its writer.
TEST(ChatList, KeptListFollowsEveryChangeOfItsSources) {
    TempDir dir;
    const AppPaths paths = resolve_data_folder(dir.path());
    std::shared_ptr<const EngineState> engine = load_engine(paths);
    const ChatStore& store = engine->chat_store;
    AgentSpec spec;
    spec.name = "Ada";
    create_agent(paths, "ada", spec);
    const Session chat = store.create_session("ada", std::nullopt, "New chat", ModelRef{"svc", "m"});

    ChatListCache cache;
    // Counts the writer's runs. The text alone could not show whether a list was kept or made
    // again with the same result.
    int made = 0;
    auto write = [&made](ListFacts& f) {
        ++made;
        ListText t;
        // Writes each chat as its title, "@" with the computer that serves it, and "+" if shared,
        // so a change in any of the three sources shows in the text. The served_by entries line up
        // with the chats by index.
        for (size_t i = 0; i < f.chats.size(); ++i)
            t.text += f.chats[i].title + "@" + f.served_by[i].value_or("") + (f.shared.contains(f.chats[i].id) ? "+" : "") + ";";
        return t;
    };
    const std::set<std::string> offered = {"svc/m"};
    auto list = [&](const std::set<std::string>& models = {}, const std::string& own = "me",
                    std::optional<std::string> agent = {}) {
        return cache.get(engine, agent, std::nullopt, models, own, write)->text;
    };

    EXPECT_EQ(list(), "New chat@;");
    EXPECT_EQ(list(), "New chat@;");
    // The second call had the same inputs and no change between, so it must not run the writer.
    EXPECT_EQ(made, 1);

    // Inputs of the request.
    EXPECT_EQ(list(offered), "New chat@;");
    EXPECT_EQ(list(offered, "other"), "New chat@;");
    EXPECT_EQ(list(offered, "other", "bob"), "");
    // Each of the three calls changed one input, the models, the own name or the agent, and so
    // needed a list of its own.
    EXPECT_EQ(made, 4);

    // Writes through this store, by every kind of operation the list shows.
    store.set_session_title(chat.id, "Renamed");
    EXPECT_EQ(list(), "Renamed@;");
    store.kv_set("shared_of." + chat.id, "sc1");
    EXPECT_EQ(list(), "Renamed@+;");
    SessionRow peer{"p1", "ada", std::nullopt, "From a peer", "svc", "m", "2030-01-01T00:00:00+00:00",
                    "2030-01-01T00:00:00+00:00", "far"};
    store.apply_peer_changes({peer}, {}, {});
    EXPECT_EQ(list(), "From a peer@;Renamed@+;");
    // One more run for each of the three writes: the title, the shared mark and the peer's chat.
    EXPECT_EQ(made, 7);

    // A write by another connection to the same file.
    {
        // This write does not pass through the first store object, so the cache cannot rely on
        // being told by that store and has to notice the change in the database itself.
        ChatStore other = open_chat_store(chat_db_path(paths.account_dir), "other");
        other.delete_session("p1");
    }
    EXPECT_EQ(list(), "Renamed@+;");
    EXPECT_EQ(made, 8);

    // The agent's home, read again while a listed chat depends on it.
    spec.home = "far-desk";
    // The home is part of the agent and not of the chat, so this changes the list without any
    // write to a chat.
    create_agent(paths, "ada", spec);
    EXPECT_EQ(list(), "Renamed@far-desk+;");
    EXPECT_EQ(list(), "Renamed@far-desk+;");
    // One run for two calls: depending on the agent's home must not make the list again each time.
    EXPECT_EQ(made, 9);

    // Another engine state (an account switch) never takes the list of the one before.
    std::shared_ptr<const EngineState> next = load_engine(paths);
    // The folder and the data are the same, but it is another state object, so the writer runs
    // again.
    EXPECT_EQ(cache.get(next, std::nullopt, std::nullopt, {}, "me", write)->text, "Renamed@far-desk+;");
    EXPECT_EQ(made, 10);
}

TEST(ChatSkill, TranscriptKeepsEachMessageShortAndTheEndOfTheChat) {
    ChatMessage user;
    user.role = Role::user;
    user.content = std::string(4100, 'u');
    ChatMessage agent;
    agent.role = Role::assistant;
    agent.content = "done";
    const std::string t = chat_transcript({user, agent});
    // The 4100 letters are cut to 4000, without a mark where the cut was made, while the short
    // answer stays whole.
    EXPECT_EQ(t, "[USER] " + std::string(4000, 'u') + "\n\n[AGENT] done\n\n");
    EXPECT_EQ(chat_transcript({}), "");

    // Nineteen messages of 4009 characters with their label and blank line, and a last one of 12,
    // come to 76,183 characters. That is over the limit, so the beginning has to go.
    std::vector<ChatMessage> many(20, user);
    // Ends the chat with a two-byte letter, which shows that the limit counts characters and not
    // bytes.
    many.back().content = "\u00e9nd";
    const std::string long_one = chat_transcript(many);
    EXPECT_TRUE(long_one.ends_with("[USER] \u00e9nd\n\n"));
    EXPECT_EQ(long_one.size(), 60000u + 1u);  // 60,000 characters, one of them two bytes
}

TEST(ChatSkill, RequestAnswerAndFile) {
    ChatRequest with = skill_request("gpt", "weekly-report", "Keep it short", "T");
    EXPECT_EQ(join_text_parts(with.messages.at(0)),
              "Skill name: weekly-report\nOwner's notes on what the skill should cover: Keep it short\n\n"
              "Here is the chat to distil:\n\nT");
    EXPECT_EQ(with.max_tokens, 4096u);
    EXPECT_TRUE(with.tools.empty());
    // Pins the length of the instructions, so any change of their wording that alters it has to
    // change this number too.
    EXPECT_EQ(with.system->size(), 650u);
    // Without notes the whole line about them is left out, not written with an empty value.
    EXPECT_EQ(join_text_parts(skill_request("gpt", "s", std::nullopt, "T").messages.at(0)),
              "Skill name: s\n\nHere is the chat to distil:\n\nT");

    // Fences are stripped from both ends, with their language word and the blanks around them, and
    // also when there are several in a row. Front matter inside the fences survives.
    struct Case {
        const char* answer;
        const char* cleaned;
    } cases[] = {{"  ```markdown\n---\nname: x\n---\nSteps\n```  ", "---\nname: x\n---\nSteps"},
                 {"```md```md body ``````", "body"},
                 {"```\nplain\n```", "plain"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(clean_skill_answer(c.answer), c.cleaned) << c.answer;

    // An answer that already opens with front matter is kept as it is, even though its name "x"
    // differs from the "s" passed in. Otherwise a header is made from the skill's and the agent's
    // names.
    EXPECT_EQ(skill_file_text("---\nname: x\n---\nbody", "s", "Ada"), "---\nname: x\n---\nbody");
    EXPECT_EQ(skill_file_text("Steps", "weekly-report", "Ada"),
              "---\nname: weekly-report\ndescription: Procedure distilled from a chat with Ada.\n---\n\nSteps");
    // An empty answer still gives a valid header, with nothing after the blank line.
    EXPECT_EQ(skill_file_text("", "s", "Ada"), "---\nname: s\ndescription: Procedure distilled from a chat with Ada.\n---\n\n");
}

}  // namespace
}  // namespace corvane

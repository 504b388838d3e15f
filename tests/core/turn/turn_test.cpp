// Whole turns against a local OpenAI-compatible stand-in: the first request, the rounds of the loop,
// tool calls with approvals, the round limit, question cards, the fall back to a default choice,
// guest agents, compaction, a reader that leaves, the person's Stop, and the turns that collect their
// reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/defaults.hpp"
#include "core/state/state.hpp"
#include "core/local/models_dir.hpp"
#include "core/office/office.hpp"
#include "core/store/sqlite.hpp"
#include "core/team/memory.hpp"
#include "core/common/text.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/turn/entries.hpp"
#include "core/turn/live.hpp"
#include "core/turn/participants.hpp"
#include "core/turn/tool_calls.hpp"
#include "core/turn/turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "core/turn/turn_stop.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_runner_host.hpp"
#include "support/gate.hpp"
#include "support/gguf_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeCall;
using test::FakeOpenAi;
using test::FakeReply;
using test::openai_answer;
using test::read_all_events;

std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
}

class Turns : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("ann", "Ann", "Helper", {}, "You are Ann.");
        load();
        engine->approval_wait = std::chrono::milliseconds(10'000);
        open_chat("ann");
    }

    EventReceiver start(const std::string& text, std::vector<std::string> attachments = {},
                        std::optional<std::string> agent = std::nullopt) {
        return runtime.run(run_chat_turn(engine, runtime.blocking, chat, text, std::move(attachments), std::move(agent)));
    }

    std::vector<json> send(const std::string& text, std::optional<std::string> agent = std::nullopt) {
        return runtime.run(read_all_events(start(text, {}, std::move(agent))));
    }

    // The text and the status of the Error that ends the turn before its loop starts.
    std::pair<std::string, int> send_error(const std::string& text, std::optional<std::string> agent = std::nullopt) {
        try {
            start(text, {}, std::move(agent));
        } catch (const Error& e) {
            return {e.what(), e.status()};
        }
        return {"(no error)", -1};
    }

    // Starts the turn and reads its events on the runtime, for tests that act while it runs.
    std::future<std::vector<json>> send_later(const std::string& text) {
        return asio::co_spawn(runtime.io(), read_all_events(start(text)), asio::use_future);
    }

    // The id of the first approval that waits, within a bound.
    std::string waiting_approval() {
        std::string id;
        const bool came = test::eventually([&] {
            std::lock_guard lock(engine->approvals_mutex);
            if (!engine->approvals.empty()) id = engine->approvals.begin()->first;
            return !id.empty();
        });
        EXPECT_TRUE(came) << "no approval came";
        return id;
    }

    std::vector<ChatMessage> messages() { return engine->chat_store.list_messages(chat); }
};

TEST_F(Turns, ATextReplyIsStreamedStoredAndNamesTheChat) {
    openai.chat(openai_answer({"Hel", "lo"}));
    const auto events = send("  What is up? ");
    EXPECT_EQ(events, (std::vector<json>{{{"type", "text"}, {"text", "Hel"}},
                                         {{"type", "text"}, {"text", "lo"}},
                                         {{"type", "done"}, {"input_tokens", nullptr}, {"output_tokens", nullptr}}}));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].role, Role::user);
    EXPECT_EQ(stored[0].content, "  What is up? ");
    EXPECT_EQ(stored[0].data, std::nullopt);
    EXPECT_EQ(stored[1].content, "Hello");
    EXPECT_EQ(stored[1].model, "fake/gpt-test");
    EXPECT_EQ(stored[1].data, std::nullopt);
    EXPECT_EQ(engine->chat_store.get_session(chat)->title, "What is up?");

    const json body = request(0);
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().substr(0, 12), "You are Ann.");
    EXPECT_EQ(body["messages"][1], (json{{"content", "  What is up? "}, {"role", "user"}}));
    std::vector<std::string> tools;
    for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
    // The grants give memory unless it is switched off; the question tools follow.
    EXPECT_EQ(tools, (std::vector<std::string>{"builtin__memory__remember", "builtin__memory__remember_team",
                                               "builtin__memory__search_chats", "builtin__memory__read_chat",
                                               "builtin__ask__choices", "builtin__ask__done"}));
    EXPECT_EQ(engine->live->read(chat), std::nullopt);
}

// The agent's files and its skills are kept between sends by their identity: an edit that keeps the
// size and puts the modification time back, a skills folder that appears, a skill added beside
// another, all reach the very next request.
TEST_F(Turns, EditsToTheAgentsFilesAndSkillsReachTheNextSend) {
    const fs::path ann = paths.account_dir / "agents" / "ann";
    const fs::path skills = ann / "skills";
    auto system_of = [&](size_t i) { return request(i)["messages"][0]["content"].get<std::string>(); };
    // Whether the request offers the skill loader, which an agent with skills has.
    auto offers_skills = [&](size_t i) {
        for (const json& tool : request(i).value("tools", json::array()))
            if (tool["function"]["name"] == "builtin__skills__load") return true;
        return false;
    };
    // Old enough to be kept, so that the next send compares identities.
    auto settle = [&] {
        ASSERT_TRUE(test::eventually([&] {
            for (const fs::path& p : {ann / "agent.toml", ann / "prompt.md", ann / "memory.md", skills,
                                      skills / "plan" / "SKILL.md"}) {
                auto id = file_identity(p);
                if (!id || !id->settled) return false;
            }
            return true;
        }));
    };
    auto rewrite_in_place = [](const fs::path& file, const std::string& from, const std::string& to) {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        std::string text = read_file(file);
        ASSERT_EQ(from.size(), to.size());
        text.replace(text.find(from), from.size(), to);
        write_file(file, text);
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };

    settle();
    openai.chat(openai_answer({"One."}));
    send("first");
    EXPECT_EQ(system_of(0).substr(0, 12), "You are Ann.");
    EXPECT_EQ(system_of(0).find("# Skills available"), std::string::npos);
    EXPECT_FALSE(offers_skills(0));

    rewrite_in_place(ann / "prompt.md", "Ann.", "Ada.");
    fs::create_directories(skills / "plan");
    write_file(skills / "plan" / "SKILL.md", "---\nname: plan\ndescription: lay out the beds\n---\nSteps.\n");
    settle();
    openai.chat(openai_answer({"Two."}));
    send("second");
    EXPECT_EQ(system_of(1).substr(0, 12), "You are Ada.");
    EXPECT_NE(system_of(1).find("- plan: lay out the beds\n"), std::string::npos);
    EXPECT_TRUE(offers_skills(1));

    settle();
    openai.chat(openai_answer({"Three."}));
    send("third");  // read from memory this time
    EXPECT_EQ(system_of(2), system_of(1));

    rewrite_in_place(skills / "plan" / "SKILL.md", "the beds", "the rows");
    fs::create_directories(skills / "sow");
    write_file(skills / "sow" / "SKILL.md", "---\nname: sow\ndescription: sow in spring\n---\n");
    openai.chat(openai_answer({"Four."}));
    send("fourth");
    EXPECT_NE(system_of(3).find("- plan: lay out the rows\n- sow: sow in spring\n"), std::string::npos);
}

TEST_F(Turns, ToolRoundsRunInOrderAndTheConversationGrows) {
    openai.chat(openai_answer({"Let me look."}, {FakeCall{"c1", "builtin__files__list_dir", R"({"path":"."})"},
                                                 FakeCall{"c2", "mcp__web__fetch"}}));
    openai.chat(openai_answer({"Done."}));
    const auto events = send("look around");
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"text", "tool_call", "tool_result", "tool_call", "tool_result",
                                                          "text", "done"}));
    EXPECT_EQ(events[1], (json{{"type", "tool_call"}, {"id", "c1"}, {"name", "builtin__files__list_dir"}, {"input", {{"path", "."}}}}));
    EXPECT_EQ(events[2], (json{{"type", "tool_result"}, {"id", "c1"}, {"name", "builtin__files__list_dir"},
                               {"output", "unknown tool: builtin__files__list_dir"}, {"is_error", true}}));

    const auto stored = messages();
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[1].content, "Let me look.");
    EXPECT_EQ(stored[2].role, Role::tool);
    EXPECT_EQ(stored[2].kind, "tool");
    EXPECT_EQ(stored[2].content, "builtin__files__list_dir: unknown tool: builtin__files__list_dir");
    EXPECT_EQ(stored[2].data, (json{{"id", "c1"}, {"name", "builtin__files__list_dir"}, {"input", {{"path", "."}}},
                                    {"output", "unknown tool: builtin__files__list_dir"}, {"is_error", true}}));
    EXPECT_EQ(stored[4].content, "Done.");

    const json second = request(1)["messages"];
    ASSERT_EQ(second.size(), 5u);  // system, person, the reply with both calls, both results
    EXPECT_EQ(second[2]["content"], "Let me look.");
    EXPECT_EQ(second[2]["tool_calls"].size(), 2u);
    EXPECT_EQ(second[3], (json{{"content", "unknown tool: builtin__files__list_dir"}, {"role", "tool"}, {"tool_call_id", "c1"}}));
    EXPECT_EQ(second[4]["tool_call_id"], "c2");

    // The next turn sees the stored round again: the text and both calls, then the results.
    openai.chat(openai_answer({"Again."}));
    send("and now?");
    const json third = request(2)["messages"];
    EXPECT_EQ(third[2]["tool_calls"].size(), 1u);
    EXPECT_EQ(third[4]["tool_calls"][0]["id"], "c2");
}

TEST_F(Turns, GrantedBuiltInToolsRunAndTheirPicturesAreShown) {
    const TempDir shared;  // outside the data folder, which agents never reach
    const fs::path& work = shared.path();
    write_file(work / "notes.txt", "hello");
    write_file(work / "cat.png", test::png_bytes(20, 10));
    edit_config([&](AppConfig& c) { c.tools.roots = {work.string()}; });
    add_agent("fay", "Fay", "", [](AgentSpec& s) { s.tools = {"builtin:files"}; });
    chat = engine->chat_store.create_session("fay", std::nullopt, "New chat", {"fake", "gpt-test"}).id;

    openai.chat(openai_answer({}, {FakeCall{"c1", "builtin__files__list_dir", R"({"path":"."})"},
                                   FakeCall{"c2", "builtin__files__read_file", R"({"path":"cat.png"})"}}));
    openai.chat(openai_answer({"A cat."}));
    const auto events = send("what is here?");
    ASSERT_EQ(types_of(events),
              (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result", "text", "done"}));
    EXPECT_EQ(events[1]["output"], "cat.png\t" + std::to_string(fs::file_size(work / "cat.png")) + "\nnotes.txt\t5");
    EXPECT_EQ(events[1]["is_error"], false);
    EXPECT_EQ(events[3]["output"], (work / "cat.png").string() + " is a picture (0 KB). The picture follows.");
    EXPECT_EQ(events[3]["is_error"], false);
    // The picture goes to the model with the results.
    EXPECT_NE(request(1)["messages"].dump().find("data:image/"), std::string::npos);
}

TEST_F(Turns, PagePicturesGoToThisChatAndChatsCanBeSearched) {
    // A stand-in browser that writes the picture it is asked for.
    const fs::path browser = dir / "browser";
    write_file(browser, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --screenshot=*) printf PNG > \"${a#--screenshot=}\" ;; esac; done\n");
    fs::permissions(browser, fs::perms::owner_all);
    ScopedEnv chrome("MG_CHROME", browser.string());
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    add_agent("bo", "Bo", "", [](AgentSpec& s) { s.tools = {"builtin:browser", "builtin:memory"}; });
    chat = engine->chat_store.create_session("bo", std::nullopt, "New chat", {"fake", "gpt-test"}).id;
    const std::string other = engine->chat_store.create_session("bo", std::nullopt, "Other", {"fake", "gpt-test"}).id;

    // Whatever chat the model names, the picture lands in the chat of the turn.
    openai.chat(openai_answer({}, {FakeCall{"c1", "builtin__browser__screenshot",
                                            json{{"url", "http://192.0.2.1/"}, {"session_id", other}}.dump()}}));
    openai.chat(openai_answer({}, {FakeCall{"c2", "builtin__memory__search_chats", R"({"query":"WALRUS picture"})"}}));
    openai.chat(openai_answer({"Done."}));
    const auto events = send("take a picture of the walrus page");
    ASSERT_EQ(types_of(events),
              (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result", "text", "done"}));
    const std::vector<AttachmentInfo> files = list_chat_files(paths, chat);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].name.starts_with("shot-")) << files[0].name;
    EXPECT_EQ(events[1]["output"], "Saved. Show the user: ![" + files[0].name + "](/api/sessions/" + chat + "/files/" +
                                       files[0].name + ")");
    EXPECT_TRUE(list_chat_files(paths, other).empty());
    const std::string found = events[3]["output"];
    EXPECT_TRUE(found.starts_with("1 matching chat of Bo:\nChat '")) << found;
    EXPECT_NE(found.find("(id " + chat + ", last active "), std::string::npos) << found;
    EXPECT_NE(found.find("  person ("), std::string::npos) << found;
}

TEST_F(Turns, AttachmentsReachTheModelAsTextAndPicture) {
    save_chat_file(paths, chat, "notes.txt", "line one\nline two");
    save_chat_file(paths, chat, "photo.png", test::png_bytes(3000, 2000));
    openai.chat(openai_answer({"Seen."}));
    runtime.run(read_all_events(start("look at these", {"notes.txt", "photo.png"})));
    const json content = request(0)["messages"].back()["content"];
    ASSERT_TRUE(content.is_array()) << content.dump().substr(0, 400);
    const std::string all = content.dump();
    EXPECT_NE(all.find(json("[Attached file: notes.txt]\n```\nline one\nline two\n```").dump()), std::string::npos)
        << all.substr(0, 600);
    std::optional<std::string> jpeg;
    for (const json& part : content)
        if (part.value("type", "") == "image_url") {
            const std::string url = part["image_url"]["url"];
            const std::string prefix = "data:image/jpeg;base64,";
            ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
            jpeg = base64_decode(std::string_view(url).substr(prefix.size()));
        }
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(test::picture_size(*jpeg), std::make_pair(1568, 1045));
}

TEST_F(Turns, AModelWithoutToolsGetsNoneAndANoteAtFirst) {
    // The local model runner: the fake llama-server, serving a model whose template knows no tools.
    test::FakeRunnerHost runner(*engine->local_runtime);
    fs::create_directories(models_dir(engine->local_runtime->paths));
    test::GgufBuilder model;
    model.text("tokenizer.chat_template", "{{ messages[0].content }}");
    model.write(models_dir(engine->local_runtime->paths) / "small.gguf");
    runner.configure({{"reply", "Hi."}});
    edit_config([](AppConfig&) {});
    chat = engine->chat_store.create_session("ann", std::nullopt, "New chat", {"local", "small.gguf"}).id;
    engine->chat_store.kv_set("interview." + chat, "1");
    const std::string note =
        "(This model cannot use tools, so it answers from the conversation alone. For work with files, the web or this "
        "computer, pick a model that can use tools.)\n\n";
    const auto events = send("hello");
    EXPECT_EQ(events[0]["text"], note);
    EXPECT_EQ(messages().back().content, note + "Hi.");
    const json body = runner.requests().at(0);
    EXPECT_FALSE(body.contains("tools"));
    const std::string system = body["messages"][0]["content"];
    EXPECT_EQ(system.find("# Your tools"), std::string::npos);
    EXPECT_NE(system.find("Ask one question at a time as a short numbered list"), std::string::npos);

    runner.configure({{"reply", "Again."}});
    send("more");
    EXPECT_EQ(messages().back().content, "Again.");  // an answer stands in the chat now: no note
}

TEST_F(Turns, ThirtyToolRoundsAtMost) {
    openai.chat(openai_answer({"again"}, {FakeCall{"c", "builtin__nothing"}}));  // repeats for every request
    const auto events = send("loop");
    EXPECT_EQ(openai.chat_requests().size(), 31u);
    const auto types = types_of(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 30);
    EXPECT_EQ(events[events.size() - 2], (json{{"type", "error"}, {"message", "stopped after 30 tool rounds"}}));
    EXPECT_EQ(events.back()["type"], "done");
}

TEST_F(Turns, AQuestionCardEndsTheTurnAfterItsRound) {
    const std::string card = R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";
    openai.chat(openai_answer({}, {FakeCall{"q", "builtin__ask__choices", card}, FakeCall{"d", "builtin__ask__done"}}));
    const auto events = send("ask me");
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result", "done"}));
    EXPECT_EQ(events[1]["output"], "The card is in front of the person. Stop here; their answers arrive as their next message.");
    EXPECT_EQ(openai.chat_requests().size(), 1u);
    EXPECT_EQ(engine->chat_store.kv_get("interview." + chat), "0");
}

TEST_F(Turns, ALaterRequestThatFailsEndsWithOneError) {
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__nothing"}}));
    openai.chat(FakeReply::json(400, R"({"error":{"message":"bad things"}})"));
    const auto events = send("go");
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"tool_call", "tool_result", "error", "done"}));
}

// The text that came stays, and so does the failure, under it, for the person who opens the chat later.
TEST_F(Turns, AReplyCutOffEndsWithAnError) {
    FakeReply cut = FakeReply::sse({test::openai_text("Part")});
    cut.cut();
    openai.chat(cut);
    const auto events = send("go");
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"text", "error", "done"}));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].content, "Part");
    EXPECT_EQ(stored[2].kind, "error");
    EXPECT_EQ(stored[2].role, Role::assistant);
    EXPECT_EQ(stored[2].content, events[1]["message"]);
    EXPECT_EQ(stored[2].model, "fake/gpt-test");

    // The failure is the person's to read, never part of what the model is sent.
    openai.chat(openai_answer({"ok"}));
    send("again");
    EXPECT_EQ(request(1)["messages"].size(), 4u);  // system, "go", "Part", "again"
    EXPECT_EQ(request(1)["messages"][2], (json{{"content", "Part"}, {"role", "assistant"}}));
}

// A service whose answer never ends is read up to the reply's limit: what came stays, with the error.
TEST_F(Turns, AReplyPastItsLimitEndsWithAnError) {
    openai.chat(openai_answer(std::vector<std::string>(17, std::string(size_t{1} << 20, 'x'))));
    const auto events = send("go");
    std::vector<std::string> expected(16, "text");
    expected.insert(expected.end(), {"error", "done"});
    EXPECT_EQ(types_of(events), expected);
    EXPECT_EQ(events[16]["message"], "the model's answer is over 16 MiB");
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].content.size(), size_t{16} << 20);
    EXPECT_EQ(stored[2].kind, "error");
}

TEST_F(Turns, DesktopActionsWaitForTheApproval) {
    ScopedEnv no_display("DISPLAY", std::nullopt);  // an allowed click fails here instead of clicking
    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.tools = {"builtin:desktop"};
    create_agent(paths, "ann", ann.spec);
    const auto run = [&](std::optional<bool> allow) {
        openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__click", R"({"x":1})"}}));
        openai.chat(openai_answer({"ok"}));
        const uint64_t stamp = changes::change_stamp();
        auto later = send_later("click");
        if (allow) {
            const std::string id = waiting_approval();
            // Every open window learns of it: nothing else moves the stamp before the reply ends.
            EXPECT_GT(changes::change_stamp(), stamp);
            // The waiting approval is listed under its chat only, as its event showed it.
            const std::vector<ApprovalEvent> listed = waiting_approvals(*engine, chat);
            EXPECT_EQ(listed.size(), 1u);
            if (!listed.empty()) {
                EXPECT_EQ(listed[0].id, id);
                EXPECT_EQ(listed[0], (ApprovalEvent{id, "c", "builtin__desktop__click", json{{"x", 1}}}));
            }
            EXPECT_TRUE(waiting_approvals(*engine, "another-chat").empty());
            EXPECT_TRUE(answer_approval(*engine, id, *allow));
        }
        auto events = later.get();
        EXPECT_FALSE(answer_approval(*engine, events.at(1)["id"], true));  // answered or expired: nothing waits
        EXPECT_TRUE(waiting_approvals(*engine, chat).empty());
        return events;
    };
    auto allowed = run(true);
    ASSERT_EQ(types_of(allowed), (std::vector<std::string>{"tool_call", "approval", "tool_result", "text", "done"}));
    EXPECT_EQ(allowed[1]["tool_id"], "c");
    EXPECT_EQ(allowed[1]["name"], "builtin__desktop__click");
    EXPECT_EQ(allowed[1]["input"], json({{"x", 1}}));
    // It ran: the desktop itself answered.
    EXPECT_TRUE(allowed[2]["output"].get<std::string>().starts_with("No desktop to control")) << allowed[2];

    const std::string refused =
        "The person did not allow this action (refused, or no answer within three minutes). Ask them what to do instead.";
    EXPECT_EQ(run(false)[2]["output"], refused);
    engine->approval_wait = std::chrono::milliseconds(50);
    EXPECT_EQ(run(std::nullopt)[2]["output"], refused);
}

TEST_F(Turns, ToolsNotOfferedAreUnknownAndAskForNothing) {
    // Ann has no grants: no desktop tool, and no office tool outside her VR Office chat.
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__click", R"({"x":1})"},
                                   FakeCall{"o", "builtin__office__stop", "{}"}}));
    openai.chat(openai_answer({"ok"}));
    const auto events = send("click");
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result", "text", "done"}));
    EXPECT_EQ(events[1]["output"], "unknown tool: builtin__desktop__click");
    EXPECT_EQ(events[3]["output"], "unknown tool: builtin__office__stop");
    EXPECT_TRUE(take_office_actions(*engine->office_state, chat).empty());

    // In the VR Office chat the ask tools are not offered: the office refuses them, they do not run,
    // and a card that was never offered does not end the turn.
    engine->chat_store.kv_set("office_sid:" + chat, "sid-1");
    engine->chat_store.kv_set("interview." + chat, "1");
    openai.chat(openai_answer({}, {FakeCall{"d", "builtin__ask__done"}, FakeCall{"q", "builtin__ask__choices"}}));
    openai.chat(openai_answer({"ok"}));
    const auto office = send("done?");
    ASSERT_EQ(types_of(office), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result", "text", "done"}));
    EXPECT_EQ(office[1]["output"],
              "builtin__ask__done is not available in the VR Office: there, agents can only read and show things.");
    EXPECT_EQ(engine->chat_store.kv_get("interview." + chat), "1");
}

TEST_F(Turns, OfferedToolServerToolsAreCarriedOut) {
    McpServerConfig web;
    web.kind = McpServerKind::stdio;
    web.command = "python3";
    web.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/fake_mcp_server.py", "stdio"};
    edit_config([&](AppConfig& c) { c.mcp["web"] = web; });
    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.tools = {"mcp:web/echo"};
    create_agent(paths, "ann", ann.spec);
    openai.chat(openai_answer({}, {FakeCall{"e", "mcp__web__echo", R"({"a":1})"}, FakeCall{"f", "mcp__web__fail", "{}"}}));
    openai.chat(openai_answer({"ok"}));
    const auto events = send("echo");
    EXPECT_EQ(events[1]["output"], R"({"a": 1})");
    EXPECT_EQ(events[1]["is_error"], false);
    EXPECT_EQ(events[3]["output"], "unknown tool: mcp__web__fail");  // the server has it; this agent was not given it
}

TEST_F(Turns, TheOfficeSeesOnlyTheAgentsOwnFolders) {
    // Two shared folders (outside the data folder) each hold an "Office" folder; Ann was given only her own.
    TempDir shared;
    const fs::path bob = shared.path() / "bob", ann_folder = shared.path() / "ann";
    create_dirs(bob / "Office");
    create_dirs(ann_folder / "Office");
    write_file(bob / "Office/secret.pdf", "x");
    write_file(ann_folder / "Office/mine.pdf", "x");
    edit_config([&](AppConfig& c) { c.tools.roots = {bob.string(), ann_folder.string()}; });
    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.folders = std::vector<std::string>{ann_folder.string()};
    create_agent(paths, "ann", ann.spec);
    engine->chat_store.kv_set("office_sid:" + chat, "sid-1");
    engine->office_state->files_root = (dir / "Office").string();  // the office's own folder is elsewhere

    const std::string secret = (bob / "Office/secret.pdf").string();
    openai.chat(openai_answer({}, {FakeCall{"a", "builtin__office__hand", json{{"file", secret}}.dump()},
                                   FakeCall{"b", "builtin__office__hand", R"({"file":"secret.pdf"})"},
                                   FakeCall{"c", "builtin__office__hand", R"({"file":"mine.pdf"})"}}));
    openai.chat(openai_answer({"Here."}));
    const auto events = send("hand me the papers");
    EXPECT_EQ(events[1]["output"], secret + " is outside the office's files folder, which is all the office can show");
    EXPECT_EQ(events[3]["output"],
              "there is no file at secret.pdf in the office's files folder; find it with the file tools first");
    EXPECT_EQ(events[5]["is_error"], false) << events[5];
    const auto actions = take_office_actions(*engine->office_state, chat);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["file"], "mine.pdf");
}

TEST_F(Turns, RelayedChatsAskBeforeChangingFilesHere) {
    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.tools = {"builtin:files"};  // no folder is shared: an allowed change fails harmlessly
    create_agent(paths, "ann", ann.spec);
    engine->chat_store.kv_set("via.from." + chat, "laptop");
    openai.chat(openai_answer({}, {FakeCall{"w", "builtin__files__move_file", R"({"from":"/a","to":"/b"})"}}));
    openai.chat(openai_answer({"moved"}));
    auto later = send_later("move it");
    const std::string id = waiting_approval();
    answer_approval(*engine, id, true);
    auto events = later.get();
    const std::string node_name = engine->config.read_blocking()->node.name;
    EXPECT_EQ(events[1]["name"], "files_elsewhere");
    EXPECT_EQ(events[1]["input"], (json{{"computer", node_name}, {"path", "/a"}, {"tool", "builtin__files__move_file"}}));
    EXPECT_EQ(engine->chat_store.kv_get("files.ok." + chat + ".laptop"), "1");

    // Allowed once for this computer: the next file-changing call goes straight on.
    openai.chat(openai_answer({}, {FakeCall{"w2", "builtin__files__write_file", R"({"path":"/c"})"}}));
    openai.chat(openai_answer({"written"}));
    EXPECT_EQ(types_of(send("write")), (std::vector<std::string>{"tool_call", "tool_result", "text", "done"}));
}

TEST_F(Turns, AnUnreachableModelFallsBackToADefaultChoice) {
    FakeOpenAi backup;
    backup.chat(openai_answer({"Hi from backup"}));
    add_provider("backup", backup.base_url());
    add_provider("gone", "http://127.0.0.1:1/v1");
    Defaults defaults;
    defaults.all = {"gone/x", "backup/small-model"};
    save_defaults(defaults, paths.account_dir);
    const std::string down = engine->chat_store.create_session("ann", std::nullopt, "Old", {"gone", "big"}).id;

    test::CapturedLog log;
    auto events = runtime.run(read_all_events(runtime.run(run_chat_turn(engine, runtime.blocking, down, "hello", {}, std::nullopt))));
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"text", "text", "done"}));
    EXPECT_EQ(events[0]["text"], "(Answered by small-model because big could not be reached.)\n\n");
    const auto stored = engine->chat_store.list_messages(down);
    EXPECT_EQ(stored.back().model, "backup/small-model");
    EXPECT_EQ(stored.back().content, "(Answered by small-model because big could not be reached.)\n\nHi from backup");
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("warning chat " + down + ": gone/big could not be reached (") &&
               line.find("); backup/small-model answered") != std::string::npos;
    }));
    EXPECT_EQ(engine->chat_store.get_session(down)->model, (ModelRef{"gone", "big"}));
}

// A chat or agent that cannot be settled stores nothing; once they are, a turn that fails keeps the
// person's message with the failure under it. A caller's fault carries its 400; a failure of the
// model service carries no status (the route that started the turn decides).
TEST_F(Turns, FailuresKeepThePersonsMessageOnceTheChatIsSettled) {
    EXPECT_EQ(runtime.run([&]() -> asio::awaitable<std::string> {
                  try {
                      co_await run_chat_turn(engine, runtime.blocking, "no-such-chat", "hi", {}, std::nullopt);
                  } catch (const Error& e) {
                      co_return std::string(e.what()) + " " + std::to_string(e.status());
                  }
                  co_return "(no error)";
              }()),
              "no such session 400");
    EXPECT_EQ(send_error("hi", "bob"),
              (std::pair<std::string, int>{"bob is not in this chat. Invite the agent first.", 400}));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(engine->chat_store.get_session(chat)->title, "New chat");

    openai.chat(FakeReply::json(401, R"({"error":{"message":"Incorrect API key"}})"));
    const auto [refused, refused_status] = send_error("hi");
    EXPECT_EQ(refused,
              "fake did not accept the key (401 Unauthorized: Incorrect API key). Check the key in Settings › Your models "
              "› fake.");
    EXPECT_EQ(refused_status, 0);
    edit_config([](AppConfig& c) { c.providers.erase("fake"); });
    EXPECT_EQ(send_error("and now?"), (std::pair<std::string, int>{"provider 'fake' is not enabled", 0}));

    const auto stored = messages();
    ASSERT_EQ(stored.size(), 4u);
    const std::pair<std::string, std::string> kept[] = {
        {"text", "hi"}, {"error", refused}, {"text", "and now?"}, {"error", "provider 'fake' is not enabled"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stored[i].kind, kept[i].first);
        EXPECT_EQ(stored[i].content, kept[i].second);
        EXPECT_EQ(stored[i].role, i % 2 ? Role::assistant : Role::user);
    }
    EXPECT_EQ(engine->chat_store.get_session(chat)->title, "hi");
    EXPECT_FALSE(engine->live->read(chat));
}

TEST_F(Turns, GuestAgentsAnswerAsThemselves) {
    add_agent("bob", "Bob", "Writer");
    load_chat_and_agent(*engine, chat, {"bob"});
    openai.chat(openai_answer({"Ann here."}));
    send("hi");
    openai.chat(openai_answer({"Bob here."}));
    send("and Bob?", "bob");
    const auto stored = messages();
    EXPECT_EQ(stored.back().data, (json{{"agent", "bob"}, {"name", "Bob"}}));
    const json sent = request(1)["messages"];
    EXPECT_EQ(sent[2], (json{{"content", "(Ann replied:)\nAnn here."}, {"role", "user"}}));
    const std::string system = sent[0]["content"];
    EXPECT_NE(system.find("# Several agents in this chat\nThe person is talking with Ann (Helper), Bob (Writer) in one chat. "
                          "You are Bob."),
              std::string::npos);
}

TEST_F(Turns, ALongChatIsSummarisedFirst) {
    edit_config([](AppConfig& c) { c.compact_at = 1; });  // 1% of 32000 tokens: 320 tokens
    for (int i = 0; i < 8; ++i)  // 2500 tokens each; the newest four stay, as they fill the window's quarter
        engine->chat_store.add_message(chat, i % 2 ? Role::assistant : Role::user, std::string(10000, 'a' + i),
                                       std::nullopt, "text", std::nullopt);
    openai.chat(openai_answer({"  The summary.  "}));
    openai.chat(openai_answer({"Answer."}));
    send("next");
    const auto stored = messages();
    const auto summary = std::find_if(stored.begin(), stored.end(), [](const ChatMessage& m) { return m.kind == "summary"; });
    ASSERT_NE(summary, stored.end());
    EXPECT_EQ(summary->content, "The summary.");
    EXPECT_EQ((*summary->data)["folded"], 4);
    EXPECT_EQ((*summary->data)["covers"], stored[3].id);
    EXPECT_EQ((*summary->data)["model"], "fake/gpt-test");
    EXPECT_EQ(request(0)["max_tokens"], 2048);
    const json turn = request(1)["messages"];
    EXPECT_NE(turn[0]["content"].get<std::string>().find("# Earlier in this chat\n"), std::string::npos);
    EXPECT_EQ(turn.size(), 6u);  // system, the four kept messages and the new one

    // The next send reads on from the summary: the kept four, the last exchange and the new message.
    openai.chat(openai_answer({"Again."}));
    send("and then");
    const json next = request(2)["messages"];
    ASSERT_EQ(next.size(), 8u);
    EXPECT_EQ(next[0]["content"], turn[0]["content"]);
    for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(next[i], turn[i]) << i;
    EXPECT_EQ(next[5]["content"], "next");
    EXPECT_EQ(next[6]["content"], "Answer.");
    EXPECT_EQ(next[7]["content"], "and then");
}

// The chat's messages are kept between sends, and so are the written pieces of the model's
// requests: an edit and a deletion made by another connection, and a summary, all show in the
// next send's request.
TEST_F(Turns, TheNextRequestSeesEveryChangeToAKeptChat) {
    auto said = [&](size_t n) {
        std::vector<std::string> out;
        const json body = request(n);
        for (const json& m : body["messages"])
            if (m["role"] != "system") out.push_back(m["content"]);
        return out;
    };
    auto ask = [&](const std::string& question, const std::string& answer) {
        openai.chat(openai_answer({answer}));
        send(question);
    };
    ask("q1", "a1");
    ask("q2", "a2");
    ask("q3", "a3");
    EXPECT_EQ(said(2), (std::vector<std::string>{"q1", "a1", "q2", "a2", "q3"}));
    {
        auto db = sql::Database::open(paths.account_dir / kChatDbName);
        db.exec("UPDATE messages SET content='q1, edited' WHERE content='q1'");
    }
    ask("q4", "a4");
    EXPECT_EQ(said(3), (std::vector<std::string>{"q1, edited", "a1", "q2", "a2", "q3", "a3", "q4"}));
    {
        auto db = sql::Database::open(paths.account_dir / kChatDbName);
        db.exec("DELETE FROM messages WHERE content='a1'");
    }
    ask("q5", "a5");
    EXPECT_EQ(said(4), (std::vector<std::string>{"q1, edited", "q2", "a2", "q3", "a3", "q4", "a4", "q5"}));
    const auto stored = messages();
    const std::string a2 = stored[2].id;
    ASSERT_EQ(stored[2].content, "a2");
    engine->chat_store.add_message(chat, Role::system, "They said hello twice.", std::nullopt, "summary",
                                   nlohmann::ordered_json{{"covers", a2}, {"folded", 3}});
    ask("q6", "a6");
    EXPECT_EQ(said(5), (std::vector<std::string>{"q3", "a3", "q4", "a4", "q5", "a5", "q6"}));
    const std::string system = request(5)["messages"][0]["content"];
    EXPECT_NE(system.find("# Earlier in this chat\n"), std::string::npos);
    EXPECT_NE(system.find("They said hello twice."), std::string::npos);
}

// A message the store cannot keep fails the send with the store's words: the model may have been
// asked already, but nothing of its reply reaches the person and nothing is stored.
TEST_F(Turns, AMessageThatCannotBeStoredShowsNoReply) {
    {
        auto db = sql::Database::open(paths.account_dir / kChatDbName);
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
    }
    openai.chat(openai_answer({"Never shown."}));
    EXPECT_EQ(send_error("hi").first, "the disk is full");
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(engine->chat_store.get_session(chat)->title, "New chat");
    EXPECT_FALSE(engine->live->read(chat));
}

// The model is asked beside the storing of the person's message, never after it: a store still at
// work holds back only the reply, which shows once the message is stored.
TEST_F(Turns, TheModelIsAskedWhileThePersonsMessageIsStored) {
    openai.chat(openai_answer({"Hello."}));
    bool asked_meanwhile = false;
    std::function<void()> before_save = [&] {
        asked_meanwhile = test::eventually([&] { return !openai.chat_requests().empty(); });
    };
    EventReceiver events = runtime.run(run_chat_turn(engine, runtime.blocking, chat, "hi", {}, std::nullopt, before_save));
    const std::vector<json> read = runtime.run(read_all_events(std::move(events)));
    EXPECT_TRUE(asked_meanwhile);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front()["type"], "text");
    const std::vector<ChatMessage> stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].content, "hi");
    EXPECT_EQ(stored[1].content, "Hello.");
}

// A reader that leaves (a page closed or reloaded) only stops listening: the turn runs its rounds to
// the end and stores everything, and the chat's live text shows it running meanwhile.
TEST_F(Turns, AReaderThatLeavesDoesNotStopTheTurn) {
    FakeReply slow = openai_answer({"one", "two", "three", "four"}, {FakeCall{"c", "builtin__nothing"}});
    slow.delay = std::chrono::milliseconds(100);
    openai.chat(slow);
    openai.chat(openai_answer({"Follow-up after the tool."}));
    {
        EventReceiver events = start("go");
        auto first = runtime.run(events.next());
        ASSERT_TRUE(first);
        // The next pieces may have come meanwhile: the live text holds the first at its start.
        const std::optional<std::string> live = engine->live->read(chat);
        ASSERT_TRUE(live);
        EXPECT_TRUE(live->starts_with("one")) << *live;
    }
    ASSERT_TRUE(test::eventually([&] { return !engine->live->read(chat); }));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[1].content, "onetwothreefour");
    EXPECT_EQ(stored[2].kind, "tool");
    EXPECT_EQ(stored[3].content, "Follow-up after the tool.");
    EXPECT_EQ(openai.chat_requests().size(), 2u);
}

// Counts the turn's events as they come, until the turn ends or the reader is stopped.
asio::awaitable<void> count_events_as_they_come(EventReceiver events, std::shared_ptr<std::atomic<int>> count) {
    while (co_await events.next()) ++*count;
}

// A reader whose task is stopped while it waits for the next piece (the node's stop cancels a
// scheduled run, which reads its turn's events, before the turns) has gone: the turn writes the
// rest of the answer, stores it and ends, instead of waiting on its next piece for the reader.
TEST_F(Turns, AReaderStoppedWhileItWaitsDoesNotHoldUpTheTurn) {
    openai.chat(openai_answer({"one", "two", "three"}).with_delay(std::chrono::milliseconds(300)));
    EventReceiver events = start("go");
    // The reader runs on a strand, so that the stop reaches it where it waits once it has read the
    // first piece: for the next one.
    auto strand = asio::make_strand(runtime.io());
    auto count = std::make_shared<std::atomic<int>>(0);
    asio::cancellation_signal stop_reader;
    auto reading = asio::co_spawn(strand, count_events_as_they_come(std::move(events), count),
                                  asio::bind_cancellation_slot(stop_reader.slot(), asio::use_future));
    ASSERT_TRUE(test::eventually([&] { return count->load() == 1; }));
    asio::post(strand, [&stop_reader] { stop_reader.emit(asio::cancellation_type::terminal); });
    reading.get();  // the wait gave nothing: the reader ends
    EXPECT_EQ(count->load(), 1);

    ASSERT_TRUE(test::eventually([&] { return engine->turn_tasks->running() == 0; }));
    EXPECT_FALSE(engine->live->read(chat));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "onetwothree");
}

// The person's Stop ends a turn where it waits: a reply that stalls keeps what came, a request that
// hangs ends before any reply (the person's message stays), an approval that waits is refused; the
// model is asked nothing more.
TEST_F(Turns, AStopEndsTheTurnWhereItWaits) {
    openai.chat(FakeReply::sse({test::openai_text("Hal")}).stall());
    auto stalled = send_later("tell me");
    ASSERT_TRUE(test::eventually([&] { return engine->live->read(chat) == "Hal"; }));
    EXPECT_EQ(engine->turn_stops->stop_chat(chat), 1u);
    EXPECT_EQ(types_of(stalled.get()), (std::vector<std::string>{"text", "done"}));
    EXPECT_EQ(messages().back().content, "Hal");
    EXPECT_TRUE(test::eventually([&] { return engine->turn_stops->stop_chat(chat) == 0; }));

    openai.chat(FakeReply::hang());
    auto opening = asio::co_spawn(runtime.io(), run_chat_turn(engine, runtime.blocking, chat, "hello?", {}, std::nullopt),
                                  asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return openai.chat_requests().size() == 2; }));
    EXPECT_EQ(engine->turn_stops->stop_chat(chat), 1u);
    EXPECT_EQ(types_of(runtime.run(read_all_events(opening.get()))), (std::vector<std::string>{"done"}));
    EXPECT_EQ(messages().back().content, "hello?");

    ScopedEnv no_display("DISPLAY", std::nullopt);
    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.tools = {"builtin:desktop"};
    create_agent(paths, "ann", ann.spec);
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__click", R"({"x":1})"}}));
    auto asking = send_later("click");
    waiting_approval();
    EXPECT_EQ(engine->turn_stops->stop_chat(chat), 1u);
    const auto events = asking.get();
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"tool_call", "approval", "tool_result", "done"}));
    EXPECT_TRUE(events[2]["is_error"]);
    EXPECT_EQ(openai.chat_requests().size(), 3u);
    EXPECT_TRUE(waiting_approvals(*engine, chat).empty());
}

// The node's stop (or an account switch) cancels every turn: each ends as a Stop does, keeping
// what the model wrote and what a waiting tool call came to, and sends its end.
TEST_F(Turns, ATurnCancelledFromOutsideKeepsWhatCameAndEnds) {
    openai.chat(FakeReply::sse({test::openai_text("Hal")}).stall());
    auto writing = send_later("tell me");
    ASSERT_TRUE(test::eventually([&] { return engine->live->read(chat) == "Hal"; }));

    ScopedEnv no_display("DISPLAY", std::nullopt);
    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.tools = {"builtin:desktop"};
    create_agent(paths, "ann", ann.spec);
    const std::string other = engine->chat_store.create_session("ann", std::nullopt, "Other", {"fake", "gpt-test"}).id;
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__click", R"({"x":1})"}}));
    auto asking = asio::co_spawn(runtime.io(), read_all_events(runtime.run(run_chat_turn(engine, runtime.blocking, other,
                                                                                         "click", {}, std::nullopt))),
                                 asio::use_future);
    waiting_approval();

    EXPECT_TRUE(engine->turn_tasks->stop_all(std::chrono::seconds(20)));
    EXPECT_EQ(types_of(writing.get()), (std::vector<std::string>{"text", "done"}));
    const auto kept = messages();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].content, "Hal");
    EXPECT_EQ(kept[1].kind, "text");
    EXPECT_FALSE(engine->live->read(chat));

    const auto events = asking.get();
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"tool_call", "approval", "tool_result", "done"}));
    const auto clicked = engine->chat_store.list_messages(other);
    ASSERT_EQ(clicked.size(), 2u);  // the person's message and the call's refused result, no error
    EXPECT_EQ(clicked[1].role, Role::tool);
    EXPECT_EQ(openai.chat_requests().size(), 2u);  // nothing asked of the model after the cancellation
}

// A cancellation from outside that comes while the turn is not waiting on the model (here: keeping
// the answer so far, its blocking pool held up meanwhile) still ends the turn: the read it starts
// next would wait for a model that never finishes.
TEST_F(Turns, ACancellationBetweenTwoReadsEndsTheTurn) {
    test::Gate answer;
    test::Gate pool;
    openai.server.on("POST", "/v1/chat/completions", [held = answer.opened](const test::RecordedRequest&) {
        held.wait();
        return FakeReply::sse({test::openai_text("Hal")}).stall();
    });
    auto opening = asio::co_spawn(runtime.io(), run_chat_turn(engine, runtime.blocking, chat, "tell me", {}, std::nullopt),
                                  asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return openai.chat_requests().size() == 1 && messages().size() == 1; }));
    ASSERT_TRUE(runtime.blocking->wait_idle(std::chrono::seconds(10)));  // the person's message is stored
    // Every worker of the pool (the fixture gives it four) waits, so the turn's keeping of "Hal" waits
    // behind them.
    auto busy = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i)
        asio::post(runtime.blocking->workers(), [held = pool.opened, busy] {
            ++*busy;
            held.wait();
        });
    ASSERT_TRUE(test::eventually([&] { return busy->load() == 4; }));
    answer.open();
    EventReceiver events = opening.get();
    ASSERT_TRUE(test::eventually([&] { return engine->live->read(chat) == "Hal"; }));
    engine->turn_tasks->stop();  // reaches the turn while it waits for the pool, after its read
    pool.open();

    ASSERT_TRUE(engine->turn_tasks->stop_all(std::chrono::seconds(10)));
    EXPECT_EQ(types_of(runtime.run(read_all_events(std::move(events)))), (std::vector<std::string>{"text", "done"}));
    const auto kept = messages();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].content, "Hal");
    EXPECT_EQ(openai.chat_requests().size(), 1u);
}

// While an answer is written, what came is on disk: a node killed then (here: a copy of the file
// as it stands) shows it at its next start with the failure under it. An orderly end stores the
// answer once and leaves nothing behind.
TEST_F(Turns, AnAnswerCutOffByAKillComesBackMarked) {
    add_agent("bob", "Bob", "Writer");
    load_chat_and_agent(*engine, chat, {"bob"});
    openai.chat(FakeReply::sse({test::openai_text("Hal")}).stall());
    auto writing = asio::co_spawn(runtime.io(), read_all_events(start("tell me", {}, "bob")), asio::use_future);
    const std::string prefix = std::string(kCutAnswerPrefix) + chat + ".";
    ASSERT_TRUE(test::eventually([&] { return engine->chat_store.kv_list_prefix(prefix).size() == 1; }));
    const std::filesystem::path killed_file = dir.path() / "killed.db";
    copy_chat_store(engine->chat_store, killed_file);

    EXPECT_EQ(engine->turn_stops->stop_chat(chat), 1u);
    EXPECT_EQ(types_of(writing.get()), (std::vector<std::string>{"text", "done"}));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "Hal");
    EXPECT_TRUE(engine->chat_store.kv_list_prefix(kCutAnswerPrefix).empty());

    ChatStore killed = open_chat_store(killed_file, "node");
    ASSERT_EQ(killed.list_messages(chat).size(), 1u);
    keep_cut_answers(killed);
    keep_cut_answers(killed);  // a second start finds nothing left
    const auto after = killed.list_messages(chat);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].content, "Hal");
    EXPECT_EQ(after[1].kind, "text");
    EXPECT_EQ(after[2].content, "The answer was cut off here: Corvane stopped while it was being written.");
    EXPECT_EQ(after[2].kind, "error");
    for (size_t i : {1, 2}) {
        EXPECT_EQ(after[i].role, Role::assistant);
        EXPECT_EQ(after[i].model, stored[1].model);
        EXPECT_EQ(after[i].data, (json{{"agent", "bob"}, {"name", "Bob"}}));
    }
    EXPECT_TRUE(killed.kv_list_prefix(kCutAnswerPrefix).empty());
}

// Every entry left over goes at the start: a chat gets its text (when any) and the failure, a chat
// that is gone nothing.
TEST_F(Turns, LeftoverAnswersGoIntoTheirChatsAtStart) {
    const std::string other = engine->chat_store.create_session("ann", std::nullopt, "Other", {"fake", "gpt-test"}).id;
    auto row = [](const std::string& in, const std::string& text) {
        return json{{"chat", in}, {"model", "fake/gpt-test"}, {"text", text}}.dump();
    };
    ChatStore& store = engine->chat_store;
    store.kv_set(kCutAnswerPrefix + chat + ".t1", row(chat, "Half an ans"));
    store.kv_set(kCutAnswerPrefix + other + ".t2", row(other, ""));
    store.kv_set(std::string(kCutAnswerPrefix) + "gone.t3", row("gone", "lost"));
    store.kv_set(std::string(kCutAnswerPrefix) + "unreadable", "{");
    store.kv_set("turn.other", "stays");
    keep_cut_answers(store);

    const std::string cut = kCutOffText;
    std::vector<std::pair<std::string, std::string>> here;
    for (const auto& m : messages()) here.emplace_back(m.kind, m.content);
    EXPECT_EQ(here, (std::vector<std::pair<std::string, std::string>>{{"text", "Half an ans"}, {"error", cut}}));
    const auto there = store.list_messages(other);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].content, cut);
    EXPECT_EQ(there[0].model, "fake/gpt-test");
    EXPECT_EQ(there[0].data, std::nullopt);
    EXPECT_FALSE(store.get_session("gone"));
    EXPECT_TRUE(store.kv_list_prefix(kCutAnswerPrefix).empty());
    EXPECT_EQ(store.kv_get("turn.other"), "stays");
}

TEST_F(Turns, AReaderThatFallsBehindLosesNothing) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 150; ++i) pieces.push_back(std::to_string(i) + " ");
    openai.chat(openai_answer(pieces));
    EventReceiver events = start("count");
    // Nobody reads: the loop runs ahead until the channel holds 64 events and waits at the next one.
    const std::string held = std::accumulate(pieces.begin(), pieces.begin() + 65, std::string());
    EXPECT_TRUE(test::eventually([&] { return engine->live->read(chat) == held; }));
    const auto all = runtime.run(read_all_events(std::move(events)));
    ASSERT_EQ(all.size(), 151u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(all[i]["text"], pieces[i]);
    EXPECT_EQ(messages().back().content.size(), std::accumulate(pieces.begin(), pieces.end(), size_t{0},
                                                                [](size_t n, const std::string& p) { return n + p.size(); }));
}

TEST_F(Turns, AFailedCompactionIsLoggedAndTheTurnGoesOn) {
    edit_config([](AppConfig& c) { c.compact_at = 1; });
    for (int i = 0; i < 8; ++i)
        engine->chat_store.add_message(chat, i % 2 ? Role::assistant : Role::user, std::string(10000, 'a'), std::nullopt,
                                       "text", std::nullopt);
    openai.chat(openai_answer({" \n "}));
    openai.chat(openai_answer({"Answer anyway."}));
    test::CapturedLog log;
    EXPECT_EQ(send("next")[0]["text"], "Answer anyway.");
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("warning compaction of chat " + chat + ": The model returned no summary.");
    }));
    EXPECT_EQ(messages().size(), 10u);  // no summary stored
}

TEST_F(Turns, OfficeChatsGetTheOfficeToolsAndRule) {
    engine->chat_store.kv_set("office_sid:" + chat, "sid-1");
    engine->office_state->files_root = (dir / "Office").string();
    create_dirs(dir / "Office");
    write_file(dir / "Office/deck.pdf", "x");
    openai.chat(openai_answer({}, {FakeCall{"w", "builtin__files__write_file"},
                                   FakeCall{"s", "builtin__office__show_file", R"({"file":"deck.pdf","page":"2","screen":"THEATRE"})"}}));
    openai.chat(openai_answer({"Here it is."}));
    const auto events = send("show me");
    EXPECT_EQ(events[1]["output"],
              "builtin__files__write_file is not available in the VR Office: there, agents can only read and show things.");
    EXPECT_EQ(events[3]["output"],
              R"(Ready: the office does this as soon as you answer ({"do":"show","file":"deck.pdf","page":1,"screen":"theater","what":"file"}). Say one short sentence about it.)");
    EXPECT_EQ(take_office_actions(*engine->office_state, chat).size(), 1u);
    std::vector<std::string> tools;
    const json first = request(0);
    for (const auto& t : first["tools"]) tools.push_back(t["function"]["name"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"builtin__office__hand", "builtin__office__play", "builtin__office__show_file",
                                               "builtin__office__show_desktop", "builtin__office__stop"}));
    EXPECT_NE(request(0)["messages"][0]["content"].get<std::string>().find("# You are answering in the VR Office"),
              std::string::npos);
}

TEST_F(Turns, PhoneToolsAreCarriedOutWhenOffered) {
    test::FakeHttpServer carrier;
    ScopedEnv base("MG_TELNYX_BASE", carrier.url() + "/v2");
    carrier.on("POST", "/v2/messages", FakeReply::json(200, R"({"data":{"id":"m1"}})"));
    Secrets secrets = load_secrets(paths);
    secrets["telnyx_api_key"] = "KEY";
    save_secrets(secrets, paths);
    edit_config([](AppConfig& c) {
        c.phone.enabled = true;
        c.phone.api_secret = "secret:telnyx_api_key";
        c.phone.numbers = {"+100"};
        c.phone.agent = "ann";
    });
    openai.chat(openai_answer({}, {FakeCall{"p", "builtin__phone__sms", R"({"to":"+200","text":"hi"})"}}));
    openai.chat(openai_answer({"Sent."}));
    // Not granted: the tools are not offered and the router does not know them.
    EXPECT_EQ(send("text them")[1]["output"], "unknown tool: builtin__phone__sms");
    EXPECT_TRUE(carrier.requests().empty());

    AgentEntry ann = load_agent(paths, "ann");
    ann.spec.tools = {"builtin:phone"};
    create_agent(paths, "ann", ann.spec);
    openai.chat(openai_answer({}, {FakeCall{"p", "builtin__phone__sms", R"({"to":"+200","text":"hi"})"}}));
    openai.chat(openai_answer({"Sent."}));
    EXPECT_EQ(send("text them")[1]["output"], "Sent (m1).");
    EXPECT_EQ(carrier.requests().size(), 1u);

    // The tool makes the route's checks: a number that is not the line's is refused.
    openai.chat(openai_answer({}, {FakeCall{"p", "builtin__phone__sms", R"({"to":"+200","text":"hi","from":"+999"})"}}));
    openai.chat(openai_answer({"Not sent."}));
    EXPECT_EQ(send("text them from another")[1]["output"], "+999 is not one of the line's numbers (Settings › Phone).");
    EXPECT_EQ(carrier.requests().size(), 1u);
}

TEST_F(Turns, PhoneTurnsAndAutomationsCollectTheReply) {
    openai.chat(openai_answer({"  Spoken reply. "}));
    EXPECT_EQ(runtime.run(run_phone_turn(engine, runtime.blocking, chat, "hello")), "Spoken reply.");
    openai.chat(FakeReply::sse({test::openai_text("half"), test::openai_error("overloaded"), "[DONE]"}));
    EXPECT_THROW(runtime.run(run_phone_turn(engine, runtime.blocking, chat, "again")), Error);

    openai.chat(openai_answer({"Report done."}));
    TriggerConfig trigger;
    trigger.id = "daily";
    trigger.agent = "ann";
    trigger.prompt = "Report on {{file}} at {{now}}";
    // Without a model of its own the chat takes the built-in default, which is not set up here: the
    // turn cannot start, and the run record says why.
    std::string refused;
    try {
        runtime.run(run_trigger(engine, runtime.blocking, trigger, {}));
    } catch (const Error& e) {
        refused = e.what();
    }
    ASSERT_FALSE(refused.empty());
    const auto records = engine->chat_store.kv_list_prefix("run:daily:");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].second.ends_with("|error: " + refused)) << records[0].second;

    trigger.model = "fake/gpt-test";
    const std::string run_chat = runtime.run(run_trigger(engine, runtime.blocking, trigger, {{"file", "a.txt"}}));
    const auto stored = engine->chat_store.list_messages(run_chat);
    EXPECT_TRUE(stored.at(0).content.starts_with("Report on a.txt at 20")) << stored.at(0).content;
    const auto record = engine->chat_store.kv_get("run:daily:" + run_chat);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->ends_with("|ok")) << *record;
    EXPECT_TRUE(engine->chat_store.get_session(run_chat)->title.starts_with("[daily] 20"));
}

}  // namespace
}  // namespace corvane

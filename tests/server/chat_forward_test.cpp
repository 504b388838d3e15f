// Routes of a chat that another computer of the account serves, between two real nodes.
#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/chat/chat_forward.hpp"
#include "core/common/blocking.hpp"
#include "core/team/agents.hpp"
#include "core/turn/ask.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "server/two_computers.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/held_peer.hpp"
#include "support/run_async.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class ChatForward : public TwoComputers {
protected:
    void SetUp() override {
        start_both();
        AgentSpec spec;
        spec.name = "Ada";
        create_agent(here.paths, "ada", spec);
        create_agent(there.paths, "ada", spec);
    }
    // A chat of a local model made on `there`, known to both; `there` has one more message.
    Session chat_served_there() {
        Session chat = there.store().create_session("ada", std::nullopt, "Far", ModelRef{"local", "qwen"});
        there.store().add_message(chat.id, Role::user, "first", std::nullopt, "text", std::nullopt);
        copy_chat(there, here, chat.id);
        there.store().add_message(chat.id, Role::assistant, "second", std::nullopt, "text", std::nullopt);
        return chat;
    }
    static std::vector<std::string> contents(const json& messages) {
        std::vector<std::string> out;
        for (const json& m : messages) out.push_back(m["content"]);
        return out;
    }
};

TEST_F(ChatForward, MessagesComeFromTheChatsComputerWhenItAnswers) {
    Session chat = chat_served_there();
    const std::string path = "/api/sessions/" + chat.id + "/messages";
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(here.others->calls(), std::vector<std::string>{there.id + " GET " + path});

    // Offline in the account's list: not asked, this computer's copy answers.
    here.others->set(there.id, TestComputer{"Desk", false, "", there.url()});
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), std::vector<std::string>{"first"});
    EXPECT_EQ(here.others->calls().size(), 1u);
    // Online but out of reach: this computer's copy.
    here.others->set(there.id, TestComputer{"Desk", true, "", ""});
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), std::vector<std::string>{"first"});

    // The chat list marks it with its computer.
    here.others->set(there.id, TestComputer{"Desk", true, "", there.url()});
    auto list = json::parse(here.call("GET", "/api/sessions").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["home"], there.id);
    EXPECT_EQ(list[0]["home_name"], "Desk");
    EXPECT_EQ(list[0]["home_online"], true);
}

TEST_F(ChatForward, AHomeEntryDecidesWhereAChatWithoutARowIsServed) {
    Session only_there = there.store().create_session("ada", std::nullopt, "T", ModelRef{"openai", "gpt"});
    there.store().add_message(only_there.id, Role::user, "hello", std::nullopt, "text", std::nullopt);
    const std::string path = "/api/sessions/" + only_there.id + "/messages";
    EXPECT_EQ(here.call("GET", path).body, "[]");
    here.store().kv_set("chat.home." + only_there.id, there.id);
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), std::vector<std::string>{"hello"});
    // The row route never forwards.
    EXPECT_EQ(here.call("GET", "/api/sessions/" + only_there.id).status, 404);
}

// A chat whose model only `there` offers, made on `there` and known here by its home entry.
class ChatServedThere : public ChatForward {
protected:
    void SetUp() override {
        openai.models({"gpt-test"});
        there.edit_config([&](AppConfig& c) {
            ProviderConfig p;
            p.base_url = openai.base_url();
            c.providers["fake"] = p;
        });
        ChatForward::SetUp();
        chat = there.store().create_session("ada", std::nullopt, "New chat", ModelRef{"fake", "gpt-test"}).id;
        copy_chat(there, here, chat);
        here.store().kv_set("chat.home." + chat, there.id);
    }
    void go_offline() { here.others->set(there.id, TestComputer{"Desk", false, "", there.url()}); }
    void go_out_of_reach() { here.others->set(there.id, TestComputer{"Desk", true, "", ""}); }
    FakeOpenAi openai;
    std::string chat;
};

TEST_F(ChatServedThere, ASendIsServedThereAndItsStreamComesBack) {
    openai.chat(openai_answer({"Hi ", "there"}));
    const std::string path = "/api/sessions/" + chat + "/send";
    const HttpReply reply = here.call("POST", path, json{{"text", "Hello"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.body,
              "data: {\"type\":\"text\",\"text\":\"Hi \"}\n\n"
              "data: {\"type\":\"text\",\"text\":\"there\"}\n\n"
              "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    EXPECT_EQ(there.store().list_messages(chat).size(), 2u);
    EXPECT_TRUE(here.store().list_messages(chat).empty());
    EXPECT_EQ(there.store().kv_get("via.from." + chat), here.id);
    const auto sent = openai.chat_requests();
    ASSERT_EQ(sent.size(), 1u);

    // Offline in the account's list: the away answer, and no call.
    go_offline();
    const size_t calls = here.others->calls().size();
    const HttpReply away = here.call("POST", path, json{{"text", "Hello"}}.dump());
    EXPECT_EQ(away.status, 409);
    const json details = json::parse(away.body);
    EXPECT_EQ(details["away"], true);
    EXPECT_EQ(details["home"], there.id);
    EXPECT_EQ(details["home_name"], "Desk");
    EXPECT_EQ(details["here_name"], here.name);
    EXPECT_EQ(here.others->calls().size(), calls);
    // Online but out of reach: away as well.
    go_out_of_reach();
    EXPECT_EQ(here.call("POST", path, json{{"text", "Hello"}}.dump()).status, 409);
    // The emptiness check comes first, here.
    EXPECT_EQ(here.call("POST", path, json{{"text", "  "}}.dump()).status, 400);
}

// With no address of the other computer answering, the send goes through the account service's
// relay tunnel: it is served there, its stream comes back, and the computer it came from is noted.
TEST_F(ChatServedThere, ASendThroughTheRelayIsServedThereAndNamesThisComputer) {
    here.set_secret("account_token", "token-here");
    there.set_secret("account_token", "token-there");
    here.others->set(there.id, TestComputer{"Desk", true, "", ""});
    openai.chat(openai_answer({"Hi ", "there"}));
    const HttpReply reply = here.call("POST", "/api/sessions/" + chat + "/send", json{{"text", "Hello"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.body,
              "data: {\"type\":\"text\",\"text\":\"Hi \"}\n\n"
              "data: {\"type\":\"text\",\"text\":\"there\"}\n\n"
              "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    const json relayed = account.last_body("tunnel_request");
    EXPECT_EQ(relayed["node_id"], there.id);
    EXPECT_EQ(relayed["path"], "/api/sessions/" + chat + "/send");
    EXPECT_EQ(there.store().list_messages(chat).size(), 2u);
    EXPECT_EQ(there.store().kv_get("via.from." + chat), here.id);
}

TEST_F(ChatServedThere, LiveStateApprovalsUploadsAndInterviewGoThere) {
    const std::string base = "/api/sessions/" + chat;
    there.store().add_message(chat, Role::user, "only there", std::nullopt, "text", std::nullopt);
    EXPECT_EQ(json::parse(here.call("GET", base + "/live").body)["count"], 1);
    // An approval not waiting here goes to the chat's computer with only its answer; its refusal
    // comes back as it is.
    const HttpReply approval = here.call("POST", "/api/approvals/a1", json{{"allow", true}, {"session", chat}}.dump());
    EXPECT_EQ(approval.status, 410);
    EXPECT_EQ(here.others->calls().back(), there.id + " POST /api/approvals/a1");

    HttpTestClient client(here.node->port());
    const HttpReply uploaded = client.request("POST", base + "/files", {{"x-filename", "caf%C3%A9.txt"}}, "bytes");
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(json::parse(uploaded.body)["name"], "café.txt");
    EXPECT_EQ(json::parse(there.call("GET", base + "/files").body).size(), 1u);
    EXPECT_EQ(here.call("GET", base + "/files").body, "[]");

    EXPECT_EQ(json::parse(here.call("POST", base + "/interview", json{{"on", true}}.dump()).body), (json{{"on", true}}));
    EXPECT_TRUE(interview_mode_on(there.store(), chat));
    EXPECT_FALSE(interview_mode_on(here.store(), chat));
    EXPECT_EQ(json::parse(here.call("GET", base + "/interview").body), (json{{"on", true}}));

    // Out of reach: live state from this copy, the approval expired, the upload and interview away.
    go_out_of_reach();
    EXPECT_EQ(json::parse(here.call("GET", base + "/live").body)["count"], 0);
    EXPECT_EQ(here.call("POST", "/api/approvals/a1", json{{"allow", true}, {"session", chat}}.dump()).status, 410);
    EXPECT_EQ(client.request("POST", base + "/files", {{"x-filename", "b.txt"}}, "b").status, 409);
    EXPECT_EQ(here.call("POST", base + "/interview", json{{"on", false}}.dump()).status, 400);
    go_offline();
    EXPECT_EQ(here.call("GET", base + "/interview").status, 409);
    EXPECT_TRUE(interview_mode_on(there.store(), chat));
}

TEST_F(ChatServedThere, ANewChatPinnedThereIsMadeThere) {
    const HttpReply made = here.call("POST", "/api/sessions",
                                     json{{"agent", "ada"}, {"model", "@" + there.id + "/fake/gpt-test"}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.header("content-type"), "application/json");
    const std::string id = json::parse(made.body)["id"];
    EXPECT_EQ(there.store().get_session(id)->model, (ModelRef{"fake", "gpt-test"}));
    EXPECT_FALSE(here.store().get_session(id));
    EXPECT_EQ(here.store().kv_get("chat.home." + id), there.id);

    // An agent the other computer does not know: its refusal, after one more try.
    const size_t before = here.others->calls().size();
    const HttpReply refused = here.call("POST", "/api/sessions",
                                        json{{"agent", "ghost"}, {"model", "@" + there.id + "/fake/gpt-test"}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), (json{{"error", "no such agent: ghost"}}));
    EXPECT_EQ(here.others->calls().size(), before + 2);

    go_out_of_reach();
    const HttpReply away = here.call("POST", "/api/sessions",
                                     json{{"agent", "ada"}, {"model", "@" + there.id + "/fake/gpt-test"}}.dump());
    EXPECT_EQ(away.status, 409);
    EXPECT_EQ(json::parse(away.body)["home"], there.id);
}

// What forward_to_chat_home made of one call, read within the coroutine that made it.
struct Went {
    bool here = false;
    std::optional<std::string> home;
    bool row = false;
    int status = 0;         // the other computer's reply
    std::string away_name;  // the away details' computer name
};

boost::asio::awaitable<Went> forward_once(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking, ChatHomeCall call) {
    ChatHomeOutcome out = co_await forward_to_chat_home(engine, blocking, call);
    Went went{out.served_here(), out.home, out.row.has_value(), 0, ""};
    if (out.reply) went.status = (co_await read_reply(std::move(*out.reply))).status;
    if (out.away) went.away_name = out.away->home_name;
    co_return went;
}

TEST_F(ChatServedThere, ForwardingChoosesThisComputerOrTheChatsOwn) {
    auto blocking = std::make_shared<BlockingPool>(2);
    const std::string mine = here.store().create_session("ada", std::nullopt, "Mine", ModelRef{"openai", "gpt"}).id;
    enum Reach { online, offline, out_of_reach };
    struct Case {
        const char* what;
        std::string chat_id;
        Reach reach;
        WhenOffline if_offline;
        WhenUnreachable if_unreachable;
        bool here;
        std::optional<std::string> home;
        bool row;
        int status;
        std::string away_name;
    } cases[] = {
        {"a chat of this computer", mine, online, WhenOffline::away, WhenUnreachable::away, true, {}, true, 0, ""},
        {"an id no computer knows", "0f0f0f0f-0000-4000-8000-000000000000", online, WhenOffline::away,
         WhenUnreachable::away, true, {}, false, 0, ""},
        {"a prefix of the chat's id", chat.substr(0, 8), online, WhenOffline::away, WhenUnreachable::away, true, {},
         false, 0, ""},
        {"its computer answers", chat, online, WhenOffline::away, WhenUnreachable::away, false, there.id, true, 200, ""},
        {"offline: away", chat, offline, WhenOffline::away, WhenUnreachable::away, false, there.id, true, 0, "Desk"},
        {"offline: served here", chat, offline, WhenOffline::serve_here, WhenUnreachable::away, true, there.id, true,
         0, ""},
        {"out of reach: away", chat, out_of_reach, WhenOffline::away, WhenUnreachable::away, false, there.id, true, 0,
         "Desk"},
        {"out of reach: served here", chat, out_of_reach, WhenOffline::away, WhenUnreachable::serve_here, true,
         there.id, true, 0, ""},
    };
    for (const Case& c : cases) {
        here.others->set(there.id, TestComputer{"Desk", c.reach != offline, "", c.reach == out_of_reach ? "" : there.url()});
        ChatHomeCall call{.chat_id = c.chat_id,
                          .method = "GET",
                          .path = "/api/sessions/" + c.chat_id + "/live",
                          .if_offline = c.if_offline,
                          .if_unreachable = c.if_unreachable};
        const Went went = run_async(forward_once(here.engine, blocking, std::move(call)));
        EXPECT_EQ(went.here, c.here) << c.what;
        EXPECT_EQ(went.home, c.home) << c.what;
        EXPECT_EQ(went.row, c.row) << c.what;
        EXPECT_EQ(went.status, c.status) << c.what;
        EXPECT_EQ(went.away_name, c.away_name) << c.what;
    }
}

// Ends `state`; whether its peer's attempt had ended by then (the attempt notes its time as it ends).
boost::asio::awaitable<bool> end_and_see_attempt(std::shared_ptr<EngineState> state) {
    co_await end_engine_state(state, std::chrono::seconds(10));
    co_return state->sync_shared->status_of("peer-1").last_attempt.has_value();
}

// A chat's try again after a sync: the sync is work of the chat's state, so the state's end (a restore
// swapping the account's files, an account switch) stops the cycle under way and returns only once it
// has ended; the call then makes its second try.
TEST(ChatForwardSync, TheEndOfAStateEndsTheSyncBeforeATryAgain) {
    TempDir dir;
    std::shared_ptr<EngineState> engine = load_engine(resolve_data_folder(dir.path()));
    auto blocking = std::make_shared<BlockingPool>(2);
    // The chat's computer refuses the new chat (it does not know the agent yet).
    FakeHttpServer there;
    const std::string key = new_uuid_v4_hex();
    answer_as_computer(there, key);
    there.on("POST", "/api/sessions", FakeReply::json(400, R"({"error":"no such agent: ada"})"));
    auto others = std::make_shared<TestAccountNodes>(engine, blocking);
    others->set("desk", TestComputer{"Desk", true, "", there.url(), true, key});
    others->set_list_failure("not signed in");  // so the cycle goes through the configured peers
    engine->account_nodes = others;
    // The configured peer holds every call until its gate opens.
    HeldPeer peer;
    {
        auto config = engine->config.write_blocking();
        config->sync.enabled = true;
        config->sync.relay_url.reset();
        config->sync.peers = {PeerConfig{"peer-1", "Laptop", {"127.0.0.1:" + std::to_string(peer.server.port())}}};
    }
    Secrets secrets;
    secrets["sync_team_key"] = new_team_key();
    save_secrets(secrets, engine->app_paths);

    boost::asio::io_context io;
    auto run_until = [&io](auto done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    auto ready = [](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ChatHomeCall call{.home = "desk",
                      .agent = "ada",
                      .method = "POST",
                      .path = "/api/sessions",
                      .headers = {{"content-type", "application/json"}},
                      .body = R"({"agent":"ada"})",
                      .fails_from = 500,
                      .retry_after_sync = true};
    auto forward = boost::asio::co_spawn(io, forward_once(engine, blocking, std::move(call)), boost::asio::use_future);
    ASSERT_TRUE(run_until([&] { return peer.reached.load() == 1; }));

    auto end = boost::asio::co_spawn(io, end_and_see_attempt(engine), boost::asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(end); }));
    EXPECT_TRUE(end.get()) << "the state's end returned while its sync still ran";
    peer.held.open();
    ASSERT_TRUE(run_until([&] { return ready(forward); }));
    EXPECT_EQ(forward.get().status, 400);
    EXPECT_EQ(others->calls(), (std::vector<std::string>{"desk POST /api/sessions", "desk POST /api/sessions"}));
    EXPECT_EQ(peer.reached.load(), 1);
}

}  // namespace
}  // namespace corvane::test

// The automation routes and web calls through the running node, and the node's own automation loop
// starting runs for schedules, watched folders and web calls, against the local model stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/hook_calls.hpp"
#include "core/team/agents.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/gate.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class Automations : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        add_keyed_provider(paths, "fake", openai.base_url());
        AgentSpec spec;
        spec.name = "Ann";
        create_agent(paths, "ann", spec, std::string("You are Ann."));
        openai.chat(openai_answer({"Done."}));
    }
    static json automation(const std::string& id, const std::string& kind, json more = json::object()) {
        json t{{"id", id}, {"kind", kind}, {"agent", "ann"}, {"model", "fake/gpt-test"}, {"prompt", "Go: {{body}}"}};
        t.update(more);
        return t;
    }
    HttpReply save(const json& t) { return call("POST", "/api/triggers", t.dump()); }
    // The chats runs of an automation opened so far.
    std::vector<Session> runs(const std::string& id) {
        std::vector<Session> out;
        for (Session& s : current()->chat_store.list_sessions(std::nullopt))
            if (s.title.starts_with("[" + id + "] ")) out.push_back(std::move(s));
        return out;
    }
    // Whether `count` runs of the automation were started and every one has ended.
    bool runs_ended(const std::string& id, std::size_t count) {
        const std::vector<Session> made = runs(id);
        if (made.size() != count) return false;
        for (const Session& s : made) {
            auto record = current()->chat_store.kv_get("run:" + id + ":" + s.id);
            if (!record || record->ends_with("|running")) return false;
        }
        return true;
    }
    // The last instructions a model was sent.
    std::string last_prompt() {
        const auto requests = openai.chat_requests();
        if (requests.empty()) return {};
        return json::parse(requests.back().body)["messages"].back().value("content", "");
    }
    // Whether some run sent these instructions (runs started together reach the model in any order).
    bool prompted(const std::string& text) {
        for (const auto& r : openai.chat_requests())
            if (json::parse(r.body)["messages"].back().value("content", "") == text) return true;
        return false;
    }
    FakeOpenAi openai;
};

TEST_F(Automations, SavingListingAndRemoving) {
    start();
    EXPECT_EQ(json_of(call("GET", "/api/triggers")), json::array());
    EXPECT_EQ(save(automation("Morning Brief!", "cron", {{"schedule", "0 7 * * 1-5"}, {"token", "tok-1"}})).body,
              R"({"ok":true})");
    const HttpReply refused = save(automation("!!!", "cron"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"trigger id is empty"})");
    EXPECT_EQ(call("POST", "/api/triggers", R"({"id":"x"})").status, 422);

    const json listed = json_of(call("GET", "/api/triggers"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "morning-brief");
    EXPECT_EQ(listed[0]["token"], "secret:hook_morning-brief_token");
    EXPECT_EQ(listed[0]["project"], nullptr);
    EXPECT_FALSE(listed[0].contains("label"));
    EXPECT_EQ(load_secrets(paths)["hook_morning-brief_token"], "tok-1");
    EXPECT_EQ(load_app_config(paths).triggers.at(0).token, "secret:hook_morning-brief_token");

    // Saved again as listed: the stored token stays; the automation moves to the end.
    save(automation("other", "watch", {{"path", "/tmp"}}));
    save(listed[0]);
    const json again = json_of(call("GET", "/api/triggers"));
    EXPECT_EQ(again[0]["id"], "other");
    EXPECT_EQ(again[1]["token"], "secret:hook_morning-brief_token");
    EXPECT_EQ(load_secrets(paths)["hook_morning-brief_token"], "tok-1");

    EXPECT_EQ(call("DELETE", "/api/triggers/nosuch").body, R"({"ok":true})");
    EXPECT_EQ(call("DELETE", "/api/triggers/other").body, R"({"ok":true})");
    EXPECT_EQ(json_of(call("GET", "/api/triggers")).size(), 1u);
    EXPECT_EQ(load_secrets(paths).count("hook_morning-brief_token"), 1u);  // its token stays
}

// A token typed into config.toml by hand is moved to secrets.toml when the node starts: the list
// shows its reference and config.toml keeps only that.
TEST_F(Automations, ATokenTypedIntoConfigByHandIsNeverShown) {
    edit_config([](AppConfig& c) {
        TriggerConfig t;
        t.id = "hand";
        t.kind = TriggerKind::webhook;
        t.agent = "ann";
        t.prompt = "p";
        t.token = "plain-token";
        c.triggers.push_back(t);
    });
    start();
    EXPECT_EQ(json_of(call("GET", "/api/triggers"))[0]["token"], "secret:hook_hand_token");
    EXPECT_EQ(load_secrets(paths).at("hook_hand_token"), "plain-token");
    EXPECT_EQ(read_file(paths.account_dir / "config.toml").find("plain-token"), std::string::npos);
}

TEST_F(Automations, AnUnreadableSecretsFileSavesNothing) {
    start();
    write_file(paths.account_dir / "secrets.toml", "not = [toml");
    const HttpReply reply = save(automation("hook", "webhook", {{"token", "tok-0123456789abcdef"}}));
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("TOML parse error"), std::string::npos) << reply.body;
    EXPECT_TRUE(load_app_config(paths).triggers.empty());
}

TEST_F(Automations, RunNowStartsARunEvenWhenSwitchedOff) {
    start();
    save(automation("manual", "watch", {{"enabled", false}, {"path", "/nowhere"}, {"prompt", "{{file}} at {{now}}"}}));
    EXPECT_EQ(call("POST", "/api/triggers/nosuch/fire").body, R"({"error":"no such trigger"})");
    EXPECT_EQ(call("POST", "/api/triggers/manual/fire").body, R"({"ok":true,"started":true})");
    ASSERT_TRUE(eventually([&] { return runs("manual").size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        auto rec = current()->chat_store.kv_get("run:manual:" + runs("manual")[0].id);
        return rec && rec->ends_with("|ok");
    }));
    EXPECT_TRUE(last_prompt().starts_with("{{file}} at 20")) << last_prompt();
}

// An automation that cannot start says so to Run now, rather than "started" with nothing run.
TEST_F(Automations, RunNowSaysWhyAnAutomationCannotStart) {
    start();
    struct Case {
        std::string id;
        json more;
        std::string error;
    } cases[] = {
        {"orphan", {{"agent", "gone"}}, R"({"error":"no such agent: gone"})"},
        {"lost-project", {{"project", "nowhere"}}, ""},
    };
    for (const Case& c : cases) {
        json more = c.more;
        more["path"] = "/nowhere";
        ASSERT_EQ(save(automation(c.id, "watch", more)).status, 200) << c.id;
        const HttpReply reply = call("POST", "/api/triggers/" + c.id + "/fire");
        EXPECT_EQ(reply.status, 400) << c.id << ": " << reply.body;
        if (!c.error.empty()) EXPECT_EQ(reply.body, c.error);
        EXPECT_TRUE(runs(c.id).empty()) << c.id;
    }
}

TEST_F(Automations, WebCallsCheckTheTokenAndPassTheBody) {
    start();
    const std::string tok = "tok-1-0123456789abc";
    save(automation("hook", "webhook", {{"token", tok}}));
    save(automation("off", "webhook", {{"token", tok}, {"enabled", false}}));
    save(automation("timed", "cron", {{"token", tok}, {"schedule", "0 0 31 2 *"}}));
    const HeaderList bearer{{"authorization", "Bearer " + tok}};
    struct Case {
        std::string target;
        HeaderList headers;
        int status;
    } cases[] = {
        // No such automation and a wrong token are answered alike.
        {"/api/hooks/nosuch", bearer, 401},
        {"/api/hooks/off", bearer, 401},
        {"/api/hooks/timed", bearer, 401},
        {"/api/hooks/hook", {}, 401},
        {"/api/hooks/hook", {{"authorization", "Bearer wrong"}}, 401},
        {"/api/hooks/hook?token=" + tok, {{"authorization", "Bearer wrong"}}, 401},
        {"/api/hooks/hook?token=" + tok, {{"authorization", "bearer wrong"}}, 200},  // not a bearer: the query counts
        {"/api/hooks/hook?token=" + tok, {{"authorization", "Basic dG9rLTE="}}, 200},
        {"/api/hooks/hook?token=tok-2", {}, 401},
    };
    for (const Case& c : cases) {
        HttpTestClient client(node->port());
        const HttpReply reply = client.request("POST", c.target, c.headers, "x");
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.status != 200) EXPECT_EQ(reply.body, "") << c.target;
    }
    // From another computer too: the token is the only check.
    from_elsewhere();
    HttpTestClient client(node->port());
    HeaderList typed = bearer;
    typed.emplace_back("content-type", "text/plain");
    const HttpReply accepted = client.request("POST", "/api/hooks/hook", typed, "{\"order\": 42} <b>");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"ok":true,"accepted":true})");
    ASSERT_TRUE(eventually([&] { return prompted("Go: {\"order\": 42} <b>"); })) << last_prompt();
    EXPECT_TRUE(eventually([&] { return runs_ended("hook", 3); }));
}

// A few runs of one web-call automation go on at once: a call beyond them starts nothing and says
// why, and once the runs have ended calls are taken again.
TEST_F(Automations, WebCallsStartAtMostAFewRunsAtOnce) {
    auto gate = std::make_shared<Gate>();  // shared with the model's handler, which outlives this body
    openai.server.on("POST", "/v1/chat/completions", [gate](const RecordedRequest&) {
        gate->wait();
        return openai_answer({"Done."});
    });
    start();
    const std::string tok = "tok-1-0123456789abc";
    save(automation("hook", "webhook", {{"token", tok}}));
    auto hook = [&] { return call("POST", "/api/hooks/hook", "x", {{"authorization", "Bearer " + tok}}); };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hook().status, 200) << i;
    // Every one of them waits for the model, holding its place.
    EXPECT_TRUE(eventually([&] { return openai.chat_requests().size() == 4; }));
    const HttpReply busy = hook();
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, R"({"error":"This hook is already running 4 times. Try again when one has finished."})");
    gate->open();
    EXPECT_TRUE(eventually([&] { return runs_ended("hook", 4); }));
    EXPECT_EQ(hook().status, 200);
    // Five runs in all: the refused call opened no chat.
    EXPECT_TRUE(eventually([&] { return runs_ended("hook", 5); }));
}

// A web call saved without a token gets one that cannot be guessed, told once; a short one typed in is
// refused and nothing is saved.
TEST_F(Automations, WebCallTokensAreMadeWhenMissingAndRefusedWhenShort) {
    start();
    const HttpReply made = save(automation("shop", "webhook"));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string token = json_of(made).at("token");
    EXPECT_EQ(token.size(), 37u);
    EXPECT_TRUE(token.starts_with("hook_")) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos) << token;
    EXPECT_EQ(json_of(call("GET", "/api/triggers"))[0]["token"], "secret:hook_shop_token");
    EXPECT_EQ(call("POST", "/api/hooks/shop", "x", {{"authorization", "Bearer " + token}}).status, 200);
    EXPECT_TRUE(eventually([&] { return runs_ended("shop", 1); }));
    EXPECT_NE(json_of(save(automation("shop2", "webhook", {{"token", ""}}))).at("token"), token);

    const HttpReply short_one = save(automation("short", "webhook", {{"token", "fifteen-chars-x"}}));
    EXPECT_EQ(short_one.status, 400);
    EXPECT_EQ(short_one.body, R"({"error":"the web-call token must have at least 16 characters"})");
    EXPECT_EQ(save(automation("long", "webhook", {{"token", "sixteen-chars-xy"}})).body, R"({"ok":true})");
    EXPECT_EQ(json_of(call("GET", "/api/triggers")).size(), 3u);
    // Other kinds take no token of their own.
    EXPECT_EQ(save(automation("timed", "cron", {{"schedule", "0 7 * * *"}})).body, R"({"ok":true})");
}

// Refusals are counted per id, known or not, and caller: after five in a row that caller's calls to
// the id are turned away unheard for a while, the right token too, and then heard again.
TEST_F(Automations, RepeatedRefusalsTurnAnIdsCallsAwayForAWhile) {
    start();
    const std::string tok = "tok-1-0123456789abc";
    save(automation("hook", "webhook", {{"token", tok}}));
    from_elsewhere();
    auto hook = [&](const std::string& id, const std::string& token) {
        return call("POST", "/api/hooks/" + id, "x", {{"authorization", "Bearer " + token}});
    };
    for (const char* id : {"hook", "nosuch"}) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(hook(id, "wrong-token").status, 401) << id << " " << i;
        const HttpReply later = hook(id, tok);
        EXPECT_EQ(later.status, 429) << id;
        EXPECT_EQ(later.body, "") << id;
        EXPECT_EQ(later.header("retry-after"), "1") << id;
    }
    // Only that caller waits: the right token from another address is heard at once.
    from_elsewhere("198.51.100.9");
    EXPECT_EQ(hook("hook", tok).status, 200);
    EXPECT_TRUE(eventually([&] { return runs_ended("hook", 1); }));
    from_elsewhere();
    EXPECT_EQ(hook("other", "wrong-token").status, 401);  // another id is heard
    EXPECT_TRUE(eventually([&] { return hook("hook", tok).status == 200; }));
    // Accepted: the id's refusals are forgotten.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hook("hook", "wrong-token").status, 401) << i;
    EXPECT_TRUE(eventually([&] { return runs_ended("hook", 2); }));
}

// Wrong tokens sent together, each let through before any of them was refused, are told their
// verdict no more often than calls sent one after another: the calls beyond the free refusals are
// turned away, so that guessing in parallel is slowed as much as guessing in turn.
TEST_F(Automations, WrongTokensSentTogetherAreRefusedNoMoreOftenThanInTurn) {
    start();
    save(automation("hook", "webhook", {{"token", "tok-1-0123456789abc"}}));
    from_elsewhere();
    constexpr int kCalls = 20;
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < kCalls; ++i) clients.push_back(std::make_unique<HttpTestClient>(node->port()));
    {
        // While the settings are held, each call waits for them just after it was let through.
        auto held = current()->config.write_blocking();
        for (int i = 0; i < kCalls; ++i)
            clients[i]->send_request("POST", "/api/hooks/hook", {{"authorization", "Bearer guess-" + std::to_string(i)}}, "x");
        // Each of the node's two io threads answers one caller more, which it reads after those calls.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(call("OPTIONS", "/api/hooks/hook").status, 200);
    }
    int refused = 0;
    int turned_away = 0;
    for (auto& client : clients) {
        HttpReply reply = client->read_head();
        client->read_body(reply);
        EXPECT_EQ(reply.body, "");
        if (reply.status == 401) ++refused;
        if (reply.status == 429) ++turned_away;
    }
    EXPECT_EQ(refused, kFreeRefusals);
    EXPECT_EQ(turned_away, kCalls - kFreeRefusals);
    EXPECT_TRUE(runs("hook").empty());
}

TEST_F(Automations, TheLoopStartsRunsForSchedulesAndNewFiles) {
    const fs::path inbox = dir / "Inbox";
    create_dirs(inbox);
    write_file(inbox / "old.txt", "there before");
    // The loop goes on passing after the body has returned, until TearDown stops the node: the count
    // is shared with it, not a local of the body.
    auto passes = std::make_shared<std::atomic<int>>(0);
    NodeOptions options;
    options.on_pass = [passes](std::string_view loop, const EngineState&) {
        if (loop == "automations") ++*passes;
    };
    start(std::move(options));
    save(automation("watch", "watch", {{"path", inbox.string()}, {"prompt", "New: {{file}} ({{filename}})"}}));
    const int seen = passes->load();
    ASSERT_TRUE(eventually([&] { return passes->load() >= seen + 2; }));  // the folder's first reading is behind us
    write_file(inbox / "report.pdf", "new");
    const auto past = std::chrono::system_clock::now() - std::chrono::seconds(10);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(past.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, 0}, {ns / 1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (inbox / "report.pdf").c_str(), times, 0), 0);
    ASSERT_TRUE(eventually([&] { return runs("watch").size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        return last_prompt() == "New: " + (inbox / "report.pdf").string() + " (report.pdf)";
    })) << last_prompt();
    const int later = passes->load();
    ASSERT_TRUE(eventually([&] { return passes->load() >= later + 3; }));
    EXPECT_EQ(runs("watch").size(), 1u);  // once, however many passes see it

    save(automation("every", "cron", {{"schedule", "* * * * *"}, {"prompt", "tick"}}));
    ASSERT_TRUE(eventually([&] { return !runs("every").empty(); }));
}

}  // namespace
}  // namespace corvane::test

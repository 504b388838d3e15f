// The whole road with the account service a node hosts, between real nodes on loopback: an account
// made on A (its code shown on A), B signed in at A's service by its address and let in by A with
// the number B shows, A online in B's computer list, a chat on A answered for B through the relay,
// A's cloud backup restored on B, a chat shared with another account after both checked their
// safety codes, and a web call left in a hook box of A's relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/service/account_memory.hpp"
#include "core/account/reach/reach.hpp"
#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/team_key.hpp"
#include "server/two_computers.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "a long password";

json answer_of(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    json value = json::parse(reply.body, nullptr, false);
    return value.is_discarded() ? json() : value;
}

class AccountServiceRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // A keeps the accounts: its own service, holding relay calls for a second only.
        a.edit_config([](AppConfig& c) { c.account.service_url = "/account/"; });
        create_dirs(a.paths.data_dir / "account-service");
        write_file(a.paths.data_dir / "account-service" / "service.toml", "hold_seconds = 1\n");
        for (ComputerNode* c : {&a, &b, &c_}) {
            c->real_computers = true;
            c->timings.sync_first_wait = std::chrono::hours(1);  // no sync cycle of its own in the way
        }
        a.start();
        b.start();
    }
    void TearDown() override {
        for (ComputerNode* c : {&b, &c_, &a}) c->node.reset();
    }

    static std::shared_ptr<EngineState> current(ComputerNode& c) { return current_engine_state(c.node->context()->handle); }

    static json post(ComputerNode& c, const std::string& target, const json& body) {
        return answer_of(c.call("POST", target, body.dump()));
    }
    static json get(ComputerNode& c, const std::string& target) { return answer_of(c.call("GET", target)); }

    // The code A's service shows on A's page for the address.
    std::string code_on_a(const std::string& email) {
        const json codes = get(a, "/api/account/service-codes")["codes"];
        for (const json& code : codes)
            if (code["email"] == email) return code["code"];
        ADD_FAILURE() << "no code for " << email;
        return {};
    }

    // A new account made through the computer's sign-in routes (the window's road).
    json sign_up(ComputerNode& c, const std::string& name, const std::string& email) {
        json sent = post(c, "/api/account/signup-code", {{"email", email}});
        EXPECT_EQ(sent["shown_on_host"], true);
        return post(c, "/api/account/signup",
                    {{"name", name}, {"email", email}, {"password", kPassword}, {"terms", "2026-11-15-2"},
                     {"email_code", code_on_a(email)}});
    }

    ComputerNode a, b, c_;
};

TEST_F(AccountServiceRoad, TwoComputersOfOneAccountAndAnotherAccountMeetAtTheServiceOfTheFirst) {
    // ---- an account made on A, at A's own service ----
    json made = sign_up(a, "Ann", "ann@example.test");
    EXPECT_EQ(made["ok"], true);
    EXPECT_EQ(made["starter_model"], nullptr);  // this service has no models of its own
    json account = get(a, "/api/account");
    EXPECT_EQ(account["signed_in"], true);
    EXPECT_EQ(account["linked"], true);
    EXPECT_EQ(account["service_url"], "/account/");

    // ---- B signs in at A's service by its address, and A lets it in with B's number ----
    json chosen = post(b, "/api/account/service", {{"address", a.url()}});
    EXPECT_EQ(chosen["service_url"], a.url() + "/account/");
    json waiting = post(b, "/api/account/login", {{"email", "ann@example.test"}, {"password", kPassword}});
    ASSERT_TRUE(waiting["pending"].is_object()) << waiting.dump();
    json asks;
    ASSERT_TRUE(eventually([&] {
        asks = get(a, "/api/account/events?since=0")["approvals"];
        return !asks.empty();
    }));
    EXPECT_EQ(asks[0]["id"], waiting["pending"]["id"]);
    post(a, "/api/account/approval/decide", {{"id", asks[0]["id"]}, {"approve", true}, {"number", waiting["pending"]["number"]}});
    EXPECT_EQ(get(b, "/api/account/approval")["status"], "approved");
    json b_account = get(b, "/api/account");
    EXPECT_EQ(b_account["signed_in"], true);
    EXPECT_EQ(b_account["pending"], false);
    EXPECT_EQ(b_account["service_url"], a.url() + "/account/");  // the account's folder keeps it

    // ---- B's computer list shows A, online, with the addresses A gave ----
    json listed;
    ASSERT_TRUE(eventually(
        [&] {
            const json nodes = get(b, "/api/account/nodes")["nodes"];
            for (const json& n : nodes)
                if (n["node_id"] == a.id && n["online"] == true) listed = n;
            return listed.is_object();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(listed["addresses"], json(own_addresses(a.node->port())));
    EXPECT_FALSE(listed["wrapped_key"].get<std::string>().empty());

    // ---- a chat on A, answered for B through the relay (A listens on loopback only) ----
    FakeOpenAi openai;
    openai.models({"gpt-test"});
    openai.chat(openai_answer({"Hello ", "from A"}));
    auto add_model = [&](AppConfig& c) {
        ProviderConfig p;
        p.base_url = openai.base_url();
        c.providers["fake"] = p;
        return true;
    };
    auto engine_a = current(a);
    a.on_node(change_engine_config(engine_a, *a.node->context()->blocking, add_model, true));
    Session chat = engine_a->chat_store.create_session("assistant", std::nullopt, "On A", ModelRef{"fake", "gpt-test"});
    auto engine_b = current(b);
    engine_b->chat_store.apply_peer_changes(engine_a->chat_store.export_session({chat.id}),
                                            engine_a->chat_store.export_session_messages(chat.id), {});
    engine_b->chat_store.kv_set("chat.home." + chat.id, a.id);
    const HttpReply reply = b.call("POST", "/api/sessions/" + chat.id + "/send", json{{"text", "Hi"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("\"text\":\"Hello \""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"text\":\"from A\""), std::string::npos) << reply.body;
    EXPECT_EQ(engine_a->chat_store.list_messages(chat.id).size(), 2u);
    EXPECT_EQ(engine_b->account_memory->computers.node_reach(a.id), kReachedThroughRelay);

    // ---- A's cloud backup restored on B ----
    write_file(engine_a->app_paths.account_dir / "agents" / "assistant" / "from-a.md", "kept on A");
    EXPECT_EQ(post(a, "/api/account/backup", json::object())["ok"], true);
    EXPECT_EQ(get(a, "/api/account/backup")["backup"]["note"], "v1.0.0 " + a.name);
    EXPECT_EQ(post(b, "/api/account/backup/restore", json::object())["ok"], true);
    engine_b = current(b);
    EXPECT_EQ(read_file(engine_b->app_paths.account_dir / "agents" / "assistant" / "from-a.md"), "kept on A");
    // B still signs in at A's service, as itself.
    EXPECT_EQ(get(b, "/api/account")["service_url"], a.url() + "/account/");
    EXPECT_EQ(get(b, "/api/account")["node_id"], b.id);
    EXPECT_EQ(get(b, "/api/account/me")["account"]["email"], "ann@example.test");

    // ---- another account (Bob, on C) and a shared chat after both checked their safety codes ----
    c_.start();
    post(c_, "/api/account/service", {{"address", a.url()}});
    json bob = sign_up(c_, "Bob", "bob@example.test");
    EXPECT_EQ(bob["ok"], true);
    const std::string bob_id = get(c_, "/api/account/me")["account"]["id"];
    const std::string ann_id = get(a, "/api/account/me")["account"]["id"];
    EXPECT_EQ(post(a, "/api/people/invite", {{"to", "bob@example.test"}})["state"], "outgoing");
    get(c_, "/api/people");  // C makes Bob's key pair and publishes its public half
    post(c_, "/api/people/answer", {{"account", ann_id}, {"accept", true}});
    get(a, "/api/people");
    const std::string ann_shows = get(a, "/api/people/verify?account=" + bob_id)["code"];
    const std::string bob_shows = get(c_, "/api/people/verify?account=" + ann_id)["code"];
    EXPECT_EQ(c_.call("POST", "/api/people/verify", json{{"account", ann_id}, {"code", bob_shows}}.dump()).status, 400);
    post(c_, "/api/people/verify", {{"account", ann_id}, {"code", ann_shows}});
    post(a, "/api/people/verify", {{"account", bob_id}, {"code", bob_shows}});

    Session local = engine_a->chat_store.create_session("assistant", std::nullopt, "Plans", ModelRef{"fake", "gpt-test"});
    engine_a->chat_store.add_message(local.id, Role::user, "Shall we meet?", std::nullopt, "text", std::nullopt);
    const std::string shared = post(a, "/api/shared/from-session", {{"session", local.id}, {"people", {bob_id}}, {"history", true}})["id"];
    json bobs_chats = get(c_, "/api/shared");
    ASSERT_EQ(bobs_chats.size(), 1u);
    EXPECT_EQ(bobs_chats[0]["title"], "Plans");
    EXPECT_EQ(get(c_, "/api/shared/messages?chat=" + shared)["messages"][0]["text"], "Shall we meet?");
    post(c_, "/api/shared/send", {{"chat", shared}, {"text", "Yes, at noon."}});
    json anns_view = get(a, "/api/shared/messages?chat=" + shared)["messages"];
    ASSERT_EQ(anns_view.size(), 2u);
    EXPECT_EQ(anns_view[1]["text"], "Yes, at noon.");
    EXPECT_EQ(anns_view[1]["sender_name"], "Bob");

    // ---- a web call left in a hook box of A's relay starts A's automation ----
    auto hook = [&](AppConfig& c) {
        c.sync.relay_url = a.url() + "/account";
        TriggerConfig t;
        t.id = "inbox";
        t.kind = TriggerKind::webhook;
        t.agent = "assistant";
        t.prompt = "A call came: {{body}}";
        t.model = "fake/gpt-test";
        t.via_rendezvous = true;
        c.triggers.push_back(t);
        return true;
    };
    openai.chat(openai_answer({"Noted."}));
    a.on_node(change_engine_config(engine_a, *a.node->context()->blocking, hook, true));
    const std::string mailbox = relay_mailbox_id(*load_team_key(load_secrets(engine_a->app_paths)));
    HttpTestClient outside(a.node->port());
    // The box is there once A has drained it; until then a push finds no such box.
    ASSERT_TRUE(eventually([&] {
        return outside.request("POST", "/account/hook.php?box=inbox&key=" + hmac_sha256_hex(mailbox, "inbox"), {},
                               "the parcel is here")
                   .status == 200;
    }));
    EXPECT_EQ(outside.request("POST", "/account/hook.php?box=inbox&key=" + std::string(64, '0'), {}, "forged").status, 404);
    ASSERT_TRUE(eventually(
        [&] {
            for (const Session& s : engine_a->chat_store.list_sessions(std::nullopt))
                for (const ChatMessage& m : engine_a->chat_store.list_messages(s.id))
                    if (m.content.find("A call came: the parcel is here") != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(20)));
}

}  // namespace
}  // namespace corvane::test

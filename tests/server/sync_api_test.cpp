// The sync routes on real nodes: status, settings, peers, log, and pairing two computers by code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "core/account/sign_in/sign_in.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/sync/pairing.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "server/api/handlers/sync.hpp"
#include "server/two_computers.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_peer.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

const json kFreshStatus = json::parse(
    R"({"last_attempt":null,"last_error":null,"last_ok":null,"name":null,)"
    R"("pulled":{"files":0,"messages":0,"sessions":0},"pushed":{"files":0,"messages":0,"sessions":0},)"
    R"("route":null,"waiting_large":0})");

PeerConfig peer(std::string id, std::string name, std::vector<std::string> addresses = {}) {
    return PeerConfig{std::move(id), std::move(name), std::move(addresses)};
}

TEST(SyncStatusRows, PeersAndNamedDevices) {
    PeerSyncStatus seen;
    seen.route = "lan 192.168.1.2:7788";
    PeerSyncStatus named = seen;
    named.name = "Desk \"2\"";
    const std::map<std::string, PeerSyncStatus> statuses{{"pc-b", seen}, {"pc-a", named}};

    // A peer that discovery never saw and that has no status.
    EXPECT_EQ(json::parse(sync_peer_item(peer("pc-z", "Zed", {"10.0.0.9:7788"}), {}, {}, statuses)),
              (json{{"addresses", {"10.0.0.9:7788"}}, {"discovered", json::array()}, {"id", "pc-z"}, {"name", "Zed"},
                    {"reported", json::array()}, {"status", kFreshStatus}}));
    const json item = json::parse(sync_peer_item(peer("pc-b", "Bee"), {{"pc-b", {"192.168.1.2:7788"}}},
                                                 {{"pc-b", {"[2001:db8::2]:7788", "10.0.0.2:7788"}}}, statuses));
    EXPECT_EQ(item["discovered"], json::array({"192.168.1.2:7788"}));
    EXPECT_EQ(item["reported"], json::array({"[2001:db8::2]:7788", "10.0.0.2:7788"}));
    EXPECT_EQ(item["status"], peer_status_to_json(seen));

    // Only a computer with a name is a device.
    EXPECT_EQ(json::parse(sync_device_rows(statuses)),
              json::array({{{"id", "pc-a"}, {"name", "Desk \"2\""}, {"status", peer_status_to_json(named)}}}));
    EXPECT_EQ(sync_device_rows({}), "[]");
    EXPECT_EQ(sync_device_rows({{"pc-b", seen}}), "[]");

    // A failure text from the network that is not UTF-8 is written as the keyed value's compact
    // writer gives it, the bad byte replaced.
    PeerSyncStatus failed;
    failed.name = "Desk";
    failed.last_error = "refused \xff by peer";
    const std::string rows = sync_device_rows({{"pc-c", failed}});
    const json parsed = json::parse(rows);
    EXPECT_EQ(parsed[0]["status"]["last_error"], "refused \xEF\xBF\xBD by peer");
    EXPECT_EQ(rows, parsed.dump());
}

class SyncRoutes : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // No cycle of the sync loop touches the statuses and addresses these tests set: the loop
        // waits, and a cycle asked for by a route finds sync switched off.
        timings.sync_first_wait = std::chrono::hours(1);
        edit_config([this](AppConfig& c) {
            c.sync.enabled = false;
            c.account.service_url = account.service_url();
        });
    }
    json status() {
        HttpReply reply = call("GET", "/api/sync/status");
        EXPECT_EQ(reply.status, 200);
        // Written as the compact form of its value, members by name.
        EXPECT_EQ(reply.body, json_of(reply).dump(-1, ' ', false, json::error_handler_t::replace));
        return json_of(reply);
    }
    AppConfig saved() { return load_app_config(paths); }
    HttpReply send(std::string_view method, std::string_view target, std::string_view body) {
        return call(method, target, body);
    }
    static std::string error_of(const HttpReply& reply) { return json::parse(reply.body).at("error"); }
    // Sync on, with one configured peer "pc-peer" at this port of this computer, and a team key.
    void sync_with_peer_at(uint16_t port) {
        edit_config([&](AppConfig& c) {
            c.sync.enabled = true;
            c.sync.peers = {peer("pc-peer", "Peer", {"127.0.0.1:" + std::to_string(port)})};
        });
        Secrets secrets = load_secrets(paths);
        secrets["sync_team_key"] = new_team_key();
        save_secrets(secrets, paths);
    }

    FakeAccountService account;
};

TEST_F(SyncRoutes, StatusOfAComputerThatNeverSynced) {
    edit_config([](AppConfig& c) {
        c.sync.interval_secs = 3;
        c.sync.relay_url = "https://relay.example/";
    });
    start();
    const AppConfig config = saved();
    EXPECT_EQ(status(), (json{{"devices", json::array()},
                              {"enabled", false},
                              {"interval_secs", 3},
                              {"node", {{"id", config.node.id}, {"name", config.node.name}}},
                              {"paired", false},
                              {"peers", json::array()},
                              {"relay_error", nullptr},
                              {"relay_secret", nullptr},
                              {"relay_url", "https://relay.example/"},
                              {"self_addresses", json::array()}}));
}

TEST_F(SyncRoutes, StatusShowsPeersInOrderAndNamedComputersById) {
    edit_config([](AppConfig& c) { c.sync.peers = {peer("pc-b", "Bee", {"10.0.0.2:7788"}), peer("pc-a", "Ay")}; });
    start();
    SyncShared& shared = *current()->sync_shared;
    shared.set_self_addresses({"10.0.0.1:7788"});
    shared.set_relay_note("relay unreachable");
    shared.set_discovered("pc-b", {"192.168.1.2:7788"});
    shared.set_learned("pc-b", {"[2001:db8::2]:7788"});
    PeerSyncStatus bee;  // a configured peer's status: no name, so not a device
    bee.last_attempt = "2026-01-02T03:04:05+00:00";
    bee.route = "lan 192.168.1.2:7788";
    bee.pulled.files = 2;
    shared.set_status("pc-b", bee);
    PeerSyncStatus zed;
    zed.name = "Zed";
    zed.route = "mailbox";
    zed.waiting_large = 4;
    zed.last_error = "bad \"reply\" \\ é\n\x01 /";
    shared.set_status("pc-z", zed);
    PeerSyncStatus ay = zed;  // an account computer that is also a configured peer
    ay.name = "Ay's laptop";
    shared.set_status("pc-a", ay);

    json answer = status();
    EXPECT_EQ(answer["self_addresses"], json::array({"10.0.0.1:7788"}));
    EXPECT_EQ(answer["relay_error"], "relay unreachable");
    ASSERT_EQ(answer["peers"].size(), 2u);
    EXPECT_EQ(answer["peers"][0], (json{{"addresses", {"10.0.0.2:7788"}},
                                        {"discovered", {"192.168.1.2:7788"}},
                                        {"id", "pc-b"},
                                        {"name", "Bee"},
                                        {"reported", {"[2001:db8::2]:7788"}},
                                        {"status", peer_status_to_json(bee)}}));
    EXPECT_EQ(answer["peers"][0]["status"]["pulled"], (json{{"files", 2}, {"messages", 0}, {"sessions", 0}}));
    EXPECT_EQ(answer["peers"][1]["discovered"], json::array());
    EXPECT_EQ(answer["peers"][1]["reported"], json::array());
    EXPECT_EQ(answer["peers"][1]["status"], peer_status_to_json(ay));
    ASSERT_EQ(answer["devices"].size(), 2u);
    EXPECT_EQ(answer["devices"][0], (json{{"id", "pc-a"}, {"name", "Ay's laptop"}, {"status", peer_status_to_json(ay)}}));
    EXPECT_EQ(answer["devices"][1]["id"], "pc-z");
    EXPECT_EQ(answer["devices"][1]["status"]["waiting_large"], 4);

    // A peer without a status shows a fresh one; a deleted peer leaves the status with its entry.
    ASSERT_EQ(send("DELETE", "/api/sync/peers/pc-b", "").status, 200);
    ASSERT_EQ(send("PUT", "/api/sync/peers/pc-a", "{}").status, 200);
    current()->sync_shared->remove_status("pc-a");
    answer = status();
    ASSERT_EQ(answer["peers"].size(), 1u);
    EXPECT_EQ(answer["peers"][0]["status"], kFreshStatus);
    EXPECT_EQ(answer["devices"].size(), 1u);
    EXPECT_FALSE(current()->sync_shared->copy_statuses().contains("pc-b"));
}

TEST_F(SyncRoutes, SettingsAreStoredAsTheRouteSays) {
    edit_config([](AppConfig& c) { c.sync.relay_url = "https://kept.example"; });
    start();
    const std::string name_before = saved().node.name;
    struct Case {
        const char* body;
        uint64_t interval;
        std::optional<std::string> relay;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {R"({"interval_secs":3,"node_name":"   "})", 10, "https://kept.example", false},
        {R"({"interval_secs":10,"enabled":true})", 10, "https://kept.example", true},
        {R"({"interval_secs":45,"relay_url":"  https://relay.example/  "})", 45, "https://relay.example/", true},
        {R"({"relay_url":"  ","enabled":false})", 45, std::nullopt, false},
        {R"({})", 45, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply = send("POST", "/api/sync/config", c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json_of(reply), (json{{"ok", true}}));
        const AppConfig config = saved();
        EXPECT_EQ(config.sync.interval_secs, c.interval);
        EXPECT_EQ(config.sync.relay_url, c.relay);
        EXPECT_EQ(config.sync.enabled, c.enabled);
        EXPECT_EQ(config.node.name, name_before);
        EXPECT_EQ(status()["interval_secs"], c.interval);
    }
    ASSERT_EQ(send("POST", "/api/sync/config", R"({"node_name":"  Study PC \n"})").status, 200);
    EXPECT_EQ(saved().node.name, "Study PC");
    EXPECT_EQ(status()["node"]["name"], "Study PC");
    // Types that do not fit are refused before anything is read.
    EXPECT_EQ(send("POST", "/api/sync/config", R"({"interval_secs":-5})").status, 422);
}

TEST_F(SyncRoutes, SignedInRenameGoesThroughTheAccountAndARefusalChangesNothing) {
    start();
    store_account_token(current()->app_paths, current()->secrets, std::string("tok-1"));
    const std::string id = saved().node.id;

    account.answer("device_rename", 400, R"({"error":"that name is taken"})");
    HttpReply refused = send("POST", "/api/sync/config", R"({"node_name":"Desk","interval_secs":99,"enabled":true})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), "that name is taken");
    EXPECT_EQ(saved().sync.interval_secs, SyncConfig{}.interval_secs);
    EXPECT_FALSE(saved().sync.enabled);

    account.answer("device_rename", 200, R"({"ok":true})");
    ASSERT_EQ(send("POST", "/api/sync/config", R"({"node_name":" Desk ","interval_secs":99})").status, 200);
    EXPECT_EQ(account.last_body("device_rename"), (json{{"name", "Desk"}, {"node_id", id}}));
    EXPECT_EQ(saved().node.name, "Desk");
    EXPECT_EQ(saved().sync.interval_secs, 99u);
}

TEST_F(SyncRoutes, PeerEntriesChangeOneByOne) {
    edit_config([](AppConfig& c) { c.sync.peers = {peer("pc-a", "Ay", {"10.0.0.1:1"}), peer("pc-b", "Bee")}; });
    start();

    HttpReply unknown = send("PUT", "/api/sync/peers/pc-x", R"({"name":"X"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(error_of(unknown), "no such peer");
    EXPECT_EQ(saved().sync.peers.size(), 2u);

    ASSERT_EQ(send("PUT", "/api/sync/peers/pc-a", R"({"addresses":["  10.0.0.9:7788 ", "", "   "]})").status, 200);
    ASSERT_EQ(send("PUT", "/api/sync/peers/pc-b", R"({"name":"","addresses":null})").status, 200);
    EXPECT_EQ(saved().sync.peers, (std::vector<PeerConfig>{peer("pc-a", "Ay", {"10.0.0.9:7788"}), peer("pc-b", "")}));

    ASSERT_EQ(send("DELETE", "/api/sync/peers/pc-x", "").status, 200);
    ASSERT_EQ(send("DELETE", "/api/sync/peers/pc-a", "").status, 200);
    EXPECT_EQ(saved().sync.peers, (std::vector<PeerConfig>{peer("pc-b", "")}));
    EXPECT_EQ(status()["peers"].size(), 1u);
}

TEST_F(SyncRoutes, LogPagesThroughTheChangesOfChats) {
    start();
    const ChatStore& store = current()->chat_store;
    for (int i = 0; i < 4; ++i) store.create_session("main", std::nullopt, "chat " + std::to_string(i), ModelRef{});
    json all = json_of(call("GET", "/api/sync/log"));
    ASSERT_EQ(all.size(), 4u);
    const int64_t first = all[0]["seq"];
    EXPECT_EQ(all[0]["entity"], "session");
    EXPECT_EQ(all[0]["payload"]["title"], "chat 0");

    struct Case {
        std::string query;
        std::vector<int64_t> seqs;  // offsets from the first
    };
    const std::vector<Case> cases = {
        {"?limit=2", {0, 1}},
        {"?since=" + std::to_string(first + 1), {2, 3}},
        {"?since=" + std::to_string(first + 1) + "&limit=1&other=x", {2}},
        {"?limit=0", {}},
        {"?since=" + std::to_string(first + 3), {}},
        {"?limit=100000", {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        HttpReply reply = call("GET", "/api/sync/log" + c.query);
        ASSERT_EQ(reply.status, 200);
        std::vector<int64_t> seqs;
        for (const json& row : json_of(reply)) seqs.push_back(row["seq"].get<int64_t>() - first);
        EXPECT_EQ(seqs, c.seqs);
    }
    for (const char* bad : {"?limit=-1", "?since=x", "?limit=1&limit=2"}) {
        HttpReply reply = call("GET", std::string("/api/sync/log") + bad);
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    }
}

// The route answers once a whole round has run: the configured peer was asked for its manifest, and
// the round's outcome with it is in the status by then.
TEST_F(SyncRoutes, SyncNowRunsARoundBeforeItAnswers) {
    FakeHttpServer peer_api;  // a computer whose node API knows nothing of sync
    sync_with_peer_at(peer_api.port());
    start();
    HttpReply reply = call("POST", "/api/sync/now");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), (json{{"ok", true}}));
    EXPECT_EQ(peer_api.requests("POST", "/api/sync/peer/manifest").size(), 1u);
    const json shown = status()["peers"][0]["status"];
    EXPECT_TRUE(shown["last_attempt"].is_string());
    EXPECT_TRUE(shown["last_ok"].is_null());
    EXPECT_TRUE(shown["last_error"].get<std::string>().starts_with("127.0.0.1:" + std::to_string(peer_api.port()) + ": "))
        << shown.dump();
}

// Ends `state`; whether the attempt with the peer `id` had ended by then (it notes its time as it ends).
boost::asio::awaitable<bool> end_and_see_attempt(std::shared_ptr<EngineState> state, std::string id) {
    co_await end_engine_state(state, std::chrono::seconds(10));
    co_return state->sync_shared->status_of(id).last_attempt.has_value();
}

// Sync now's cycle is work of the state: the state's end (a restore swapping the account's files, an
// account switch) cuts the cycle short and returns only once it has ended; the request then answers
// as Sync now on a replaced state does.
TEST_F(SyncRoutes, TheEndOfAStateEndsTheCycleOfSyncNow) {
    HeldPeer peer_api;
    sync_with_peer_at(peer_api.server.port());
    start();
    auto answer = std::async(std::launch::async, [this] { return call("POST", "/api/sync/now"); });
    ASSERT_TRUE(eventually([&] { return peer_api.reached.load() == 1; }));

    EXPECT_TRUE(on_node(end_and_see_attempt(current(), "pc-peer"))) << "the state's end returned while its cycle ran";
    peer_api.held.open();
    const HttpReply reply = answer.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), (json{{"ok", true}}));
    EXPECT_EQ(peer_api.reached.load(), 1);
}

// ---- pairing ----

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        first.start();
        second.start();
    }
    void TearDown() override {
        first.node.reset();
        second.node.reset();
    }
    static std::string code_of(ComputerNode& c, HeaderList headers = {}) {
        HttpReply reply = c.call("POST", "/api/sync/pair", {}, std::move(headers));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body).at("code");
    }
    static HttpReply join(ComputerNode& c, const std::string& code, HeaderList headers = {}) {
        headers.emplace_back("content-type", "application/json");
        return c.call("POST", "/api/sync/join", json{{"code", code}}.dump(), std::move(headers));
    }
    static std::optional<std::string> secret(const ComputerNode& c, const std::string& name) {
        return get_secret(load_secrets(c.paths), name);
    }
    static json status_of(ComputerNode& c, HeaderList headers = {}) {
        return json::parse(c.call("GET", "/api/sync/status", {}, std::move(headers)).body);
    }
    // A code as another computer would make it.
    static std::string code_text(std::string key, std::optional<std::string> relay = std::nullopt) {
        PairCode code;
        code.key = std::move(key);
        code.node = Hello{"pc-far", "Far", {"10.0.0.9:7788", "[2001:db8::9]:7788"}, "2026-01-01T00:00:00+00:00"};
        code.relay = std::move(relay);
        return pairing_code_text(code);
    }

    // The second joins the first's code and is given its loopback address; then the second's sync
    // now is asked for until a cycle has gone through to the end with no error.
    void pair_and_sync() {
        for (ComputerNode* c : {&first, &second}) c->others->set_list_failure("not signed in to an account");
        ASSERT_EQ(join(second, code_of(first)).status, 200);
        HttpReply address = second.call("PUT", "/api/sync/peers/" + first.id, json{{"addresses", {first.address()}}}.dump(),
                                        {{"content-type", "application/json"}});
        ASSERT_EQ(address.status, 200) << address.body;
        ASSERT_TRUE(synced_again());
    }
    // The join starts a sync of its own, which may still run (a call meanwhile only asks for one more
    // cycle): asks until the second's last try with the first ended as `done` says.
    bool second_tried(const std::function<bool(const json&)>& done) {
        return eventually([&] {
            EXPECT_EQ(second.call("POST", "/api/sync/now").status, 200);
            const json peers = status_of(second)["peers"];
            return peers.size() == 1 && done(peers[0]["status"]);
        }, std::chrono::seconds(20));
    }
    bool synced_again() {
        const std::string route = "manual " + first.address();
        return second_tried([&](const json& s) { return s["route"] == route && s["last_error"].is_null(); });
    }
    // Once no cycle of the first's own runs (one that began before the removal may still have held the
    // second among its peers), a chat made there.
    std::string chat_after_removal() {
        SyncShared& shared = *first.engine->sync_shared;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(shared.running_mutex);
            return !shared.running;
        }));
        const Session chat =
            first.store().create_session("assistant", std::nullopt, "After the removal", ModelRef{"p", "m"});
        first.store().add_message(chat.id, Role::user, "said on the first", std::nullopt, "text", std::nullopt);
        return chat.id;
    }

    ComputerNode first;
    ComputerNode second;
};

TEST_F(Pairing, TwoComputersPairByCode) {
    const std::string code = code_of(first);
    const std::optional<std::string> key = secret(first, "sync_team_key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    // A second code carries the same key and this computer.
    PairCode again = read_pairing_code(code_of(first));
    EXPECT_EQ(again.key, *key);
    EXPECT_EQ(again.node.id, first.id);
    EXPECT_EQ(secret(first, "sync_team_key"), key);

    HttpReply joined = join(second, "  \n" + code + " \n");
    ASSERT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(json::parse(joined.body),
              (json{{"ok", true}, {"peer", {{"addresses", json::array()}, {"id", first.id}, {"name", first.name}}}}));
    EXPECT_EQ(secret(second, "sync_team_key"), key);
    const AppConfig config = load_app_config(second.paths);
    ASSERT_EQ(config.sync.peers.size(), 1u);
    EXPECT_EQ(config.sync.peers[0].id, first.id);

    // Both hold one key now: both are paired and name the same relay mailbox.
    json here = status_of(first);
    json there = status_of(second);
    EXPECT_TRUE(here["paired"]);
    EXPECT_TRUE(there["paired"]);
    EXPECT_EQ(here["relay_secret"], there["relay_secret"]);
    EXPECT_EQ(here["relay_secret"].get<std::string>().size(), 64u);

    // A code made here is refused here, after its key was stored.
    HttpReply own = join(second, code_of(second));
    EXPECT_EQ(own.status, 400);
    EXPECT_EQ(json::parse(own.body)["error"], "that code is from this node");
}

// Paired by code, the two sync through POST /api/sync/now: each one's chat reaches the other, and
// the status shows the route, the reports and what each learned of the other. Loopback is no own
// address, so the joining computer is given the other's loopback address by hand.
TEST_F(Pairing, PairedComputersSyncThroughSyncNow) {
    // Neither is signed in to an account: they sync with their configured peers.
    for (ComputerNode* c : {&first, &second}) c->others->set_list_failure("not signed in to an account");
    const Session mine = first.store().create_session("assistant", std::nullopt, "From the first", ModelRef{"p", "m"});
    first.store().add_message(mine.id, Role::user, "hello from the first", std::nullopt, "text", std::nullopt);
    const Session theirs =
        second.store().create_session("assistant", std::nullopt, "From the second", ModelRef{"p", "m"});

    ASSERT_EQ(join(second, code_of(first)).status, 200);
    HttpReply address = second.call("PUT", "/api/sync/peers/" + first.id,
                                    json{{"addresses", {first.address()}}}.dump(), {{"content-type", "application/json"}});
    ASSERT_EQ(address.status, 200) << address.body;

    // The join started a sync of its own, which may still run (a call meanwhile only asks for one
    // more cycle): ask until a cycle has gone through to the end.
    const std::string route = "manual " + first.address();
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(second.call("POST", "/api/sync/now").status, 200);
        return status_of(second)["peers"][0]["status"]["route"] == route;
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(second.store().get_session(mine.id).has_value());
    EXPECT_TRUE(first.store().get_session(theirs.id).has_value());
    EXPECT_EQ(second.store().list_messages(mine.id).size(), 1u);

    const json status = status_of(second);
    ASSERT_EQ(status["peers"].size(), 1u);
    const json& peer = status["peers"][0];
    EXPECT_EQ(peer["id"], first.id);
    EXPECT_TRUE(peer["status"]["last_error"].is_null());
    EXPECT_FALSE(peer["status"]["last_ok"].is_null());
    // The first computer took note of the second when it called: it is a configured peer there.
    const AppConfig config = load_app_config(first.paths);
    ASSERT_EQ(config.sync.peers.size(), 1u);
    EXPECT_EQ(config.sync.peers[0].id, second.id);
    EXPECT_EQ(status_of(first)["peers"][0]["reported"], json::array());
}

// Removed on the first, the second keeps the key and the first in its peers, yet its calls are
// refused: it is not taken back, and what the first has since does not reach it. With no paired
// computer left the first drops its key, so a new code of the first pairs the two again.
TEST_F(Pairing, ARemovedComputerStopsSyncingUntilPairedAgain) {
    pair_and_sync();
    ASSERT_EQ(first.call("DELETE", "/api/sync/peers/" + second.id).status, 200);
    const std::string later = chat_after_removal();

    ASSERT_TRUE(second_tried([](const json& s) { return s["last_error"].is_string(); }));
    const std::string error = status_of(second)["peers"][0]["status"]["last_error"];
    EXPECT_NE(error.find("peer answered 401"), std::string::npos) << error;
    EXPECT_FALSE(second.store().get_session(later).has_value());
    EXPECT_TRUE(load_app_config(first.paths).sync.peers.empty());
    EXPECT_FALSE(secret(first, "sync_team_key"));
    EXPECT_FALSE(status_of(first)["paired"]);

    ASSERT_EQ(join(second, code_of(first)).status, 200);
    ASSERT_TRUE(synced_again());
    EXPECT_TRUE(second.store().get_session(later).has_value());
    const AppConfig config = load_app_config(first.paths);
    ASSERT_EQ(config.sync.peers.size(), 1u);
    EXPECT_EQ(config.sync.peers[0].id, second.id);
    EXPECT_FALSE(config.sync.removed);
}

// With another paired computer left the first keeps its key, which the removed one still holds:
// the first refuses it by its id until it joins the removed one's code.
TEST_F(Pairing, ARemovedComputerIsRefusedByItsIdWhileTheKeyStays) {
    pair_and_sync();
    const PeerConfig other{"pc-other", "Other", {"127.0.0.1:1"}};
    first.configure_peers({second.as_peer(), other});
    ASSERT_EQ(first.call("DELETE", "/api/sync/peers/" + second.id).status, 200);
    const std::string later = chat_after_removal();

    ASSERT_TRUE(second_tried([](const json& s) { return s["last_error"].is_string(); }));
    const std::string error = status_of(second)["peers"][0]["status"]["last_error"];
    EXPECT_NE(error.find("peer answered 403"), std::string::npos) << error;
    EXPECT_FALSE(second.store().get_session(later).has_value());
    AppConfig config = load_app_config(first.paths);
    EXPECT_EQ(config.sync.peers, std::vector<PeerConfig>{other});
    EXPECT_EQ(config.sync.removed, std::vector<std::string>{second.id});
    EXPECT_EQ(secret(first, "sync_team_key"), secret(second, "sync_team_key"));

    // Asked directly, the first answers the removed one with its reason, before reading what it sent.
    const std::string path = "/api/sync/peer/manifest";
    const std::string body = seal_body(second.team_key(), R"({"id":")" + second.id + R"(","name":"x","addresses":[]})");
    const TeamKey key = second.team_key();
    const RequestSignature signature =
        sign_request(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), "POST", path, second.id, body);
    HeaderList headers;
    for (auto& [name, value] : signature.headers()) headers.emplace_back(name, value);
    HttpReply refused = first.call("POST", path, body, std::move(headers));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body)["error"], "This computer was removed from the computers that sync with it.");

    ASSERT_EQ(join(first, code_of(second)).status, 200);
    ASSERT_TRUE(synced_again());
    EXPECT_TRUE(second.store().get_session(later).has_value());
    config = load_app_config(first.paths);
    EXPECT_EQ(config.sync.peers.size(), 2u);
    EXPECT_FALSE(config.sync.removed);
}

TEST_F(Pairing, JoiningTakesThePeerItsRelayAndItsAddresses) {
    const std::string key(64, 'A');  // capitals join and are stored as given
    ASSERT_EQ(join(second, code_text(key, "https://relay.example/")).status, 200);
    ASSERT_EQ(join(second, code_text(key, "https://other.example/")).status, 200);
    EXPECT_EQ(secret(second, "sync_team_key"), key);
    AppConfig config = load_app_config(second.paths);
    EXPECT_EQ(config.sync.peers, (std::vector<PeerConfig>{peer("pc-far", "Far")}));
    EXPECT_EQ(config.sync.relay_url, "https://relay.example/");
    EXPECT_EQ(second.engine->sync_shared->learned_for("pc-far"),
              (std::vector<std::string>{"10.0.0.9:7788", "[2001:db8::9]:7788"}));
    EXPECT_EQ(status_of(second)["peers"][0]["reported"], json::array({"10.0.0.9:7788", "[2001:db8::9]:7788"}));
}

TEST_F(Pairing, BadCodesAreRefusedAndNothingIsStored) {
    struct Case {
        std::string code;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"not a code!", "that is not a pairing code"},
        {code_text(std::string(64, 'a')) + "=", "that is not a pairing code"},
        {base64_encode("{\"v\":1}", Base64::url), "pairing code did not parse"},
        {code_text(std::string(62, 'a')), "pairing code version or key is not valid"},
        {code_text(std::string(63, 'a') + "g"), "pairing code version or key is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        HttpReply reply = join(second, c.code);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body)["error"], c.error);
    }
    EXPECT_FALSE(secret(second, "sync_team_key"));
    EXPECT_TRUE(load_app_config(second.paths).sync.peers.empty());
}

TEST_F(Pairing, AComputerWithItsAccountsKeyKeepsIt) {
    second.set_secret("wrap_key", std::string(64, '7'));
    HttpReply reply = join(second, code_text(std::string(64, 'a')));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"],
              "this computer syncs with its account's key; pairing codes are for computers that are not signed in");
    EXPECT_FALSE(secret(second, "sync_team_key"));
    EXPECT_TRUE(load_app_config(second.paths).sync.peers.empty());

    // Its code carries that key, the one it seals with.
    PairCode code = read_pairing_code(code_of(second));
    Secrets secrets = load_secrets(second.paths);
    const TeamKey key = *load_team_key(secrets);
    EXPECT_EQ(code.key, hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    EXPECT_FALSE(secret(second, "sync_team_key"));
}

TEST_F(Pairing, OnlyThisComputerOrAnAccessKeyHandlesTheTeamKey) {
    code_of(first);  // first is paired
    const std::string forbidden = R"({"error":"Pairing is done on the computer itself or with an access key."})";
    auto refused_everywhere = [&](const HeaderList& headers) {
        HttpReply pair = first.call("POST", "/api/sync/pair", {}, headers);
        EXPECT_EQ(pair.status, 403);
        EXPECT_EQ(pair.body, forbidden);
        HttpReply joined = join(first, code_text(std::string(64, 'b')), headers);
        EXPECT_EQ(joined.status, 403);
        json shown = status_of(first, headers);
        EXPECT_TRUE(shown["paired"]);
        EXPECT_TRUE(shown["relay_secret"].is_null());
    };
    // A caller elsewhere that the loopback-only node lets through without a key.
    *first.pretend_peer = "192.0.2.7";
    refused_everywhere({});
    // A call another computer of the account signed, relayed here.
    *first.pretend_peer = std::nullopt;
    for (const char* target : {"/api/sync/pair", "/api/sync/join", "/api/sync/status"}) {
        SCOPED_TRACE(target);
        const bool post = std::string_view(target) != "/api/sync/status";
        const std::string body = std::string(target) == "/api/sync/join" ? json{{"code", "x"}}.dump() : "";
        HeaderList headers{{"x-cvn-relayed", "1"}};
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        for (auto& [n, v] : sign_request(first.access_key, post ? "POST" : "GET", target, "pc-other", body).headers())
            headers.emplace_back(n, v);
        HttpReply reply = first.call(post ? "POST" : "GET", target, body, headers);
        if (post) {
            EXPECT_EQ(reply.status, 403);
            EXPECT_EQ(reply.body, forbidden);
        } else {
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(json::parse(reply.body)["relay_secret"].is_null());
        }
    }
    EXPECT_EQ(secret(first, "sync_team_key")->size(), 64u);
    EXPECT_TRUE(load_app_config(first.paths).sync.peers.empty());

    // Elsewhere with an access key: allowed.
    *first.pretend_peer = "192.0.2.7";
    const HeaderList keyed{{"authorization", "Bearer " + first.access_key}};
    EXPECT_EQ(read_pairing_code(code_of(first, keyed)).key, *secret(first, "sync_team_key"));
    EXPECT_TRUE(status_of(first, keyed)["relay_secret"].is_string());
}

}  // namespace
}  // namespace corvane::test

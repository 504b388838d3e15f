// One computer of the account calling the other: directly at its listed addresses, signed, and
// through the account service's relay tunnel when no address answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/account/service/account_memory.hpp"
#include "core/account/reach/reach.hpp"
#include "core/account/relay/relay_serve.hpp"
#include "core/account/relay/tunnel_stream.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/common/blocking.hpp"
#include "server/two_computers.hpp"
#include "support/run_async.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class Reach : public TwoComputers {
protected:
    void SetUp() override {
        here.set_secret("account_token", "token-here");
        there.set_secret("account_token", "token-there");
        start_both();
    }

    struct Read {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    Read reach(NodeCall call) {
        return run_async([](std::shared_ptr<EngineState> e, std::shared_ptr<BlockingPool> p, NodeCall c) -> boost::asio::awaitable<Read> {
            NodeReply reply = co_await reach_node(e, p, std::move(c));
            Read out{reply.status, reply.headers, {}};
            if (reply.body) out.body = co_await read_all(*reply.body);
            co_return out;
        }(here.engine, pool, std::move(call)));
    }
    std::string failure(NodeCall call) {
        try {
            reach(std::move(call));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    std::optional<std::string> reach_text() const { return here.engine->account_memory->computers.node_reach(there.id); }
    NodeCall get(const std::string& path) const { return NodeCall{there.id, "GET", path, {}, {}}; }

    // Lists `there` only at `addresses`.
    void list_there_at(std::vector<std::string> addresses, bool online = true) {
        FakeAccountNode node = listed(there, "Desk");
        node.addresses = std::move(addresses);
        node.online = online;
        account.set_nodes({listed(here, "Laptop"), node});
        here.engine->account_memory->computers.clear_computers();
        here.engine->account_memory->answers.clear();  // the list is a cached read of the account service
    }

    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
};

TEST_F(Reach, SignedDirectCallIsAnsweredAndTheCallersOwnCredentialsStayHome) {
    NodeCall call = get("/api/node");
    call.headers = {{"Authorization", "Bearer mine"}, {"Cookie", "s=1"}, {"X-Cvn-Sig", "forged"}, {"accept", "*/*"}};
    Read reply = reach(call);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["node"]["id"], there.id);
    EXPECT_EQ(reach_text(), "reached directly on the network at " + there.address());
    EXPECT_EQ(account.calls("tunnel_request").size(), 0u);
    // A 404 from the other computer is its answer too.
    EXPECT_EQ(reach(get("/api/no-such-route")).status, 404);
}

TEST_F(Reach, AnswerWithoutTheReplySignatureIsPassedOver) {
    FakeHttpServer impostor;  // another host at a listed address: answers anything, unsigned
    impostor.on("GET", "/api/node", FakeReply::json(200, R"({"node":{"id":"impostor"}})"));
    list_there_at({"127.0.0.1:" + std::to_string(impostor.port()), there.address()});
    NodeCall call = get("/api/node");
    call.headers = {{"Authorization", "Bearer mine"}, {"cookie", "s=1"}, {"x-cvn-relayed", "1"}, {"accept", "*/*"}};
    Read reply = reach(call);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["node"]["id"], there.id);
    EXPECT_EQ(reach_text(), "reached directly on the network at " + there.address());

    // What left this computer: signed, and none of the caller's own credentials.
    const auto seen = impostor.last_request();
    EXPECT_FALSE(seen.header("authorization"));
    EXPECT_FALSE(seen.header("cookie"));
    EXPECT_FALSE(seen.header("x-cvn-relayed"));
    EXPECT_EQ(seen.header("accept"), "*/*");
    EXPECT_EQ(seen.header("x-cvn-node"), here.id);
    EXPECT_TRUE(seen.header("x-cvn-sig"));

    // The address that answered is tried first next time.
    reach(get("/api/node"));
    EXPECT_EQ(impostor.requests().size(), 1u);
}

// A host at a listed address that points elsewhere is passed over: the signed call is not carried
// to where its redirect leads, even when that is the computer itself.
TEST_F(Reach, ARedirectIsNoAnswerOfTheComputer) {
    FakeHttpServer redirector;
    FakeReply moved = FakeReply::text(307, "");
    moved.headers.push_back({"Location", there.url() + "/api/node"});
    redirector.on("GET", "/api/node", moved);
    const std::string redirecting = "127.0.0.1:" + std::to_string(redirector.port());
    list_there_at({redirecting, there.address()});
    Read reply = reach(get("/api/node"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["node"]["id"], there.id);
    EXPECT_EQ(reach_text(), "reached directly on the network at " + there.address());
    EXPECT_EQ(redirector.requests().size(), 1u);
}

// `there` serves what is relayed to it from its own account loop.
TEST_F(Reach, ThroughTheRelayEndToEnd) {
    list_there_at({});
    Read reply = reach(get("/api/node"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["node"]["id"], there.id);
    EXPECT_EQ(reach_text(), kReachedThroughRelay);
    const json sent = account.last_body("tunnel_request");
    EXPECT_EQ(sent["node_id"], there.id);
    EXPECT_EQ(sent["headers"]["x-cvn-node"], here.id);

    // A route kept to the computer itself refuses a relayed call, signed or not.
    NodeCall load{there.id, "POST", "/api/load-file", {{"content-type", "application/json"}}, R"({"what":"text-model","path":"/etc/hostname"})"};
    EXPECT_EQ(reach(load).status, 403);
}

// A chat's attachment bigger than the service takes in one call goes to the other computer in parts
// and arrives whole.
TEST_F(Reach, ABigAttachmentGoesThroughTheRelayInPartsAndArrivesWhole) {
    list_there_at({});
    // Reading and storing the body takes the other computer longer than the fake's usual hold; the
    // service holds a call about 20 s (a call ends as soon as there is something to give).
    account.set_hold(std::chrono::seconds(20));
    const Session chat = there.engine->chat_store.create_session("helper", std::nullopt, "On the desk", ModelRef{});
    std::string bytes(kTunnelWholeBody + 5, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    NodeCall upload{there.id,
                    "POST",
                    "/api/sessions/" + chat.id + "/files",
                    {{"content-type", "application/octet-stream"}, {"x-filename", "film.bin"}},
                    bytes};
    Read reply = reach(upload);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["size"], bytes.size());
    EXPECT_EQ(account.calls("tunnel_upload").size(), 3u);
    EXPECT_EQ(read_chat_file(there.engine->app_paths, chat.id, "film.bin"), std::optional<std::string>(bytes));
}

// The devices list shows how this computer last reached each other computer, direct or relayed.
TEST_F(Reach, TheDevicesListShowsEachReachText) {
    const json devices{{"devices", json::array({json{{"node_id", here.id}, {"name", "Laptop"}},
                                                json{{"node_id", there.id}, {"name", "Desk"}}})}};
    account.answer("devices", 200, devices.dump());
    auto listed_reach = [&] {
        here.engine->account_memory->answers.clear();
        HttpReply reply = here.call("GET", "/api/account/devices");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const json list = json::parse(reply.body)["devices"];
        EXPECT_FALSE(list[0].contains("reach"));  // never reached: this computer itself
        return list[1].value("reach", std::string());
    };
    ASSERT_EQ(reach(get("/api/node")).status, 200);
    EXPECT_EQ(listed_reach(), "reached directly on the network at " + there.address());

    list_there_at({});
    ASSERT_EQ(reach(get("/api/node")).status, 200);
    EXPECT_EQ(listed_reach(), kReachedThroughRelay);
}

TEST_F(Reach, RefusingAddressesPauseDirectCallsAndTheRefusalIsNamedWhenOffline) {
    FakeHttpServer refusing;
    refusing.on("GET", "/api/node", FakeReply::json(401, R"({"error":"access key required"})"));
    list_there_at({"127.0.0.1:" + std::to_string(refusing.port())});
    EXPECT_EQ(reach(get("/api/node")).status, 200);
    EXPECT_EQ(reach(get("/api/node")).status, 200);  // within the pause: straight to the relay
    EXPECT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(account.calls("tunnel_request").size(), 2u);

    list_there_at({"127.0.0.1:" + std::to_string(refusing.port())}, false);
    EXPECT_EQ(failure(get("/api/node")),
              "Desk refused this device's key and is not connected to the account right now, so the web host cannot "
              "carry the request either.");
}

TEST_F(Reach, NotConnectedAndNotInterfaceCalls) {
    for (const char* path : {"/api", "api/node", "/apix/node", "/api/via/abc/api/node"})
        EXPECT_EQ(failure(get(path)), kNotInterfaceCall) << path;

    list_there_at({}, false);
    EXPECT_EQ(failure(get("/api/node")),
              "Desk is not connected to the account right now (it has not checked in for over 45 seconds). It may be "
              "off, asleep or offline.");
    EXPECT_EQ(reach_text(),
              "not reached: Desk is not connected to the account right now (it has not checked in for over 45 "
              "seconds). It may be off, asleep or offline.");
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// The node's own form of the account's computers: `here` lists the models of `there`, which has no
// address it can be reached at, so every call goes through the relay and `there`'s account loop.
class RelayedModels : public TwoComputers {
protected:
    void SetUp() override {
        here.set_secret("account_token", "token-here");
        there.set_secret("account_token", "token-there");
        here.real_computers = true;
        // No sync cycle asks for the account's computers (and keeps the answer) before the list
        // below is in place.
        here.timings.sync_first_wait = std::chrono::hours(1);
        here.edit_config([this](AppConfig& c) { c.account.wrapped_key = seal_data(wrap_key, here.access_key); });
        start_both();
        FakeAccountNode unreachable = listed(there, "Desk");
        unreachable.addresses = {};
        account.set_nodes({listed(here, "Laptop"), unreachable});
    }
};

TEST_F(RelayedModels, FreshListAsksTheOtherComputerThroughTheRelay) {
    const HttpReply reasons = here.call("GET", "/api/models/elsewhere?fresh=1");
    ASSERT_EQ(reasons.status, 200) << reasons.body;
    EXPECT_EQ(nlohmann::json::parse(reasons.body), nlohmann::json::array());
    bool asked = false;
    for (const auto& r : account.calls("tunnel_request")) {
        const nlohmann::json sent = nlohmann::json::parse(r.body);
        if (sent["node_id"] == there.id && sent["path"] == "/api/models?own=1") asked = true;
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(here.engine->account_memory->computers.node_reach(there.id), kReachedThroughRelay);
}

}  // namespace
}  // namespace corvane::test

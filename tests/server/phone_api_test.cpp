// The phone routes through a running node and a local stand-in for the carrier's v2 API: the
// settings with their key and event addresses, test calls and texts with the exact carrier bodies and
// every refusal before the carrier is asked, and carrier events that must bring the events key and
// the carrier's signature.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/signed_request.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/phone_line.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "core/team/agents.hpp"
#include "server/api/handlers/phone.hpp"
#include "server/node_fixture.hpp"
#include "support/carrier_keys.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_relay.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Runs the phone routes of a live node over HTTP while a local server plays the carrier, so a test
// can compare the route's answer with the exact request that went out. Settings and secrets travel
// through files: ready_line writes them, and the node takes them up at start() or at a later POST
// to /api/reload. PhoneEvents turns the direction round and posts signed carrier events to the
// node. HookBoxTexts leaves such events in a relay box before the node starts, for it to fetch.
// Work that goes on after a reply is awaited with eventually and then judged by the carrier's
// recorded requests and the activity log.
class PhoneRoutes : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // Default successes for both carrier paths. The ids come back later: cc-1 in the call
        // route's reply and in the stored pending key, msg-1 in the text route's reply. A test
        // that needs another answer registers the same path again.
        carrier.on("POST", "/v2/calls", FakeReply::json(200, R"({"data": {"call_control_id": "cc-1"}})"));
        carrier.on("POST", "/v2/messages", FakeReply::json(200, R"({"data": {"id": "msg-1"}})"));
    }
    // A line that is ready: on, a key, two numbers, an answering agent and a Call Control app.
    void ready_line(const std::function<void(PhoneConfig&)>& more = {}) {
        // Loads, changes one entry and saves, so secrets stored earlier stay in the file, such as
        // the team key HookBoxTexts writes before it calls this. The settings hold just the
        // reference "secret:telnyx_api_key", not the key.
        Secrets secrets = load_secrets(paths);
        secrets["telnyx_api_key"] = "KEY-1";
        save_secrets(secrets, paths);
        edit_config([&](AppConfig& c) {
            // Starts from default phone settings on each call, so a change made through `more`
            // does not leak into the next use. Other sections of the config, such as the relay
            // address, are left alone.
            c.phone = PhoneConfig{};
            c.phone.enabled = true;
            c.phone.api_secret = "secret:telnyx_api_key";
            c.phone.numbers = {"+15550001", "+15550002"};
            c.phone.agent = "wren";
            c.phone.connection_id = "conn-1";
            // Runs last, so it can take back any value set above. An empty function is skipped,
            // which lets a table row pass {} for a line that is simply ready.
            if (more) more(c.phone);
        });
    }
    // Reads the settings file again instead of asking the node, so a check on it proves what was
    // saved.
    PhoneConfig held() { return load_app_config(paths).phone; }
    // The line's log through the status route; the newest entry is the last, which is why tests
    // look at back().
    std::vector<std::string> activity() { return json_of(call("GET", "/api/phone/status"))["log"]; }

    // Must stay declared before `telnyx`: members are built in order of declaration, and that
    // one's initializer needs this server's address. Both exist before SetUp runs, so the variable
    // is set before a test starts the node.
    FakeHttpServer carrier;
    ScopedEnv telnyx{"MG_TELNYX_BASE", carrier.url() + "/v2"};
};

TEST_F(PhoneRoutes, TheSettingsAnswerWithEventAddresses) {
    AgentSpec wren;
    wren.name = "Wren";
    create_agent(paths, "wren", wren);
    // A line complete but for its numbers, which is enough to make "ready" false further down.
    ready_line([](PhoneConfig& p) { p.numbers.clear(); });
    timings.sync_first_wait = std::chrono::hours(1);  // the sync loop would put this computer's own addresses
    start();
    // One plain address and one in brackets; the answer below offers a direct event address for
    // the bracketed one alone.
    current()->sync_shared->set_self_addresses({"10.0.0.5:7788", "[2001:db8::1]:7788"});
    json answer = json_of(call("GET", "/api/phone/config"));
    const std::string key = load_secrets(paths).at("phone_events_key");
    EXPECT_EQ(key.size(), 40u);
    // Unchanged by decoding and encoding, so the 40 characters are 20 bytes in hex, written in the
    // encoder's own letter case.
    EXPECT_EQ(hex_encode(hex_decode(key)), key);
    EXPECT_EQ(answer["event_urls"], json({{"direct", {"http://[2001:db8::1]:7788/api/phone/events?key=" + key}},
                                          {"rendezvous", nullptr}}));
    EXPECT_EQ(answer["ready"], false);  // no number
    const json wren_entry = {{"name", "Wren"}, {"slug", "wren"}};
    EXPECT_NE(std::find(answer["agents"].begin(), answer["agents"].end(), wren_entry), answer["agents"].end());
    EXPECT_EQ(answer["config"]["api_secret"], "secret:telnyx_api_key");
    // Counts the members of the shown settings, so adding or removing one there means changing
    // this number too.
    EXPECT_EQ(answer["config"].size(), 13u);  // no public key saved: not shown
    EXPECT_FALSE(answer["config"].contains("webhook_public_key"));
    // The key is made once.
    json_of(call("GET", "/api/phone/config"));
    EXPECT_EQ(load_secrets(paths).at("phone_events_key"), key);

    // With a relay and a team key, the relay's hook box of this computer.
    Secrets secrets = load_secrets(paths);
    secrets["sync_team_key"] = std::string(64, 'a');
    save_secrets(secrets, paths);
    // The two trailing slashes are deliberate: the expected address has a single one before
    // hook.php, so they must be trimmed before the path is joined on.
    edit_config([](AppConfig& c) { c.sync.relay_url = "http://relay.test//"; });
    ASSERT_EQ(call("POST", "/api/reload").status, 200);
    answer = json_of(call("GET", "/api/phone/config"));
    const std::string node_id = load_app_config(paths).node.id;
    // The expected address is worked out here from its parts: the mailbox id comes from the team
    // key, the box name is "phone-" and the first 8 characters of the node id, and the key is an
    // HMAC over those two. The same inputs therefore give the same address each time.
    const std::string mailbox = relay_mailbox_id(*load_team_key(load_secrets(paths)));
    const std::string box = "phone-" + node_id.substr(0, 8);
    EXPECT_EQ(answer["event_urls"]["rendezvous"],
              "http://relay.test/hook.php?box=" + box + "&key=" + hmac_sha256_hex(mailbox, box));
    // A relay address of blanks counts as none, even though the team key is still stored.
    edit_config([](AppConfig& c) { c.sync.relay_url = "   "; });
    ASSERT_EQ(call("POST", "/api/reload").status, 200);
    EXPECT_TRUE(json_of(call("GET", "/api/phone/config"))["event_urls"]["rendezvous"].is_null());
}

TEST(PhoneEventUrls, BracketedAddressesOnlyInTheirOrder) {
    // Two bracketed addresses between a plain IPv4 one and a host name: the second and fourth
    // survive, in that order and each with its own port. With nothing in brackets the result is an
    // empty list, not an error.
    const std::vector<std::string> addresses{"10.0.0.5:7788", "[fd00::2]:7788", "desk.local:7788", "[2001:db8::1]:9000"};
    EXPECT_EQ(phone_event_urls(addresses, "ab12"),
              (std::vector<std::string>{"http://[fd00::2]:7788/api/phone/events?key=ab12",
                                        "http://[2001:db8::1]:9000/api/phone/events?key=ab12"}));
    EXPECT_TRUE(phone_event_urls({"10.0.0.5:7788"}, "ab12").empty());
    // A key edited by hand into secrets.toml still makes one query parameter.
    EXPECT_EQ(phone_event_urls({"[::1]:7788"}, "a&b c"),
              (std::vector<std::string>{"http://[::1]:7788/api/phone/events?key=a%26b%20c"}));
}

TEST_F(PhoneRoutes, SavingFilesTheKeyAndCleansTheNumbers) {
    start();
    const CarrierKeys keys;
    // Of the three numbers one is left after trimming and dropping blanks: " +15550001" becomes
    // "+15550001", while "" and "  " vanish. The public key is sent with blanks around it for the
    // same reason.
    json config = {{"enabled", true}, {"numbers", {" +15550001", "", "  "}}, {"agent", "wren"},
                   {"webhook_public_key", " " + keys.public_b64() + " "}};
    // The API key travels beside the config, not in it. It is trimmed and filed among the secrets,
    // and the saved settings receive a reference to it.
    ASSERT_EQ(call("POST", "/api/phone/config", json{{"config", config}, {"api_key", " KEY-2 "}}.dump()).status, 200);
    EXPECT_EQ(load_secrets(paths).at("telnyx_api_key"), "KEY-2");
    EXPECT_EQ(held().api_secret, "secret:telnyx_api_key");
    EXPECT_EQ(held().numbers, std::vector<std::string>{"+15550001"});
    json shown = json_of(call("GET", "/api/phone/config"));
    EXPECT_EQ(shown["config"]["webhook_public_key"], keys.public_b64());
    // The request names no connection_id, so "ready" does not depend on it; placing a call does,
    // as the "no app" refusal shows.
    EXPECT_EQ(shown["ready"], true);

    // A blank key keeps the stored one and the reference as sent; a public key that does not read is
    // refused with nothing changed.
    config["api_secret"] = "secret:telnyx_api_key";
    ASSERT_EQ(call("POST", "/api/phone/config", json{{"config", config}, {"api_key", "  "}}.dump()).status, 200);
    EXPECT_EQ(load_secrets(paths).at("telnyx_api_key"), "KEY-2");
    config["webhook_public_key"] = "c2hvcnQ=";
    // Changed together with the bad public key, so that finding "wren" afterwards proves no part
    // of the refused request was saved.
    config["agent"] = "someone else";
    HttpReply refused = call("POST", "/api/phone/config", json{{"config", config}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "The carrier's public key does not read: paste the public key shown in the "
                                         "carrier's portal (Settings › Phone).");
    EXPECT_EQ(held().agent, "wren");
    // A body without "config" has the wrong shape and gets 422; a well-formed one with an
    // unacceptable value gets 400, as above.
    EXPECT_EQ(call("POST", "/api/phone/config", R"({"api_key": "x"})").status, 422);
}

TEST_F(PhoneRoutes, ATestCallReachesTheCarrier) {
    ready_line();
    start();
    // Names neither agent nor number, so the line's own agent and the first of its two numbers are
    // used.
    HttpReply reply = call("POST", "/api/phone/call", R"({"to": "+15559999", "purpose": "Say hi"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"call_id":"cc-1","ok":true})");
    const RecordedRequest sent = carrier.last_request();
    EXPECT_EQ(sent.path, "/v2/calls");
    EXPECT_EQ(sent.header("authorization"), "Bearer KEY-1");
    // The client state is base64 of a small JSON object with the agent and the purpose. Comparing
    // whole strings works because nlohmann::json writes object keys in sorted order.
    EXPECT_EQ(sent.body, R"({"client_state":")" + base64_encode(R"({"agent":"wren","purpose":"Say hi"})") +
                             R"(","connection_id":"conn-1","from":"+15550001","timeout_secs":45,"to":"+15559999"})");
    // The key ends in the id the carrier returned, so this entry can be written only after the
    // carrier has accepted the call.
    EXPECT_EQ(current()->chat_store.kv_get("phone.pending.cc-1"), R"({"agent":"wren","purpose":"Say hi","to":"+15559999"})");
    ASSERT_FALSE(activity().empty());
    EXPECT_TRUE(activity().back().ends_with(" dialing +15559999 from +15550001 for wren"));

    // The body's agent and number win.
    ASSERT_EQ(call("POST", "/api/phone/call", R"({"to": "+1", "purpose": "p", "agent": "ada", "from": "+15550002"})").status, 200);
    // This test creates no agent "ada", and the call still goes out under that name. The number,
    // in contrast, has to be one of the line's two.
    const json body = json::parse(carrier.last_request().body);
    EXPECT_EQ(body["from"], "+15550002");
    EXPECT_EQ(body["client_state"], base64_encode(R"({"agent":"ada","purpose":"p"})"));
}

TEST_F(PhoneRoutes, EveryRefusalComesBeforeTheCarrier) {
    // Each row bends a ready line through `settings`, posts `body` and expects one exact message.
    // The first row breaks two things at once, no agent and line off, and so fixes their order:
    // the missing agent is reported first. An empty "from" is treated as a number that was given
    // and is wrong, not as one left out.
    struct Case {
        const char* label;
        std::function<void(PhoneConfig&)> settings;
        json body;
        std::string error;
    } cases[] = {
        {"no agent", [](PhoneConfig& p) { p.agent.reset(); p.enabled = false; }, {{"to", "+1"}, {"purpose", "p"}}, "no agent"},
        {"line off", [](PhoneConfig& p) { p.enabled = false; }, {{"to", "+1"}, {"purpose", "p"}},
         "The phone line is switched off (Settings › Phone)."},
        {"not allowed", [](PhoneConfig& p) { p.outbound_agents = {"sales"}; }, {{"to", "+1"}, {"purpose", "p"}},
         "wren is not on the list of agents allowed to place calls or send texts (Settings › Phone)."},
        {"foreign number", {}, {{"to", "+1"}, {"purpose", "p"}, {"from", "+19990000"}},
         "+19990000 is not one of the line's numbers (Settings › Phone)."},
        {"empty number", {}, {{"to", "+1"}, {"purpose", "p"}, {"from", ""}}, " is not one of the line's numbers (Settings › Phone)."},
        {"no key", [](PhoneConfig& p) { p.api_secret.reset(); }, {{"to", "+1"}, {"purpose", "p"}}, "phone: no carrier API key stored"},
        {"missing key", [](PhoneConfig& p) { p.api_secret = "secret:gone"; }, {{"to", "+1"}, {"purpose", "p"}},
         "phone: secret gone is missing"},
        {"no number", [](PhoneConfig& p) { p.numbers.clear(); }, {{"to", "+1"}, {"purpose", "p"}},
         "phone: no caller-ID number configured"},
        {"no app", [](PhoneConfig& p) { p.connection_id.reset(); }, {{"to", "+1"}, {"purpose", "p"}},
         "phone: no Call Control Application id configured"},
    };
    ready_line();
    start();
    for (const Case& c : cases) {
        // Rewrites the whole phone section for this row and reloads the running node, which would
        // otherwise go on with the previous row's settings.
        ready_line(c.settings);
        ASSERT_EQ(call("POST", "/api/reload").status, 200);
        const HttpReply reply = call("POST", "/api/phone/call", c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.label;
        EXPECT_EQ(json_of(reply)["error"], c.error) << c.label;
    }
    // Texts share the on/off check with calls, word for word, but have their own message when no
    // number is set.
    ready_line([](PhoneConfig& p) { p.enabled = false; });
    ASSERT_EQ(call("POST", "/api/reload").status, 200);
    EXPECT_EQ(json_of(call("POST", "/api/phone/sms", R"({"to": "+1", "text": "t"})"))["error"],
              "The phone line is switched off (Settings › Phone).");
    ready_line([](PhoneConfig& p) { p.numbers.clear(); });
    ASSERT_EQ(call("POST", "/api/reload").status, 200);
    EXPECT_EQ(json_of(call("POST", "/api/phone/sms", R"({"to": "+1", "text": "t"})"))["error"],
              "phone: no sending number configured");
    // Nine refused calls and two refused texts so far, and not one request has reached the
    // carrier.
    EXPECT_TRUE(carrier.requests().empty());
    // The purpose is missing, so this is 422 although "+1" is not a number of the line either: the
    // shape of the body is checked before its values.
    EXPECT_EQ(call("POST", "/api/phone/call", R"({"to": "+1", "agent": "a", "from": "+1"})").status, 422);
}

TEST_F(PhoneRoutes, CarrierAnswersThatFail) {
    ready_line();
    start();
    // Replaces the success registered in SetUp. The route's message joins the carrier's status
    // with the detail of its first error.
    carrier.on("POST", "/v2/calls", [](const RecordedRequest&) {
        return FakeReply::json(422, R"({"errors": [{"detail": "bad number"}]})");
    });
    EXPECT_EQ(json_of(call("POST", "/api/phone/call", R"({"to": "x", "purpose": "p"})"))["error"],
              "carrier answered 422 Unprocessable Entity: bad number");
    // Success without a call id counts as a failure, since nothing could tie later events to the
    // call.
    carrier.on("POST", "/v2/calls", FakeReply::json(200, R"({"data": {}})"));
    EXPECT_EQ(json_of(call("POST", "/api/phone/call", R"({"to": "x", "purpose": "p"})"))["error"],
              "carrier did not return a call id");
    // Neither attempt left a "dialing" entry; that line belongs to calls the carrier has accepted.
    EXPECT_TRUE(activity().empty());
}

TEST_F(PhoneRoutes, ATestTextReachesTheCarrier) {
    ready_line([](PhoneConfig& p) { p.messaging_profile_id = "mp-1"; });
    start();
    // "é" takes two bytes in UTF-8, so 40 rounds give 80 characters in 120 bytes, and a limit of
    // 60 falls in different places by bytes and by characters. The carrier must get the full text
    // while the log keeps a prefix.
    std::string text;
    for (int i = 0; i < 40; ++i) text += "éa";  // 80 characters
    HttpReply reply = call("POST", "/api/phone/sms", json{{"to", "+15559999"}, {"text", text}}.dump());
    EXPECT_EQ(reply.body, R"({"id":"msg-1","ok":true})");
    EXPECT_EQ(json::parse(carrier.last_request().body),
              json({{"from", "+15550001"}, {"messaging_profile_id", "mp-1"}, {"text", text}, {"to", "+15559999"}}));
    EXPECT_TRUE(activity().back().ends_with(" sms to +15559999: " + std::string(utf8_prefix(text, 60))));
    // Unlike a call, a text is still a success when the carrier returns no id; the route then
    // answers with "sent" in its place.
    carrier.on("POST", "/v2/messages", FakeReply::json(200, "{}"));
    EXPECT_EQ(call("POST", "/api/phone/sms", R"({"to": "+1", "text": "t", "from": "+15550002"})").body,
              R"({"id":"sent","ok":true})");
}

class PhoneEvents : public PhoneRoutes {
protected:
    // The order matters: the public key has to be saved before the node starts, and the settings
    // are asked for before the events key is read, because at() throws if no key has been filed
    // yet.
    void start_with_key() {
        ready_line([&](PhoneConfig& p) { p.webhook_public_key = keys.public_b64(); });
        start();
        call("GET", "/api/phone/config");
        events_key = load_secrets(paths).at("phone_events_key");
    }
    // Sends exactly the headers it is given plus the content type, through a client of its own, so
    // a test decides whether the signature and timestamp are there.
    HttpReply post_event(const std::string& target, const std::string& body, const HeaderList& extra) {
        HeaderList headers = extra;
        headers.emplace_back("content-type", "application/json");
        HttpTestClient client(node->port());
        return client.request("POST", target, headers, body);
    }
    // `body` must be the very string that is posted afterwards, because the signature covers its
    // bytes together with the timestamp.
    HeaderList signed_by(const std::string& body, int64_t ts, const CarrierKeys& by) { return by.headers(body, ts); }
    // Counts log lines that mention a handled event; each comparison adds 0 or 1.
    size_t handled(const CapturedLog& log) {
        size_t count = 0;
        for (const std::string& line : log.lines()) count += line.find("phone event: ") != std::string::npos;
        return count;
    }

    CarrierKeys keys;
    // Empty until start_with_key or the test itself reads it from the secrets.
    std::string events_key;
};

TEST_F(PhoneEvents, SignedEventsWithTheKeyAreTakenAndNothingElseIs) {
    start_with_key();
    CapturedLog log;
    const std::string body = R"({"data": {"event_type": "call.initiated", "payload": {"call_control_id": "cc-9"}}})";
    const int64_t now = unix_seconds_now();
    const std::string good_target = "/api/phone/events?key=" + events_key;
    // The good headers are reused in several refused rows and are still accepted afterwards, so a
    // refused request must not mark its signature as used.
    const HeaderList good = signed_by(body, now, keys);
    const CarrierKeys stranger;

    std::string upper = events_key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each row departs from the good request in one respect. The two at 400 seconds before and
    // after now show that the accepted span is narrower than that on both sides. In the last row,
    // good[1] is the signature without its timestamp.
    struct Case {
        const char* label;
        std::string target;
        HeaderList headers;
        std::string body;
    } refused[] = {
        {"no query", "/api/phone/events", good, body},
        {"another key", "/api/phone/events?key=" + std::string(40, '0'), good, body},
        {"capitals", "/api/phone/events?key=" + upper, good, body},
        {"no signature", good_target, {{"telnyx-timestamp", std::to_string(now)}}, body},
        {"another signer", good_target, signed_by(body, now, stranger), body},
        {"another body", good_target, good, R"({"data": {"event_type": "call.hangup"}})"},
        {"stale", good_target, signed_by(body, now - 400, keys), body},
        {"from the future", good_target, signed_by(body, now + 400, keys), body},
        {"no timestamp", good_target, {good[1]}, body},
    };
    for (const Case& c : refused) {
        const HttpReply reply = post_event(c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, 401) << c.label;
        // The body is empty whatever the cause, so the sender is not told which check failed.
        EXPECT_EQ(reply.body, "") << c.label;
    }
    const HttpReply taken = post_event(good_target, body, good);
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, R"({"ok":true})");
    // The same bytes with the same signature a second time: still fresh and correctly signed, but
    // refused as a repeat.
    const HttpReply replayed = post_event(good_target, body, good);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.body, "");

    // An event with no type at all is taken too; the body must be JSON before anything is looked at.
    EXPECT_EQ(post_event(good_target, "[]", signed_by("[]", now, keys)).status, 200);
    // Without key or signature this would be a 401 if they were checked first; the 400 shows that
    // parsing comes before them.
    const HttpReply not_json = post_event("/api/phone/events", "{not json", {});
    EXPECT_EQ(not_json.status, 400);
    EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON")) << not_json.body;

    // The two are the call event and the "[]" one. The wait is needed because the replies do not
    // show that handling has finished, and the refused posts must add nothing to the count.
    ASSERT_TRUE(eventually([&] { return handled(log) == 2; })) << testing::PrintToString(log.lines());
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("phone event: call.initiated") != std::string::npos; }));
    EXPECT_EQ(handled(log), 2u);
    // Taking an event for a call leaves no pending entry, unlike placing a call through the call
    // route.
    EXPECT_EQ(current()->chat_store.kv_get("phone.pending.cc-9"), std::nullopt);
}

TEST_F(PhoneEvents, WithoutThePublicKeyEveryEventIsRefusedAndLogged) {
    // Uses ready_line directly, so no public key is saved. The event posted below has the right
    // address key and a proper signature and is refused all the same, as there is nothing to check
    // it against.
    ready_line();
    start();
    call("GET", "/api/phone/config");
    events_key = load_secrets(paths).at("phone_events_key");
    const std::string body = R"({"data": {"event_type": "call.initiated"}})";
    const HttpReply reply = post_event("/api/phone/events?key=" + events_key, body, signed_by(body, unix_seconds_now(), keys));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "");
    ASSERT_FALSE(activity().empty());
    // The 401 is empty, so the activity log is where the owner learns what is missing.
    EXPECT_TRUE(activity().back().ends_with(
        " events from the carrier are refused until its public key is saved (Settings › Phone)"));
}

TEST_F(PhoneEvents, ACallPostedByTheCarrierIsAnsweredAndTalkedWith) {
    FakeOpenAi openai;
    // The model's answer ends in a marker. It should make the line hang up and must not be spoken,
    // which the checks on "speak" and "hangup" below confirm.
    openai.chat(openai_answer({"Hello, how can I help? [hang up]"}));
    only_provider("fake", openai.base_url());
    AgentSpec wren;
    wren.name = "Wren";
    wren.default_model = "fake/gpt-test";
    create_agent(paths, "wren", wren);
    for (const char* action : {"answer", "speak", "hangup"})
        carrier.on("POST", std::string("/v2/calls/cc-7/actions/") + action, FakeReply::json(200, "{}"));
    // Short waits keep the test quick; like the settings, they are put in place before the node
    // starts.
    timings.line.transcript_quiet = std::chrono::milliseconds(100);
    timings.line.hang_up_after = std::chrono::milliseconds(50);
    start_with_key();
    const std::string target = "/api/phone/events?key=" + events_key;
    // Dumps the event once and both signs and sends that string, with a fresh timestamp for each
    // event.
    auto post_signed = [&](const json& event) {
        const std::string body = json{{"data", event}}.dump();
        return post_event(target, body, signed_by(body, unix_seconds_now(), keys)).status;
    };
    EXPECT_EQ(post_signed({{"event_type", "call.initiated"},
                           {"payload", {{"call_control_id", "cc-7"}, {"direction", "incoming"}, {"from", "+19075551234"}, {"to", "+15550001"}}}}),
              200);
    // The transcript is posted only once the call has been answered, to keep the order of a real
    // call.
    ASSERT_TRUE(eventually([&] { return carrier.requests("POST", "/v2/calls/cc-7/actions/answer").size() == 1; }));
    EXPECT_EQ(post_signed({{"event_type", "call.transcription"},
                           {"payload", {{"call_control_id", "cc-7"}, {"transcription_data", {{"transcript", "Hi there"}, {"is_final", true}}}}}}),
              200);
    // The hang-up follows the speech, so once it has arrived the "speak" requests can be counted
    // without another wait.
    ASSERT_TRUE(eventually([&] { return carrier.requests("POST", "/v2/calls/cc-7/actions/hangup").size() == 1; }));
    const auto spoken = carrier.requests("POST", "/v2/calls/cc-7/actions/speak");
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(json::parse(spoken[0].body)["payload"], "Hello, how can I help?");
    // The caller's words close the last message to the model, after a blank line; other text may
    // stand before them.
    EXPECT_TRUE(json::parse(openai.chat_requests().at(0).body)["messages"].back()["content"].get<std::string>().ends_with("\n\nHi there"));
    const auto log = activity();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.ends_with(" caller: Hi there"); }));
}

TEST_F(PhoneEvents, ACallIdNamingAnotherCarrierPathIsRefusedBeforeTheCarrierIsAsked) {
    AgentSpec wren;
    wren.name = "Wren";
    create_agent(paths, "wren", wren);
    start_with_key();
    // The id becomes part of the carrier's path. Put into /v2/calls/<id>/actions/answer, this one
    // would climb from "zz" past "calls" to /v2/messages, and "?x=" would turn the rest into a
    // query.
    const std::string body =
        json{{"data", {{"event_type", "call.initiated"},
                       {"payload", {{"call_control_id", "zz/../../messages?x="}, {"direction", "incoming"},
                                    {"from", "+19075551234"}, {"to", "+15550001"}}}}}}
            .dump();
    // The event is properly signed, so it is taken with 200; the id is turned down afterwards,
    // while the event is handled, and that shows in the activity log.
    ASSERT_EQ(post_event("/api/phone/events?key=" + events_key, body, signed_by(body, unix_seconds_now(), keys)).status, 200);
    const std::string refusal = " call.initiated: phone: a call id may not be \".\" or \"..\" nor hold \"/\"";
    ASSERT_TRUE(eventually([&] {
        const auto log = activity();
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(refusal); });
    })) << testing::PrintToString(activity());
    // Not even the request to answer the call was sent.
    EXPECT_TRUE(carrier.requests().empty());
}

// Texts waiting in the relay's phone box of this computer, drained by the node's own loop.
class HookBoxTexts : public PhoneEvents {
protected:
    void SetUp() override {
        // The base fixture goes first, since the steps below write to its config and secrets
        // files. The node is still not running: the team key, relay address and agent must be
        // there when it starts.
        PhoneEvents::SetUp();
        only_provider("fake", openai.base_url());
        AgentSpec wren;
        wren.name = "Wren";
        wren.default_model = "fake/gpt-test";
        create_agent(paths, "wren", wren);
        Secrets secrets = load_secrets(paths);
        secrets["sync_team_key"] = std::string(64, 'a');
        save_secrets(secrets, paths);
        // `team` and `box` have to match what the node derives for itself, or it would look in a
        // different box from the one the test fills.
        team = relay_mailbox_id(*load_team_key(secrets));
        edit_config([&](AppConfig& c) { c.sync.relay_url = relay.url(); });
        box = "phone-" + load_app_config(paths).node.id.substr(0, 8);
        openai.chat(openai_answer({"Noted, thank you."}));
    }
    static std::string text_from(const std::string& sender, const std::string& id) {
        // "to" has one more pair of braces than "from": it is a list holding one object, while
        // "from" is a single object.
        return json{{"data", {{"event_type", "message.received"},
                              {"payload", {{"from", {{"phone_number", sender}}}, {"id", id}, {"text", "Is it open today?"},
                                           {"to", {{{"phone_number", "+15550001"}}}}}}}}}
            .dump();
    }
    // Asks for the log anew on each call, so it can be polled inside eventually. It compares line
    // endings, as something else stands at the start of each line.
    bool logged(const std::string& tail) {
        const auto log = activity();
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(tail); });
    }
    // Reads the chat store directly and compares the start of the title, so the rest of it does
    // not matter.
    bool chat_titled(const std::string& start) {
        for (const Session& chat : current()->chat_store.list_sessions(std::nullopt))
            if (chat.title.starts_with(start)) return true;
        return false;
    }

    FakeOpenAi openai;
    FakeRelay relay;
    std::string team;
    std::string box;
};

TEST_F(HookBoxTexts, SignedTextsAreAnsweredUnsignedOnesOnlyReadAndBadlySignedOnesDropped) {
    const std::string signed_text = text_from("+19990001", "m-1");
    const std::string unsigned_text = text_from("+19990002", "m-2");
    const std::string forged_text = text_from("+19990003", "m-3");
    const CarrierKeys stranger;
    // All three are in the box before the node starts. The first is signed with the saved key, the
    // second not at all, and the third with a key the node does not know.
    relay.post_to_hook_box(team, box, signed_text, keys.headers(signed_text, unix_seconds_now()));
    relay.post_to_hook_box(team, box, unsigned_text);
    relay.post_to_hook_box(team, box, forged_text, stranger.headers(forged_text, unix_seconds_now()));
    start_with_key();

    ASSERT_TRUE(eventually([&] { return carrier.requests("POST", "/v2/messages").size() == 1; }));
    EXPECT_EQ(json::parse(carrier.requests("POST", "/v2/messages")[0].body)["to"], "+19990001");
    // An unsigned text gets as far as a chat and a reply, but the reply stays here: the sender's
    // number cannot be trusted without the signature.
    ASSERT_TRUE(eventually([&] {
        return logged(" reply to +19990002 not texted: the carrier's signature on the message could not be checked "
                      "(Settings › Phone)");
    })) << testing::PrintToString(activity());
    EXPECT_TRUE(chat_titled("[sms] +19990002 "));
    EXPECT_TRUE(logged(" an event from a hook box was dropped: its carrier signature does not verify"));
    // A bad signature is treated more strictly than a missing one: no chat is opened and the text
    // itself is kept out of the log.
    EXPECT_FALSE(chat_titled("[sms] +19990003 "));
    EXPECT_FALSE(logged("sms from +19990003: Is it open today?"));
    // Counted again now that the unsigned text has been dealt with; the first count came too early
    // to rule out a second reply.
    EXPECT_EQ(carrier.requests("POST", "/v2/messages").size(), 1u);
}

}  // namespace
}  // namespace corvane::test

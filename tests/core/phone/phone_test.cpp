// The phone line's shared pieces, the carrier client and the phone tools, against a local stand-in
// for the carrier's v2 API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/common/error.hpp"
#include "core/phone/carrier.hpp"
#include "core/phone/phone_chats.hpp"
#include "core/phone/phone_line.hpp"
#include "core/phone/phone_tools.hpp"
#include "core/store/store.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::error_of;
using test::FakeHttpServer;
using test::FakeReply;

// A setting that starts with "secret:" names an entry in the secrets, and a name with no entry is
// an error that quotes it. A setting without that prefix is the key itself, so plain "secret"
// comes back unchanged.
TEST(PhoneLine, CarrierKeyFromTheSettingOrTheSecrets) {
    const Secrets secrets{{"telnyx_api_key", "KEY1"}, {"", "empty-name"}};
    PhoneConfig phone;
    // The setting is still at its default here. KEY1 is stored, yet the call throws: a stored
    // secret is not used until the setting points to it.
    EXPECT_EQ(error_of([&] { phone_api_key(phone, secrets); }), "phone: no carrier API key stored");
    struct Case {
        std::string api_secret, key_or_error;
    } cases[] = {
        {"secret:telnyx_api_key", "KEY1"},
        {"secret:other", "phone: secret other is missing"},
        {"secret:", "empty-name"},
        {"secret", "secret"},
        {"", ""},
    };
    for (const auto& c : cases) {
        phone.api_secret = c.api_secret;
        EXPECT_EQ(test::text_or_error([&] { return phone_api_key(phone, secrets); }), c.key_or_error) << c.api_secret;
    }
}

TEST(PhoneLine, BriefGoesBeforeTheFirstMessageOnly) {
    TempDir dir;
    ChatStore store = open_chat_store(dir / "mossgate.db", "node-1");
    EXPECT_EQ(take_phone_brief(store, "c1", "hello"), "hello");
    // Taking a brief that was never stored must not create its record.
    EXPECT_EQ(store.kv_get("phone.brief.c1"), std::nullopt);
    store.kv_set("phone.brief.c1", "You are on a call.");
    EXPECT_EQ(take_phone_brief(store, "c1", "hello"), "You are on a call.\n\nhello");
    // Taking the brief overwrites the record instead of deleting it. The key stays, but the next
    // message passes through unchanged.
    EXPECT_EQ(store.kv_get("phone.brief.c1"), "");
    EXPECT_EQ(take_phone_brief(store, "c1", "again"), "again");
}

TEST(PhoneLine, ClientStateReadBack) {
    // {"agent":"wren","purpose":"call"}
    const std::string encoded = "eyJhZ2VudCI6IndyZW4iLCJwdXJwb3NlIjoiY2FsbCJ9";
    const json expected = {{"agent", "wren"}, {"purpose", "call"}};
    // The JSON library keeps object keys sorted, so agent comes before purpose however the object
    // was built, and the encoded text can be compared exactly.
    EXPECT_EQ(encode_client_state(expected), encoded);
    EXPECT_EQ(decode_client_state(encoded), expected);
    // Nothing here throws. A missing value, characters outside the base64 alphabet and well-formed
    // base64 that holds no JSON all come back as nullopt.
    EXPECT_EQ(decode_client_state(std::nullopt), std::nullopt);
    EXPECT_EQ(decode_client_state("%%%"), std::nullopt);
    EXPECT_EQ(decode_client_state("bm90IGpzb24="), std::nullopt);  // "not json"
    EXPECT_EQ(decode_client_state("e30"), std::nullopt);           // "{}" without its padding
    EXPECT_EQ(decode_client_state("e30="), json::object());

    const json payload = {{"client_state", "eyJhIjoxfQ=="}};  // {"a":1}
    // The first argument wins over the payload when it parses, so b is returned and the payload's
    // a is ignored. Text that does not parse falls back to the payload.
    EXPECT_EQ(phone_client_state(R"({"b":2})", payload), json({{"b", 2}}));
    EXPECT_EQ(phone_client_state("not json", payload), json({{"a", 1}}));
    // A client_state that is not a string, or a payload that is not an object, counts as no state;
    // neither may raise a JSON type error.
    EXPECT_EQ(phone_client_state(std::nullopt, json({{"client_state", 5}})), std::nullopt);
    EXPECT_EQ(phone_client_state(std::nullopt, json::array({1})), std::nullopt);
    const json known = {{"k", 1}};
    // This variant takes a state that is already decoded and reads the payload only when there is
    // none.
    EXPECT_EQ(event_client_state(known, payload), known);
    EXPECT_EQ(event_client_state(std::nullopt, payload), json({{"a", 1}}));
}

TEST(PhoneLine, ActivityLogKeepsTheNewest200AndCallLocksAreShared) {
    PhoneState phone;
    for (int i = 0; i < 201; ++i) phone_log_line(phone, "line " + std::to_string(i));
    auto log = phone_log(phone);
    ASSERT_EQ(log.size(), 200u);
    EXPECT_TRUE(log.front().ends_with(" line 1"));
    // Comparing lengths checks the shape of the time stamp without depending on the clock.
    EXPECT_EQ(log.front().size(), std::string("hh:mm:ss line 1").size());
    // Work on one call can only be kept in turn if each request for its lock yields the same one;
    // different calls must not wait for each other.
    EXPECT_EQ(call_lock(phone, "a"), call_lock(phone, "a"));
    EXPECT_NE(call_lock(phone, "a"), call_lock(phone, "b"));
}

// Decodes with libsodium directly, so what was sent is checked independently of
// decode_client_state. Decoded bytes never outnumber the base64 characters, so a buffer of the
// text's length is enough, and it is then cut to the length reported.
std::string base64_decoded(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                      &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

// Runs the phone tools through a real engine whose carrier address points at a local HTTP server.
// Tests set a canned reply, run a tool with call(), then check the returned text, the request the
// server received, and the log or chat store.
class PhoneTools : public test::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        edit_config([](AppConfig& c) {
            c.phone.enabled = true;
            c.phone.api_secret = "secret:telnyx_api_key";
            c.phone.numbers = {"+19075550000", "+19075550001"};
            c.phone.agent = "support";
            c.phone.connection_id = "conn-1";
        });
        // The stored secrets are read, extended and written back so that other entries survive.
        // load() comes last, after both the configuration and the key are in place.
        Secrets secrets = load_secrets(paths);
        secrets["telnyx_api_key"] = "KEY1";
        save_secrets(secrets, paths);
        load();
    }

    // Runs the tool to its end and turns a thrown Error into "error: " plus its message, so one
    // string comparison covers success and refusal. Exceptions of other types pass through and
    // fail the test.
    std::string call(const std::string& agent, const std::string& name, json input) {
        try {
            return runtime.run(run_phone_tool(engine, *runtime.blocking, agent, name, std::move(input)));
        } catch (const Error& e) {
            return std::string("error: ") + e.what();
        }
    }

    // Must stay declared before base, which reads its URL. Members are destroyed in reverse order,
    // so the variable is restored before the server goes away.
    FakeHttpServer carrier;
    ScopedEnv base{"MG_TELNYX_BASE", carrier.url() + "/v2"};
};

TEST_F(PhoneTools, TextsAreSentTrimmedAndLogged) {
    carrier.on("POST", "/v2/messages", FakeReply::json(200, R"({"data":{"id":"msg-7"}})"));
    EXPECT_EQ(call("support", "builtin__phone__sms", {{"to", " +19075551234 "}, {"text", "hello there"}}), "Sent (msg-7).");
    const auto sent = carrier.last_request();
    EXPECT_EQ(sent.header("authorization"), "Bearer KEY1");
    // The number arrives without its surrounding spaces, and with no "from" given the first
    // configured number is the sender.
    EXPECT_EQ(json::parse(sent.body), json({{"from", "+19075550000"}, {"text", "hello there"}, {"to", "+19075551234"}}));
    EXPECT_TRUE(phone_log(*engine->phone_state).back().ends_with(" sms to +19075551234: hello there"));

    // A 200 reply with no body still counts as sent; the word "sent" then takes the place of the
    // message id.
    carrier.on("POST", "/v2/messages", FakeReply::json(200, ""));
    EXPECT_EQ(call("support", "builtin__phone__sms", {{"to", "+1"}, {"text", "x"}, {"from", "+19075550001"}}), "Sent (sent).");
    EXPECT_EQ(json::parse(carrier.last_request().body)["from"], "+19075550001");

    // Blank text, missing text and a recipient that is not a string all get the same refusal. The
    // request count below stays at the two earlier messages, so none of them reached the carrier.
    for (const json& bad : {json{{"to", "+1"}, {"text", "   "}}, json{{"to", "+1"}}, json{{"to", 5}, {"text", "x"}}})
        EXPECT_EQ(call("support", "builtin__phone__sms", bad), "error: to and text are required");
    EXPECT_EQ(carrier.requests().size(), 2u);
}

TEST_F(PhoneTools, ACallIdIsOnePathSegmentOrRefusedBeforeTheCarrier) {
    // In the path a space becomes %20, "?" becomes %3F and "%" becomes %25, while the colon stays
    // as it is.
    carrier.on("POST", "/v2/calls/v3:a%20b%3Fc%25/actions/hangup", FakeReply::json(200, "{}"));
    EXPECT_EQ(call("sales", "builtin__phone__hangup", {{"call_id", "v3:a b?c%"}}), "Hung up.");
    // A slash or a dot segment would make the path lead somewhere other than this call, so such
    // ids are refused, not escaped.
    for (const char* id : {"zz/../../messages?x=", "a/b", "/", "..", "."})
        EXPECT_EQ(call("sales", "builtin__phone__hangup", {{"call_id", id}}),
                  "error: phone: a call id may not be \".\" or \"..\" nor hold \"/\"")
            << id;
    ASSERT_EQ(carrier.requests().size(), 1u);
    EXPECT_EQ(carrier.requests()[0].target, "/v2/calls/v3:a%20b%3Fc%25/actions/hangup");
}

TEST_F(PhoneTools, OnlyListedAgentsCallOrTextButAnyoneHangsUp) {
    // The list is checked when a tool runs: the calls below obey it without a load() in between.
    edit_config([](AppConfig& c) { c.phone.outbound_agents = {"sales"}; });
    carrier.on("POST", "/v2/calls/c-9/actions/hangup", FakeReply::json(200, "{}"));
    EXPECT_EQ(call("support", "builtin__phone__sms", {{"to", "+1"}, {"text", "x"}}),
              "error: support is not on the list of agents allowed to place calls or send texts (Settings › Phone).");
    // Permission is checked before the tool's name, so an unlisted agent gets the list refusal
    // even for a tool that does not exist. The listed agent below gets "unknown phone tool".
    EXPECT_EQ(call("support", "builtin__phone__fax", json::object()),
              "error: support is not on the list of agents allowed to place calls or send texts (Settings › Phone).");
    EXPECT_EQ(call("support", "builtin__phone__hangup", {{"call_id", " c-9 "}}), "Hung up.");
    EXPECT_EQ(carrier.last_request().body, "{}");
    EXPECT_EQ(call("sales", "builtin__phone__fax", json::object()), "error: unknown phone tool");
    EXPECT_EQ(call("sales", "builtin__phone__hangup", json::object()), "error: call_id is required");

    // A line switched off after the tools were offered places nothing; a call is still ended.
    const size_t asked = carrier.requests().size();
    edit_config([](AppConfig& c) { c.phone.enabled = false; });
    load();
    // Since sales is on the list, this refusal comes from the switch alone.
    EXPECT_EQ(call("sales", "builtin__phone__call", {{"to", "+1"}, {"purpose", "p"}}),
              "error: The phone line is switched off (Settings › Phone).");
    EXPECT_EQ(call("sales", "builtin__phone__hangup", {{"call_id", "c-9"}}), "Hung up.");
    // The one added request is the hangup; the refused call sent nothing.
    EXPECT_EQ(carrier.requests().size(), asked + 1);
}

TEST_F(PhoneTools, PlacedCallsLeaveAPendingRecordAndALogLine) {
    carrier.on("POST", "/v2/calls", FakeReply::json(200, R"({"data":{"call_control_id":"cc-1"}})"));
    EXPECT_EQ(call("support", "builtin__phone__call", {{"to", "+19075551234"}, {"purpose", "book a table"}, {"from", ""}}),
              "Dialing +19075551234. Call id cc-1. A chat named [call to] will open when they answer; you are not on "
              "this line in this chat.");
    const json body = json::parse(carrier.last_request().body);
    EXPECT_EQ(body["connection_id"], "conn-1");
    EXPECT_EQ(body["from"], "+19075550000");
    EXPECT_EQ(body["timeout_secs"], 45);
    // The state sent along holds only agent and purpose; the dialed number is kept in the pending
    // record, stored under the call id.
    EXPECT_EQ(json::parse(base64_decoded(body["client_state"])), json({{"agent", "support"}, {"purpose", "book a table"}}));
    EXPECT_EQ(engine->chat_store.kv_get("phone.pending.cc-1"),
              R"({"agent":"support","purpose":"book a table","to":"+19075551234"})");
    EXPECT_TRUE(phone_log(*engine->phone_state).back().ends_with(" dialing +19075551234 from +19075550000 for support"));

    // A success status without a usable call id is still an error, and no pending record may be
    // left under the bare key prefix.
    carrier.on("POST", "/v2/calls", FakeReply::json(200, R"({"data":{"call_control_id":""}})"));
    EXPECT_EQ(call("support", "builtin__phone__call", {{"to", "+2"}, {"purpose", "p"}}),
              "error: carrier did not return a call id");
    EXPECT_EQ(engine->chat_store.kv_get("phone.pending."), std::nullopt);

    // Number and connection id are both removed, and the error names the number, so that is the
    // one checked first.
    edit_config([](AppConfig& c) {
        c.phone.numbers.clear();
        c.phone.connection_id.reset();
    });
    const size_t before = carrier.requests().size();
    EXPECT_EQ(call("support", "builtin__phone__call", {{"to", "+2"}, {"purpose", "p"}}),
              "error: phone: no caller-ID number configured");
    // The configuration still lacks a number here, yet the blank recipient is what gets reported:
    // input is checked before configuration.
    EXPECT_EQ(call("support", "builtin__phone__call", {{"to", "  "}, {"purpose", "p"}}), "error: to and purpose are required");
    EXPECT_EQ(carrier.requests().size(), before);
}

TEST_F(PhoneTools, CarrierRefusalsNameStatusAndDetail) {
    carrier.on("POST", "/v2/messages",
               FakeReply::json(401, R"({"errors":[{"detail":"Authentication failed"}]})"));
    EXPECT_EQ(call("support", "builtin__phone__sms", {{"to", "+1"}, {"text", "x"}}),
              "error: carrier answered 401 Unauthorized: Authentication failed");
    // A body that is not JSON yields no detail. The message ends after the colon and space, and
    // the HTML is not passed on.
    carrier.on("POST", "/v2/messages", FakeReply::text(500, "<html>oops</html>"));
    EXPECT_EQ(call("support", "builtin__phone__sms", {{"to", "+1"}, {"text", "x"}}),
              "error: carrier answered 500 Internal Server Error: ");
}

TEST(PhoneToolDefinitions, ThreeToolsInOrder) {
    const auto defs = phone_tool_definitions();
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0].name, "builtin__phone__call");
    EXPECT_EQ(defs[0].parameters["required"], json::array({"to", "purpose"}));
    EXPECT_EQ(defs[1].name, "builtin__phone__sms");
    EXPECT_EQ(defs[2].name, "builtin__phone__hangup");
    PhoneConfig phone;
    phone.enabled = true;
    phone.api_secret = "k";
    phone.numbers = {"+1"};
    EXPECT_FALSE(phone_line_ready(phone));  // no answering agent
    phone.agent = "a";
    // No connection id was set on this configuration, so readiness does not depend on one.
    EXPECT_TRUE(phone_line_ready(phone));
}

}  // namespace
}  // namespace corvane

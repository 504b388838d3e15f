// The hook-box drain against a local stand-in for the relay's hook.php and for the account service:
// which boxes are drained where, and what becomes of their items.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/common/async_shared.hpp"
#include "core/common/error.hpp"

#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/phone/hook_box.hpp"
#include "core/phone/phone_event.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/phone_line.hpp"
#include "core/sync/team_key.hpp"
#include "core/turn/phone_turns.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/carrier_keys.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_relay.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::eventually;
using test::FakeReply;

// A carrier body as the carrier posts it: an inbound call for the line.
std::string call_from(const std::string& caller) {
    return json{{"data",
                 {{"event_type", "call.initiated"},
                  {"payload", {{"call_control_id", "cc-" + caller}, {"direction", "incoming"}, {"from", caller}, {"to", "+2"}}}}}}
        .dump();
}

// Runs (chat openings, automation calls) that are held until the test lets them go, and how many
// are held at once.
struct HeldRuns {
    std::shared_ptr<AsyncRwLock> gate = std::make_shared<AsyncRwLock>();
    std::mutex mutex;
    size_t started = 0, inside = 0, most_inside = 0;
    size_t count(size_t HeldRuns::*member) {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

boost::asio::awaitable<void> held_run(std::shared_ptr<HeldRuns> held) {
    {
        std::lock_guard lock(held->mutex);
        ++held->started;
        held->most_inside = std::max(held->most_inside, ++held->inside);
    }
    co_await held->gate->lock_shared();
    held->gate->unlock_shared();
    std::lock_guard lock(held->mutex);
    --held->inside;
}

boost::asio::awaitable<std::string> held_opening(std::shared_ptr<HeldRuns> held) {
    co_await held_run(std::move(held));
    throw Error("no chat here");
}

class HookBoxes : public test::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        Secrets secrets = load_secrets(paths);
        secrets["telnyx_api_key"] = "KEY1";
        secrets["sync_team_key"] = std::string(64, 'a');
        save_secrets(secrets, paths);
        team = relay_mailbox_id(*load_team_key(secrets));
        TriggerConfig hook;
        hook.id = "hook-1";
        hook.kind = TriggerKind::webhook;
        hook.agent = "nobody";
        hook.prompt = "{{body}}";
        hook.via_rendezvous = true;
        TriggerConfig direct = hook;
        direct.id = "direct";
        direct.via_rendezvous = false;
        edit_config([&](AppConfig& c) {
            c.sync.relay_url = relay.url() + "//";
            c.account.service_url = account.service_url();
            c.phone.enabled = true;
            c.phone.api_secret = "secret:telnyx_api_key";
            c.phone.numbers = {"+2"};
            c.phone.agent = "desk";  // no such agent: the event's chat cannot be opened, which it logs
            c.triggers = {hook, direct};
        });
        load();
        node_id = engine->config.read_blocking()->node.id;
        phone_box = phone_box_name(node_id);
    }
    void drain() { runtime.run(drain_phone_hook_box(engine, runtime.blocking, phone_turns())); }
    bool activity_has(const std::string& text) {
        for (const std::string& line : phone_log(*engine->phone_state))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static bool logged(const test::CapturedLog& log, const std::string& text) {
        for (const std::string& line : log.lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    test::FakeRelay relay;
    test::FakeAccountService account;
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
    std::string team;
    std::string node_id;
    std::string phone_box;  // "phone-" and the first 8 characters of the node id
};

TEST_F(HookBoxes, SignedOutThePhoneBoxAndTheAutomationsAreDrainedOnTheRelay) {
    test::CapturedLog log;
    relay.post_to_hook_box(team, phone_box, call_from("+111"));
    relay.post_to_hook_box(team, phone_box, "not json");
    relay.post_to_hook_box(team, "hook-1", "{\"order\": 7}");
    drain();
    const auto drains = relay.calls("hook.php?op=drain");
    ASSERT_EQ(drains.size(), 2u);
    EXPECT_EQ(drains[0].target, "/hook.php?op=drain&box=" + phone_box);
    EXPECT_EQ(drains[1].target, "/hook.php?op=drain&box=hook-1");
    for (const auto& d : drains) EXPECT_EQ(d.header("x-cvn-team"), team);
    EXPECT_TRUE(eventually([&] { return activity_has("incoming call from +111 to +2"); }));
    EXPECT_TRUE(eventually([&] { return logged(log, "webhook hook-1 (via rendezvous) failed: "); }));
    EXPECT_TRUE(account.calls("hook_drain").empty());

    // Items are handed on once; an empty box drains to nothing.
    drain();
    EXPECT_EQ(relay.calls("hook.php?op=drain").size(), 4u);
}

TEST_F(HookBoxes, WithTheAccountsHookBoxThePhoneEventsComeOnlyFromThere) {
    Secrets secrets = load_secrets(paths);
    secrets["account_token"] = "tok-1";
    save_secrets(secrets, paths);
    account.answer("hook_url", 200, R"({"url":"https://web.example.net/hook/abc"})");
    account.answer("hook_drain", 200,
                   json{{"events", {{{"body", call_from("+222")}}, {{"body", 5}}, json("junk"), {{"body", "{bad"}}}}}.dump());
    relay.post_to_hook_box(team, phone_box, call_from("+333"));
    drain();
    ASSERT_EQ(account.calls("hook_drain").size(), 1u);
    EXPECT_EQ(account.last_body("hook_drain")["node_id"], node_id);
    EXPECT_TRUE(eventually([&] { return activity_has("incoming call from +222 to +2"); }));
    const auto drains = relay.calls("hook.php?op=drain");
    ASSERT_EQ(drains.size(), 1u);
    EXPECT_EQ(drains[0].target, "/hook.php?op=drain&box=hook-1");
    EXPECT_FALSE(activity_has("+333"));

    // A failed drain at the account service is only noted; the relay boxes still drain.
    test::CapturedLog log;
    account.answer("hook_drain", test::FakeAccountService::oops());
    drain();
    EXPECT_TRUE(logged(log, "phone events from the account's web host: "));
    EXPECT_EQ(relay.calls("hook.php?op=drain").size(), 2u);
}

TEST_F(HookBoxes, AFullPhoneBoxIsHandledAFewEventsAtATime) {
    auto held = std::make_shared<HeldRuns>();
    held->gate->lock_blocking();
    PhoneTurns turns = phone_turns();
    turns.open_chat = [held](std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, std::string, std::string) {
        return held_opening(held);
    };
    constexpr size_t kEvents = 10;
    for (size_t i = 0; i < kEvents; ++i) relay.post_to_hook_box(team, phone_box, call_from("+10" + std::to_string(i)));
    std::future<void> pass =
        boost::asio::co_spawn(runtime.io(), drain_phone_hook_box(engine, runtime.blocking, turns), boost::asio::use_future);

    // While the first events' turns are held, the next one waits for a place and the rest stay behind it.
    const size_t at_once = PhoneState::kDrainedEventsAtOnce;
    ASSERT_TRUE(eventually([&] {
        return held->count(&HeldRuns::inside) == at_once && engine->phone_state->drained_events->waiting() == 1;
    }));
    EXPECT_EQ(held->count(&HeldRuns::started), at_once);
    EXPECT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Let go, every event is handled, never more than the few at once.
    held->gate->unlock();
    pass.get();
    EXPECT_TRUE(eventually([&] {
        return held->count(&HeldRuns::started) == kEvents && held->count(&HeldRuns::inside) == 0;
    }));
    EXPECT_EQ(held->count(&HeldRuns::most_inside), at_once);
    EXPECT_TRUE(eventually([&] { return activity_has("incoming call from +109 to +2"); }));
}

TEST_F(HookBoxes, AFullAutomationBoxIsHandledAFewCallsAtATimeBesideThePhoneEvents) {
    // The phone events take all their places and keep them; the automation calls have their own.
    auto openings = std::make_shared<HeldRuns>();
    openings->gate->lock_blocking();
    auto calls = std::make_shared<HeldRuns>();
    calls->gate->lock_blocking();
    std::vector<std::string> handed_on;  // the calls' bodies, as the drain hands them on
    PhoneTurns turns = phone_turns();
    turns.open_chat = [openings](std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, std::string, std::string) {
        return held_opening(openings);
    };
    turns.fire_webhook = [calls, &handed_on](std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, TriggerConfig,
                                             std::string body) {
        handed_on.push_back(std::move(body));
        return held_run(calls);
    };
    const size_t events = PhoneState::kDrainedEventsAtOnce;
    for (size_t i = 0; i < events; ++i) relay.post_to_hook_box(team, phone_box, call_from("+10" + std::to_string(i)));
    constexpr size_t kCalls = 10;
    std::vector<std::string> posted;
    for (size_t i = 0; i < kCalls; ++i) {
        posted.push_back("{\"order\": " + std::to_string(i) + "}");
        relay.post_to_hook_box(team, "hook-1", posted.back());
    }
    std::future<void> pass =
        boost::asio::co_spawn(runtime.io(), drain_phone_hook_box(engine, runtime.blocking, turns), boost::asio::use_future);

    // While the first calls are held, the next one waits for a place and the rest stay behind it.
    const size_t at_once = PhoneState::kDrainedAutomationCallsAtOnce;
    ASSERT_TRUE(eventually([&] {
        return calls->count(&HeldRuns::inside) == at_once &&
               engine->phone_state->drained_automation_calls->waiting() == 1;
    }));
    EXPECT_EQ(calls->count(&HeldRuns::started), at_once);
    EXPECT_EQ(openings->count(&HeldRuns::inside), events);
    EXPECT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Let go, every call is run once in the order drained, never more than the few at once.
    calls->gate->unlock();
    pass.get();
    EXPECT_TRUE(eventually([&] {
        return calls->count(&HeldRuns::started) == kCalls && calls->count(&HeldRuns::inside) == 0;
    }));
    EXPECT_EQ(calls->count(&HeldRuns::most_inside), at_once);
    EXPECT_EQ(handed_on, posted);
    openings->gate->unlock();
    EXPECT_TRUE(eventually([&] { return openings->count(&HeldRuns::inside) == 0; }));
}

TEST_F(HookBoxes, WhatIsNotDrained) {
    // A line that is not ready drains no phone box anywhere; without a team key the relay is not asked.
    edit_config([](AppConfig& c) { c.phone.enabled = false; });
    drain();
    ASSERT_EQ(relay.calls("hook.php?op=drain").size(), 1u);
    EXPECT_EQ(relay.calls("hook.php?op=drain")[0].target, "/hook.php?op=drain&box=hook-1");

    Secrets secrets = load_secrets(paths);
    secrets.erase("sync_team_key");
    save_secrets(secrets, paths);
    edit_config([](AppConfig& c) { c.phone.enabled = true; });
    drain();
    EXPECT_EQ(relay.calls("hook.php?op=drain").size(), 1u);

    // A relay address of blanks counts as none: signed out, nothing is asked at all.
    secrets["sync_team_key"] = std::string(64, 'a');
    save_secrets(secrets, paths);
    edit_config([](AppConfig& c) { c.sync.relay_url = "   "; });
    const size_t before = relay.requests().size() + account.requests().size();
    drain();
    EXPECT_EQ(relay.requests().size() + account.requests().size(), before);

    // Relay failures and refusals are noted per box.
    test::CapturedLog log;
    edit_config([&](AppConfig& c) { c.sync.relay_url = relay.url(); });
    relay.answer("hook.php?op=drain", FakeReply::text(503, "busy"));
    drain();
    EXPECT_TRUE(logged(log, "hook box " + phone_box + ": 503 Service Unavailable"));
    EXPECT_TRUE(logged(log, "hook box hook-1: 503 Service Unavailable"));
}

TEST(HookBoxNames, PhoneBoxAndPushAddress) {
    EXPECT_EQ(phone_box_name("abcdef123456"), "phone-abcdef12");
    EXPECT_EQ(phone_box_name("abc"), "phone-abc");
    const std::string address = phone_events_signature("https://relay.example.net//", "key", "phone-abc");
    EXPECT_TRUE(address.starts_with("https://relay.example.net/hook.php?box=phone-abc&key=")) << address;
    EXPECT_EQ(address.size(), std::string("https://relay.example.net/hook.php?box=phone-abc&key=").size() + 64);
}

TEST(CarrierBodies, TheEventIsTheDataMemberOrTheWholeBody) {
    const PhoneEvent wrapped = read_phone_event(json::parse(call_from("+1")));
    EXPECT_EQ(wrapped.event_type, "call.initiated");
    EXPECT_EQ(wrapped.call_control_id, "cc-+1");
    const PhoneEvent bare = read_phone_event({{"event_type", "call.hangup"}, {"payload", {{"call_control_id", "c"}}}});
    EXPECT_EQ(bare.event_type, "call.hangup");
    EXPECT_EQ(bare.call_control_id, "c");
    const PhoneEvent no_payload = read_phone_event({{"data", {{"event_type", "x"}}}});
    EXPECT_EQ(no_payload.payload, nullptr);
    EXPECT_EQ(no_payload.call_control_id, "");
    EXPECT_EQ(read_phone_event(json::array({1})).event_type, "");
}

TEST(DrainedCarrierEvents, SignedOnesAreCheckedUnsignedOnesTakenUnverified) {
    const test::CarrierKeys carrier;
    const test::CarrierKeys stranger;
    const std::string body = call_from("+1");
    const int64_t now = 1'800'000'000;
    const auto fresh = carrier.headers(body, now);
    const std::string key = carrier.public_b64();
    struct Case {
        const char* label;
        std::optional<std::string> signature;
        std::optional<std::string> timestamp;
        std::string body;
        std::optional<std::string> public_key;
        DrainedEventVerdict verdict;
    } cases[] = {
        {"no headers", std::nullopt, std::nullopt, body, key, DrainedEventVerdict::unverified},
        {"no public key to check with", fresh[1].second, fresh[0].second, body, std::nullopt, DrainedEventVerdict::unverified},
        {"another signer", stranger.headers(body, now)[1].second, fresh[0].second, body, key, DrainedEventVerdict::refused},
        {"another body", fresh[1].second, fresh[0].second, call_from("+2"), key, DrainedEventVerdict::refused},
        {"not base64", "%%%", fresh[0].second, body, key, DrainedEventVerdict::refused},
        {"a signature without its time", fresh[1].second, std::nullopt, body, key, DrainedEventVerdict::refused},
        {"a time without a signature", std::nullopt, fresh[0].second, body, key, DrainedEventVerdict::refused},
        {"kept in the box for an hour", carrier.headers(body, now - 3600)[1].second, std::to_string(now - 3600), body, key,
         DrainedEventVerdict::unverified},
        {"fresh", fresh[1].second, fresh[0].second, body, key, DrainedEventVerdict::verified},
        {"the same again", fresh[1].second, fresh[0].second, body, key, DrainedEventVerdict::refused},
    };
    ReplayCache seen(std::nullopt);
    for (const Case& c : cases) {
        CarrierEventPost post;
        if (c.signature) post.signature = *c.signature;
        if (c.timestamp) post.timestamp = *c.timestamp;
        post.body = c.body;
        EXPECT_EQ(check_drained_carrier_event(post, c.public_key, now, seen), c.verdict) << c.label;
    }
}

}  // namespace
}  // namespace corvane

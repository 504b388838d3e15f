/*
 * Drains the boxes in which posted requests wait for this node and starts the work each item asks
 * for. A pass takes its settings first, then tries the account's box when the phone line is ready,
 * then the relay's boxes when a relay is set; the result of the account step decides whether the
 * relay's phone box is asked. Answers become DrainedItem lists: carrier items are checked against
 * a replay cache in PhoneState and become background tasks, automation items go through
 * fire_webhook. Both wait for a slot before they start, so full slots hold up the pass itself.
 */
#include "core/phone/hook_box.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/common/task_group.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/phone/phone_event.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/phone_line.hpp"
#include "core/phone/phone_tools.hpp"
#include "core/record/members.hpp"
#include "core/sync/team_key.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The pass works from this one snapshot of the configuration, so a change made midway counts from
// the next pass. Each phone event still reads the phone settings again when it is handled.
struct PassSettings {
    std::string node_id;
    std::optional<std::string> relay;  // trimmed, not empty
    std::vector<TriggerConfig> webhooks;
    bool phone_ready = false;
    std::optional<std::string> public_key;  // the carrier's, to check the signatures drained events carry
};

// One relay box to drain. The name goes into the request's address, and the automation decides
// where the box's items go.
struct HookBox {
    std::string name;
    std::optional<TriggerConfig> automation;  // none: the phone box
};

// A header of the posted request that a drained item kept, in its "headers" object (names in any
// letter case); nothing when it kept none of that name.
std::optional<std::string> item_header(const json& item, std::string_view name) {
    const json* headers = json_member(item, "headers");
    if (!headers || !headers->is_object()) return std::nullopt;
    // The members are searched one by one because JSON keys are case-sensitive and header names
    // are not: "Telnyx-Timestamp" answers for "telnyx-timestamp". A matching name whose value is
    // no string is passed over and the search goes on.
    for (const auto& [key, value] : headers->items())
        if (ascii_iequals(key, name) && value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// An element without a body still gives an item, with an empty text. For the phone box
// drained_phone_event sorts it out later, since "" is no JSON.
std::vector<DrainedItem> drained_items_of(const json& list) {
    std::vector<DrainedItem> items;
    if (!list.is_array()) return items;
    for (const json& item : list)
        items.push_back(DrainedItem{member_text(item, "body"), item_header(item, "telnyx-signature-ed25519"),
                                    item_header(item, "telnyx-timestamp")});
    return items;
}

// One drained event, handled while it holds its place among the drained events.
asio::awaitable<void> held_phone_event(AsyncSlots::Hold place, std::shared_ptr<EngineState> engine,
                                       std::shared_ptr<BlockingPool> blocking, PhoneEvent event, PhoneTurns turns,
                                       LineTimings timings) {
    // `place` is a parameter, so it lives in this coroutine's frame and is given back when the
    // handling ends, also when it ends by an exception.
    auto handling = phone_event_task(std::move(engine), std::move(blocking), std::move(event), std::move(turns), timings);
    co_await std::move(handling);
}

// Checks one drained item and, once the drained events have a place free, starts its event as a task
// of its own: events are started in the order they were drained, a few at a time.
asio::awaitable<void> hand_on_phone_event(const std::shared_ptr<EngineState>& engine,
                                          const std::shared_ptr<BlockingPool>& blocking, const PhoneTurns& turns,
                                          const DrainedItem& item, const PassSettings& settings,
                                          const LineTimings& timings) {
    PhoneEvent event;
    // The replay cache belongs to PhoneState and outlasts the pass, so a signed event that turns
    // up again in a later pass is recognised.
    const std::optional<DrainedEventVerdict> verdict = drained_phone_event(
        item, settings.public_key, unix_seconds_now(), engine->phone_state->drained_signatures, event);
    // No verdict means the body was no JSON. It is dropped without a word, unlike a refused event,
    // which leaves a line in the activity log.
    if (!verdict) co_return;
    if (*verdict == DrainedEventVerdict::refused) {
        phone_log_line(*engine->phone_state, "an event from a hook box was dropped: its carrier signature does not verify");
        co_return;
    }
    auto slots = engine->phone_state->drained_events;
    // The wait is in the pass, not in the new task: the next item is not even looked at until this
    // one has its place.
    AsyncSlots::Hold place = co_await slots->take();
    auto executor = co_await asio::this_coro::executor;
    auto tasks = engine->background_tasks;
    // The task outlives this call and may outlive the pass, so it gets its own copies of the
    // shared pointers and of `turns`, and no reference to `item` or `settings`.
    tasks->spawn(executor, held_phone_event(std::move(place), engine, blocking, std::move(event), turns, timings));
}

asio::awaitable<PassSettings> pass_settings(const std::shared_ptr<EngineState>& engine) {
    auto config = co_await engine->config.read();
    PassSettings settings;
    settings.node_id = config->node.id;
    // An address of blanks counts as none, so a set `relay` means there is something to put in
    // front of "/hook.php".
    if (config->sync.relay_url && !trim_whitespace(*config->sync.relay_url).empty())
        settings.relay = std::string(trim_whitespace(*config->sync.relay_url));
    for (const TriggerConfig& trigger : config->triggers)
        if (trigger.enabled && trigger.via_rendezvous && trigger.kind == TriggerKind::webhook)
            settings.webhooks.push_back(trigger);
    settings.phone_ready = phone_line_ready(config->phone);
    settings.public_key = config->phone.webhook_public_key;
    co_return settings;
}

// The account path; gives whether the account service knows this computer's hook box.
asio::awaitable<bool> drain_account_box(const std::shared_ptr<EngineState>& engine,
                                        const std::shared_ptr<BlockingPool>& blocking, const PhoneTurns& turns,
                                        const PassSettings& settings, const LineTimings& timings) {
    // This is the one place that answers false, which sends the caller to the relay's phone box.
    // The later failures answer true, because the events then wait in the account's box.
    auto asking = fetch_hook_box_url(engine, blocking);
    if (!co_await std::move(asking)) co_return false;
    auto reading = read_account_token(engine, *blocking);
    // Without a token the box cannot be asked in this pass, but the account knows it, so the
    // relay's phone box is still left alone.
    if (!co_await std::move(reading)) co_return true;
    std::vector<DrainedItem> events;
    try {
        json ask{{"node_id", settings.node_id}};
        auto draining = account_call(engine, blocking, "hook_drain", std::move(ask), true);
        json answer = co_await std::move(draining);
        events = account_drained_items(answer);
    } catch (const std::exception& e) {
        spdlog::debug("phone events from the account's web host: {}", e.what());
        co_return true;
    }
    // Handing on stays outside the try block, so an error here is not logged as a failed drain but
    // goes up to drain_phone_hook_box.
    for (const DrainedItem& item : events) co_await hand_on_phone_event(engine, blocking, turns, item, settings, timings);
    co_return true;
}

// Asks the boxes in turn, the phone box first, and hands on one box's items before the next
// request is sent. A box whose request fails is skipped with a debug line, and the others are
// still asked.
asio::awaitable<void> drain_relay_boxes(const std::shared_ptr<EngineState>& engine,
                                        const std::shared_ptr<BlockingPool>& blocking, const PhoneTurns& turns,
                                        const PassSettings& settings, bool phone_through_account,
                                        const LineTimings& timings) {
    // Reading the secrets may block, so it runs on the blocking pool. The job holds its own
    // pointer to the engine and turns an unreadable key into an empty result; without a key there
    // is no mailbox id to send, and no box is asked.
    auto loading = [engine]() -> std::optional<TeamKey> {
        try {
            return load_team_key(load_secrets_kept(engine->app_paths, engine->secrets));
        } catch (const std::exception& e) {
            spdlog::warn("the relay boxes: the team key could not be read: {}", e.what());
            return std::nullopt;
        }
    };
    const std::optional<TeamKey> team = co_await run_blocking(*blocking, std::move(loading));
    if (!team) co_return;
    const std::string mailbox = relay_mailbox_id(*team);
    // Slashes at the end are cut so that a base ending in "/r/" gives "/r/hook.php" and not
    // "/r//hook.php". `relay` is read without a test because the caller comes here only when it is
    // set.
    const std::string base(without_trailing_slashes(*settings.relay));
    std::vector<HookBox> boxes;
    // A node id "0123456789ab" gives the box "phone-01234567".
    if (settings.phone_ready && !phone_through_account) boxes.push_back({phone_box_name(settings.node_id), std::nullopt});
    for (const TriggerConfig& trigger : settings.webhooks) boxes.push_back({trigger.id, trigger});

    for (HookBox& box : boxes) {
        HttpRequest request;
        request.url = base + "/hook.php?op=drain&box=" + box.name;
        request.headers.push_back({"x-cvn-team", mailbox, true});
        request.timeout = timings.drain_timeout;
        std::vector<DrainedItem> items;
        try {
            HttpResponse response = co_await engine->http_client->send(std::move(request));
            const std::string body = co_await read_all(*response.body);
            // Only 200 to 299 counts as an answer: a 302 that gets this far is skipped just like a
            // 500.
            if (response.status < 200 || response.status > 299) {
                spdlog::debug("hook box {}: {}", box.name, http_status_text(response.status));
                continue;
            }
            items = relay_drained_items(body);
        } catch (const std::exception& e) {
            spdlog::debug("hook box {}: {}", box.name, e.what());
            continue;
        }
        // Handing on is outside the try block, so only errors of the request itself are put down
        // to the box.
        for (const DrainedItem& item : items) {
            // No automation marks the phone box. For the other boxes the posted text goes on
            // unparsed, as the fill-in "body".
            if (!box.automation) {
                co_await hand_on_phone_event(engine, blocking, turns, item, settings, timings);
                continue;
            }
            std::map<std::string, std::string> fill_ins{{"body", item.body}};
            co_await run_rendezvous_webhook(engine, blocking, turns, *box.automation, std::move(fill_ins));
        }
    }
}

}  // namespace

// Text that does not parse becomes a discarded JSON value, which is no array, so an error page
// reads as an empty box.
std::vector<DrainedItem> relay_drained_items(std::string_view answer) { return drained_items_of(try_parse_json_strict(answer)); }

std::vector<DrainedItem> account_drained_items(const json& answer) {
    const json* list = json_member(answer, "events");
    return list ? drained_items_of(*list) : std::vector<DrainedItem>{};
}

std::optional<DrainedEventVerdict> drained_phone_event(const DrainedItem& item, const std::optional<std::string>& public_key,
                                                       int64_t now, ReplayCache& seen, PhoneEvent& event) {
    // Parsing comes before the signature check, so a body that is no JSON never reaches the replay
    // cache.
    const json parsed = try_parse_json_strict(item.body);
    if (parsed.is_discarded()) return std::nullopt;
    CarrierEventPost post;
    if (item.signature) post.signature = *item.signature;
    if (item.timestamp) post.timestamp = *item.timestamp;
    // The signature covers the text as it was posted, so the check gets that text and not the
    // parsed value written out again. The post's `key` stays unset, as the check of drained events
    // does not look at it.
    post.body = item.body;
    const DrainedEventVerdict verdict = check_drained_carrier_event(post, public_key, now, seen);
    if (verdict == DrainedEventVerdict::refused) return verdict;
    event = read_phone_event(parsed);
    // An unverified event is handed on all the same. The flag travels with it to the steps that
    // mark the chat and hold back a text reply.
    event.verified = verdict == DrainedEventVerdict::verified;
    return verdict;
}

asio::awaitable<void> drain_phone_hook_box(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                           PhoneTurns turns, LineTimings timings) {
    try {
        const PassSettings settings = co_await pass_settings(engine);
        // Stays false when the phone line is not ready. The relay's phone box is then left out
        // because of `phone_ready`, and only the automations' boxes are drained.
        bool phone_through_account = false;
        if (settings.phone_ready) phone_through_account = co_await drain_account_box(engine, blocking, turns, settings, timings);
        if (settings.relay) co_await drain_relay_boxes(engine, blocking, turns, settings, phone_through_account, timings);
    } catch (const std::exception& e) {
        spdlog::debug("hook boxes: {}", e.what());
    }
}

asio::awaitable<void> run_rendezvous_webhook(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             const PhoneTurns& turns, TriggerConfig trigger,
                                             std::map<std::string, std::string> fill_ins) {
    // `turns` is a reference that need not outlast a suspension, so the call is made before the
    // first co_await. A map without "body" gives an empty text here.
    auto call = turns.fire_webhook(engine, std::move(blocking), std::move(trigger), std::move(fill_ins["body"]));
    auto slots = engine->phone_state->drained_automation_calls;
    AsyncSlots::Hold place = co_await slots->take();
    auto executor = co_await asio::this_coro::executor;
    auto tasks = engine->background_tasks;
    tasks->spawn(executor, run_holding(std::move(place), std::move(call)));
}

}  // namespace corvane

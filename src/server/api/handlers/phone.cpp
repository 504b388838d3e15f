/*
 * Serves the phone settings, outgoing calls and texts, and the events the carrier posts.
 * phone_secrets makes the events key when there is none, get_phone_config puts it into the direct
 * event addresses, and receive_phone_event hands it to check_carrier_event together with the key
 * of the incoming post. Calls and texts read the settings afresh and check the line before
 * anything goes out. An event is acted on only after a good verdict, and the event requests share
 * one ReplayCache made in add_phone_routes.
 */
#include "server/api/handlers/phone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/settings_secrets.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/phone/carrier.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/phone_line.hpp"
#include "core/phone/phone_tools.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "core/team/agents.hpp"
#include "core/turn/phone_turns.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/phone_records.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// What GET /api/phone/config takes from secrets.toml: the events key (made and filed when there is
// none) and the relay mailbox id of the team key. Either is missing when the file cannot be read.
struct PhoneSecrets {
    std::optional<std::string> events_key;
    // Also missing when no team key is stored; the relay address cannot be built then.
    std::optional<std::string> mailbox_id;
};

// Reads a file and may write it, so it has to run on a blocking worker, as get_phone_config does.
PhoneSecrets phone_secrets(const std::shared_ptr<EngineState>& state) {
    PhoneSecrets out;
    // The settings page still shows what it can: an unreadable secrets.toml leaves the event
    // addresses that need it out.
    try {
        Secrets secrets = load_secrets_kept(state->app_paths, state->secrets);
        out.events_key = phone_events_key(secrets);
        if (!out.events_key) {
            change_secrets(state->app_paths, state->secrets, [&out](Secrets& stored) {
                // Looked up again inside the change: another request may have filed a key since
                // the load above, and replacing it would make the addresses already handed out
                // useless.
                out.events_key = phone_events_key(stored);
                // The chained assignment files the new key and reports the same one, so the
                // address shown and the key later checked agree.
                if (!out.events_key) out.events_key = stored[std::string(kPhoneEventsKeySecret)] = new_phone_events_key();
            });
        }
        if (std::optional<TeamKey> team = load_team_key(secrets)) out.mailbox_id = relay_mailbox_id(*team);
    } catch (const std::exception& e) {
        spdlog::warn("phone settings: secrets.toml could not be read: {}", e.what());
    }
    return out;
}

json agents_json(const AppPaths& paths) {
    json out = json::array();
    // An agents folder that cannot be read lists no one; the rest of the settings still show.
    try {
        for (const AgentEntry& agent : scan_agents(paths)) out.push_back(phone_agent_item(agent));
    } catch (const std::exception& e) {
        spdlog::warn("phone settings: the agents could not be listed: {}", e.what());
    }
    return out;
}

// The settings as the person sent them, cleaned: numbers trimmed and blank ones dropped, the
// carrier's public key trimmed (blank: none) and refused when it does not read.
PhoneConfig cleaned_settings(PhoneConfig phone) {
    std::vector<std::string> numbers;
    for (const std::string& number : phone.numbers) {
        // This is a view into the old list, so the kept numbers are gathered in a second vector
        // that replaces it only after the loop. The list " 112 " and "  " becomes just "112";
        // order and duplicates stay.
        std::string_view trimmed = trim_whitespace(number);
        if (!trimmed.empty()) numbers.emplace_back(trimmed);
    }
    phone.numbers = std::move(numbers);
    phone.webhook_public_key = typed_secret(phone.webhook_public_key);
    // A missing key is accepted, so settings can be saved without one; events are then refused
    // with the verdict no_public_key.
    if (phone.webhook_public_key && !is_carrier_public_key(*phone.webhook_public_key))
        throw Error("The carrier's public key does not read: paste the public key shown in the carrier's portal "
                    "(Settings › Phone).",
                    400);
    return phone;
}

}  // namespace

// Takes only bracketed addresses, the form IPv6 has in a URL; others are left out, and with none
// the result is empty. The key is percent-encoded, so "a&b" becomes "a%26b" and cannot begin a
// second query parameter.
std::vector<std::string> phone_event_urls(const std::vector<std::string>& self_addresses, std::string_view key) {
    std::vector<std::string> out;
    for (const std::string& address : self_addresses)
        if (address.starts_with("[")) out.push_back("http://" + address + "/api/phone/events?key=" + percent_encode(key));
    return out;
}

http::Answer get_phone_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    PhoneConfig phone;
    std::string node_id;
    std::optional<std::string> relay_base;
    {
        // The settings are copied, so the config read ends with this block, before the file and
        // network work.
        auto config = co_await state->config.read();
        phone = config->phone;
        node_id = config->node.id;
        // A blank relay address counts as none, so relay_base is either absent or has some text.
        if (config->sync.relay_url && !trim_whitespace(*config->sync.relay_url).empty())
            relay_base = config->sync.relay_url;
    }
    auto reading = [state] { return phone_secrets(state); };
    PhoneSecrets secrets = co_await run_blocking(*node->blocking, std::move(reading));
    auto looking_up = fetch_hook_box_url(state, node->blocking);
    std::optional<std::string> hook_box = co_await std::move(looking_up);

    // The hook box address comes first. Otherwise an address is built from the relay, which takes
    // both its base and the mailbox id; with either missing this stays null.
    json rendezvous = nullptr;
    if (hook_box)
        rendezvous = *hook_box;
    else if (relay_base && secrets.mailbox_id)
        rendezvous = phone_events_signature(*relay_base, *secrets.mailbox_id, phone_box_name(node_id));
    // Stays an empty array without an events key, since an address lacking it would give the event
    // check nothing to match.
    json direct = json::array();
    if (secrets.events_key) direct = phone_event_urls(state->sync_shared->copy_self_addresses(), *secrets.events_key);

    auto listing = [paths = state->app_paths] { return agents_json(paths); };
    json agents = co_await run_blocking(*node->blocking, std::move(listing));
    // Worked out before the next line replaces api_secret with its form for display, so readiness
    // is judged on the stored settings.
    const bool ready = phone_line_ready(phone);
    phone.api_secret = shown_secret_ref(phone.api_secret);
    co_return http::json_response(json{{"agents", std::move(agents)},
                                       {"config", json(record_to_json(phone))},
                                       {"event_urls", {{"direct", std::move(direct)}, {"rendezvous", std::move(rendezvous)}}},
                                       {"ready", ready}});
}

http::Answer set_phone_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, PhoneBody body,
                              http::Request&) {
    // Cleaning comes first: a carrier key that does not read throws here, before any secret or
    // setting has changed.
    PhoneConfig phone = cleaned_settings(std::move(body.config));
    // A key typed into its own field replaces the api_secret sent inside the config; without one,
    // the sent value stays.
    if (auto key = typed_secret(body.api_key)) phone.api_secret = std::move(key);
    SecretPlan plan;
    // Comes before the closure below copies phone, so whatever the plan does to api_secret is in
    // the copy that gets stored.
    plan.take(phone.api_secret, kCarrierKeySecret);
    auto change = [phone](AppConfig& config) {
        // Replaces the whole phone section, unlike the office settings, where a member left out
        // keeps its stored value.
        config.phone = phone;
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(plan), std::move(change));
    co_await std::move(step);
    co_return http::ok_response();
}

http::Answer get_phone_status(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    co_return http::json_response(json{{"log", phone_log(*state->phone_state)}});
}

http::Answer place_phone_call(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, CallBody body,
                              http::Request&) {
    PhoneConfig phone = co_await phone_settings(*state);
    // The agent named in the request wins over the one in the settings. With neither, the next
    // line throws, which must come before *agent is read below.
    std::optional<std::string> agent = body.agent ? body.agent : phone.agent;
    if (!agent) throw Error("no agent");
    // Has to run before place_call, because body.from is moved away there.
    check_outbound_line(phone, agent, body.from);
    auto calling = place_call(state, *node->blocking, std::move(body.to), std::move(body.purpose), *agent,
                              std::move(body.from));
    std::string call_id = co_await std::move(calling);
    co_return http::json_response(json{{"call_id", std::move(call_id)}, {"ok", true}});
}

http::Answer send_phone_text(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, SmsBody body,
                             http::Request&) {
    PhoneConfig phone = co_await phone_settings(*state);
    // A text involves no agent, so none is given where a call passes its own.
    check_outbound_line(phone, std::nullopt, body.from);
    auto sending = send_sms(state, *node->blocking, std::move(body.to), std::move(body.text), std::move(body.from));
    std::string id = co_await std::move(sending);
    co_return http::json_response(json{{"id", std::move(id)}, {"ok", true}});
}

http::Answer receive_phone_event(std::shared_ptr<NodeContext> node,
                                 std::shared_ptr<ReplayCache> seen, http::Request& request) {
    std::optional<std::string> key;
    // The first "key" counts: "key=a&key=b" gives "a". Without one, post.key keeps its default.
    for (auto& [name, value] : form_pairs(request.query))
        if (name == "key") {
            key = std::move(value);
            break;
        }
    json body = read_json_value_body(request.headers.get("content-type"), request.body);
    // The route hands over no engine state, so the one current at the time of the event is looked
    // up here.
    auto state = current_engine_state(node->handle);
    const PhoneConfig phone = co_await phone_settings(*state);
    const std::optional<std::string> public_key = phone.webhook_public_key;
    auto reading = [state]() -> std::optional<std::string> {
        // Without a readable secrets.toml no key can match: the event is refused like any other.
        try {
            return phone_events_key(load_secrets_kept(state->app_paths, state->secrets));
        } catch (const std::exception& e) {
            spdlog::warn("phone events: secrets.toml could not be read: {}", e.what());
            return std::nullopt;
        }
    };
    const std::optional<std::string> events_key = co_await run_blocking(*node->blocking, std::move(reading));

    CarrierEventPost post;
    if (key) post.key = *key;
    post.signature = request.headers.get("telnyx-signature-ed25519");
    post.timestamp = request.headers.get("telnyx-timestamp");
    // The raw bytes are checked, not the parsed body: a signature covers the exact text, and JSON
    // written out again could differ from it.
    post.body = request.body;
    const CarrierEventVerdict verdict = check_carrier_event(post, events_key, public_key, unix_seconds_now(), *seen);
    // The sender sees the same empty 401 for each refusal. Only a missing public key is also noted
    // in the phone log, which GET /api/phone/status returns.
    if (verdict == CarrierEventVerdict::no_public_key)
        phone_log_line(*state->phone_state,
                       "events from the carrier are refused until its public key is saved (Settings › Phone)");
    if (verdict != CarrierEventVerdict::good) co_return http::empty_response(401);

    parse_phone_event(node->executor, state, node->blocking, body, true, phone_turns(), node->line_timings);
    co_return http::ok_response();
}

// The routes of this area.
void add_phone_routes(NodeRoutes& routes) {
    routes.get("/api/phone/config", get_phone_config, fails_400);
    routes.post<PhoneBody>("/api/phone/config", set_phone_config, fails_400);
    routes.get("/api/phone/status", get_phone_status, fails_400);
    routes.post<CallBody>("/api/phone/call", place_phone_call, fails_400);
    routes.post<SmsBody>("/api/phone/sms", send_phone_text, fails_400);
    // The carrier may send an event again, with its first time stamp, after the node was down.
    auto seen = std::make_shared<ReplayCache>(std::nullopt);
    // Registered without a body record, because the check needs the raw body and headers. The
    // closure holds seen by shared_ptr, so an event is compared with those of earlier requests; a
    // cache made per request would remember nothing.
    routes.post("/api/phone/events",
                [node = routes.node(), seen](http::Request& request) {
                    return receive_phone_event(node, seen, request);
                },
                fails_400);
}

}  // namespace corvane

// The hook boxes: carrier events and the calls of web-hook automations that wait, for this computer,
// on the account's web host (drained through the account service's "hook_drain") or on the relay
// (GET <relay>/hook.php?op=drain&box=<box> with the team's relay mailbox id in x-cvn-team). One pass
// drains them all, one request after another, and hands every item on as a task of its own: a
// carrier event to the phone line, an automation call to its automation. The carrier events are
// started in the order they were drained and at most PhoneState::kDrainedEventsAtOnce run at once:
// the pass waits for one of them to end before it starts the next, so a full box is worked through a
// few events at a time and the pass ends once its last event has started. The automation calls are
// started alike, at most PhoneState::kDrainedAutomationCallsAtOnce at once in places of their own.
// The phone events come by one road in a pass: the account's box when the account service gives its
// address, else the relay's phone box. Nothing is acknowledged or de-duplicated here.
//
// A drained carrier event is checked when its item kept the carrier's signature headers (the item's
// "headers" object beside its "body"): one whose signature does not verify is dropped with a line in
// the activity log; one without them is handed on unverified, so its text reaches the agent's chat
// but no reply is texted back (check_drained_carrier_event).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/phone/line_timings.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/phone_turns.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// One item drained from a hook box: the text of the request posted to the box ("" for an item that
// holds none), and the carrier's signature headers the box kept beside it, in the item's "headers"
// object (their names in any letter case).
struct DrainedItem {
    std::string body;
    std::optional<std::string> signature;  // telnyx-signature-ed25519
    std::optional<std::string> timestamp;  // telnyx-timestamp
};

// The items of a drain's answer, in its order: the relay answers hook.php with a JSON array of them,
// the account service hook_drain with an object whose "events" is such an array. Any other answer
// holds none.
std::vector<DrainedItem> relay_drained_items(std::string_view answer);
std::vector<DrainedItem> account_drained_items(const nlohmann::json& answer);

// How a drained item stands as a carrier event (check_drained_carrier_event at `now`), with the
// event it carries read into `event` (its `verified` set) unless it is refused; none, and `event`
// left alone, when the item's body is no JSON.
std::optional<DrainedEventVerdict> drained_phone_event(const DrainedItem& item, const std::optional<std::string>& public_key,
                                                       int64_t now, ReplayCache& seen, PhoneEvent& event);

// One drain pass (the node's loop waits 3 s before each), the events' chats and turns and the
// automation calls run through `turns`. Never throws.
boost::asio::awaitable<void> drain_phone_hook_box(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, PhoneTurns turns,
                                                  LineTimings timings = {});

// Waits for a place among the drained automation calls (PhoneState::drained_automation_calls), then
// starts one drained automation call (its fill-in "body") as a task of its own that holds the place
// until it ends (turns.fire_webhook); a failure is logged as a warning "webhook <id> (via rendezvous)
// failed: <error>". `turns` is read before the first wait.
boost::asio::awaitable<void> run_rendezvous_webhook(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, const PhoneTurns& turns,
                                                    TriggerConfig trigger, std::map<std::string, std::string> fill_ins);

}  // namespace corvane

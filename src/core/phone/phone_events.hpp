// Carrier events posted straight to this computer (POST /api/phone/events) and the addresses they
// come to: the events key that the direct addresses carry, the check every posted event passes before
// anything happens, the reading of an event, and its hand-over to the phone line.
//
// An event is taken only when all of these hold: the request's key is the stored events key
// (compared in constant time; there is none until the phone settings first make one); the carrier's
// public key is saved; the carrier's Ed25519 signature (header telnyx-signature-ed25519, Base64)
// verifies over "<telnyx-timestamp>|<raw body>" under that key; the timestamp lies within 300 s of
// now; and the same signature was not taken within the last 300 s. The events key is random, never
// derived from the node id or the team key.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/secrets.hpp"
#include "core/phone/line_timings.hpp"
#include "core/phone/phone_turns.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
class ReplayCache;

// The secrets.toml entry holding the events key.
inline constexpr std::string_view kPhoneEventsKeySecret = "phone_events_key";

// A new events key: 40 random lower-case hex digits (160 bits).
std::string new_phone_events_key();

// The stored events key, nothing when there is none (or it is empty).
std::optional<std::string> phone_events_key(const Secrets& secrets);

// What a posted event brings for the check.
struct CarrierEventPost {
    std::optional<std::string_view> key;        // the query's "key"
    std::optional<std::string_view> signature;  // telnyx-signature-ed25519
    std::optional<std::string_view> timestamp;  // telnyx-timestamp
    std::string_view body;                      // the raw body
};

enum class CarrierEventVerdict {
    good,
    wrong_key,      // no key, another key, or no events key stored
    no_public_key,  // the right key, but the carrier's public key is not saved (or does not read)
    bad_signature,  // missing, not Base64 of 64 bytes, or not verifying
    stale,          // no timestamp, not decimal, or more than 300 s from now
    replayed,       // the signature was taken before
};

// Checks one posted event in the order of the verdicts above; only a good one is recorded in `seen`.
// `public_key` is the saved webhook_public_key (standard Base64 of 32 bytes).
CarrierEventVerdict check_carrier_event(const CarrierEventPost& post, const std::optional<std::string>& events_key,
                                        const std::optional<std::string>& public_key, int64_t now, ReplayCache& seen);

// How an event drained from a hook box stands. The box may have kept the carrier's headers beside
// the body; without them, or without a saved public key to check them with, the event is taken but
// unverified. With them the signature must verify over "<telnyx-timestamp>|<raw body>" (else the
// event is refused); a verified signature from more than 300 s ago leaves it unverified, and one
// taken before is refused. Only a verified event is recorded in `seen`.
enum class DrainedEventVerdict {
    verified,
    unverified,
    refused,
};
DrainedEventVerdict check_drained_carrier_event(const CarrierEventPost& post, const std::optional<std::string>& public_key,
                                                int64_t now, ReplayCache& seen);

// Whether the text reads as a carrier public key: standard Base64 of exactly 32 bytes.
bool is_carrier_public_key(std::string_view text);

struct PhoneEvent;  // core/phone/phone_event.hpp

// The phone line's reaction to one carrier event (an inbound call answered with transcription, a
// placed call's opening turn, a caller's words gathered into turns that are spoken back, a call's
// end noted in its chat, a text answered in the day's thread with its sender), its chats and turns
// run through `turns`. Any other type does nothing. A text whose event is not `verified` (the carrier's signature was not checked) still
// reaches the agent's chat, but its reply is never texted back: the activity log says so instead.
// A chat that such an event made or fed is marked (mark_phone_number_unproven): a text to its
// number then waits for the owner like any other tool call of the chat.
// Throws Error with the text for the activity log; what was done before stays.
boost::asio::awaitable<void> handle_phone_event(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking, std::string event_type,
                                                nlohmann::json payload, std::string call_control_id, bool verified,
                                                PhoneTurns turns, LineTimings timings = {});

// The task of one event: handle_phone_event, its failure written to the activity log as
// "<event type>: <error text>". Never retried, never throws.
boost::asio::awaitable<void> phone_event_task(std::shared_ptr<EngineState> engine,
                                              std::shared_ptr<BlockingPool> blocking, PhoneEvent event,
                                              PhoneTurns turns, LineTimings timings = {});

// Reads a carrier body (read_phone_event) and starts its phone_event_task on `executor` without
// waiting for it; `verified` tells whether the carrier's signature on it was checked.
void parse_phone_event(const boost::asio::any_io_executor& executor, std::shared_ptr<EngineState> engine,
                       std::shared_ptr<BlockingPool> blocking, const nlohmann::json& body, bool verified,
                       PhoneTurns turns, LineTimings timings = {});

// The reply without any "[hang up]" (any letter case), trimmed: what is spoken of it.
std::string phone_spoken_reply(std::string_view reply);

// The relay's push address of a hook box: "<base>/hook.php?box=<box>&key=<signature>", the base
// without its trailing "/" and the signature the lower-case hex HMAC-SHA256 of the box under `key`.
std::string phone_events_signature(std::string_view base, std::string_view key, std::string_view box);

// This computer's phone box on the relay: "phone-" and the first 8 characters of the node id.
std::string phone_box_name(std::string_view node_id);

}  // namespace corvane

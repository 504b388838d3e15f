// What the whole phone line shares: its run-time state per engine state (the activity log shown
// under Settings › Phone, one lock per call so that a call's turns never overlap, the transcript
// buffers), the resolution of the carrier key and the coding of the carrier's client_state.
//
// Each member of PhoneState has its own mutex, held only to append, insert or copy, never across a
// wait; the lock that call_lock gives is the one held across a whole turn.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/async_shared.hpp"
#include "core/common/signed_request.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

// The phone line's state of one engine state; made empty with it, never stored.
struct PhoneState {
    std::mutex log_mutex;
    std::deque<std::string> log;  // "%H:%M:%S <text>", oldest first, at most kPhoneLogLines

    std::mutex call_locks_mutex;
    std::map<std::string, std::shared_ptr<AsyncRwLock>> call_locks;  // by call control id

    // Held while a text's day thread is found or made, so that texts arriving at once share one.
    std::shared_ptr<AsyncRwLock> text_threads = std::make_shared<AsyncRwLock>();

    // The final words of a call not yet taken for a turn: joined by single spaces, and the number of
    // the latest piece (a newer piece takes the words over from the task of an older one).
    struct TranscriptBuffer {
        std::string text;
        uint64_t stamp = 0;
    };
    std::mutex transcripts_mutex;
    std::map<std::string, TranscriptBuffer> transcripts;  // by call control id
    uint64_t transcript_pieces = 0;                       // under transcripts_mutex

    // The events drained from hook boxes that are handled at once, each holding a place until it
    // ends; the drain waits for a place before it hands on its next event, so what else a box holds
    // stays on the relay or at the account's web host until then.
    static constexpr size_t kDrainedEventsAtOnce = 4;
    std::shared_ptr<AsyncSlots> drained_events = std::make_shared<AsyncSlots>(kDrainedEventsAtOnce);
    // The same for the automation calls drained from hook boxes, in places of their own: a burst of
    // calls pushed to an automation's box never keeps an incoming phone call waiting, nor the other way.
    static constexpr size_t kDrainedAutomationCallsAtOnce = 4;
    std::shared_ptr<AsyncSlots> drained_automation_calls = std::make_shared<AsyncSlots>(kDrainedAutomationCallsAtOnce);

    // The carrier signatures of the events taken from hook boxes (thread-safe of its own).
    static constexpr size_t kDrainedSignatures = 10'000;
    ReplayCache drained_signatures{std::nullopt, kDrainedSignatures};  // a box holds events from before a start
};

inline constexpr size_t kPhoneLogLines = 200;

// The carrier API key: `api_secret` itself, or the secret it names as "secret:<name>". Throws
// "phone: no carrier API key stored" or "phone: secret <name> is missing".
std::string phone_api_key(const PhoneConfig& phone, const Secrets& secrets);

// What every outgoing call or text must pass before the carrier is asked, in this order: the line is
// switched on; when `agent` is given (the agent placing a call or sending a text), it is on
// `outbound_agents` unless that list is empty; when `from` is given, it is one of `numbers` (the
// empty text is none of them). Throws Error with the text the person or the agent reads.
void check_outbound_line(const PhoneConfig& phone, const std::optional<std::string>& agent,
                         const std::optional<std::string>& from);

// Logs "phone: <text>" and adds "<local %H:%M:%S> <text>" to the activity log, keeping the newest 200.
void phone_log_line(PhoneState& phone, const std::string& text);

// A copy of the activity log, oldest first.
std::vector<std::string> phone_log(PhoneState& phone);

// The lock of one call, made on first use.
std::shared_ptr<AsyncRwLock> call_lock(PhoneState& phone, const std::string& key);

// The compact JSON text of the value in standard Base64, as the carrier's client_state.
std::string encode_client_state(const nlohmann::json& value);

// A carrier event's client_state read back: standard Base64 (canonical "=" padding) of a compact JSON
// text. Nothing when there is no text, or it does not decode or parse.
std::optional<nlohmann::json> decode_client_state(const std::optional<std::string>& text);

// The client state of a carrier event: `state_text` when it is present and parses as JSON; else the
// payload's "client_state" member when that is a string, decoded; else nothing.
std::optional<nlohmann::json> phone_client_state(const std::optional<std::string>& state_text,
                                                 const nlohmann::json& payload);

// The known client state, else the decoded "client_state" member of a carrier event.
std::optional<nlohmann::json> event_client_state(const std::optional<nlohmann::json>& known, const nlohmann::json& event);

}  // namespace corvane

// One carrier event as the phone line takes it, and its reading from a carrier body.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// One carrier event as the phone line takes it: "data" is the body's member, or the whole body when
// it has none; the type its "event_type" text, the payload its "payload" (null when missing), the
// call control id the payload's "call_control_id" text ("" when missing). `verified` says whether
// the carrier's signature on it was checked; read_phone_event leaves it false.
struct PhoneEvent {
    std::string event_type;
    nlohmann::json payload;
    std::string call_control_id;
    bool verified = false;
};
PhoneEvent read_phone_event(const nlohmann::json& body);

}  // namespace corvane

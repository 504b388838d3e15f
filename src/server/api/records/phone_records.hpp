// The request bodies of the phone routes (POST /api/phone/config, /api/phone/call and
// /api/phone/sms). Each reads with read_json_body<R>() (record/json_body.hpp) as a JSON object or in
// the array form, members in the declared order below; a body that does not read is refused before
// the handler runs. No record checks a number or a slug: the handlers judge them.
#pragma once
#include <optional>
#include <string>

#include "core/config/records.hpp"

namespace corvane {

// POST /api/phone/config: the whole phone-line settings and the carrier key typed in beside them.
struct PhoneBody {
    PhoneConfig config;                  // required
    std::optional<std::string> api_key;  // optional: none or blank keeps the stored key
    bool operator==(const PhoneBody&) const = default;
};

// POST /api/phone/call
struct CallBody {
    std::string to;                    // required
    std::string purpose;               // required
    std::optional<std::string> agent;  // optional: none takes the line's own agent
    std::optional<std::string> from;   // optional: none takes the line's first number
    bool operator==(const CallBody&) const = default;
};

// POST /api/phone/sms
struct SmsBody {
    std::string to;                   // required
    std::string text;                 // required
    std::optional<std::string> from;  // optional: none takes the line's first number
    bool operator==(const SmsBody&) const = default;
};

}  // namespace corvane

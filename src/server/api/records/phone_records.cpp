// Field tables of the phone request bodies.
#include "server/api/records/phone_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/json_body.hpp"

namespace corvane::rec {

// Maps the JSON names of the phone bodies to struct members and instantiates a reader for each.
// Members held in a std::optional keep "not sent" apart from "sent empty": an SmsBody without
// `from` holds none, not an empty text.
CVN_RECORD(PhoneBody, required("config", &PhoneBody::config), optional("api_key", &PhoneBody::api_key))
CVN_RECORD(CallBody, required("to", &CallBody::to), required("purpose", &CallBody::purpose),
           optional("agent", &CallBody::agent), optional("from", &CallBody::from))
CVN_RECORD(SmsBody, required("to", &SmsBody::to), required("text", &SmsBody::text), optional("from", &SmsBody::from))

}  // namespace corvane::rec

namespace corvane {

#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(PhoneBody)
CVN_BODY(CallBody)
CVN_BODY(SmsBody)
#undef CVN_BODY

}  // namespace corvane

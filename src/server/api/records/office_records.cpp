// Field tables of the VR office request bodies.
#include "server/api/records/office_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/json_body.hpp"

namespace corvane::rec {

// Ties the JSON names of the office bodies to struct members and instantiates a reader for the two
// types that arrive as whole bodies.
CVN_RECORD(OfficeConfigChange, field("address", &OfficeConfigChange::address),
           field("enabled", &OfficeConfigChange::enabled))
CVN_RECORD(OfficeBody, required("config", &OfficeBody::config), field("key", &OfficeBody::key),
           field("clear_key", &OfficeBody::clear_key))
CVN_RECORD(NotifyBody, field("leave", &NotifyBody::leave))

}  // namespace corvane::rec

namespace corvane {

#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
// OfficeConfigChange has a table but no line here, because it is read as the `config` member of
// OfficeBody.
CVN_BODY(OfficeBody)
CVN_BODY(NotifyBody)
#undef CVN_BODY

}  // namespace corvane

// Field tables of the sync settings and pairing request bodies.
#include "server/api/records/sync_records.hpp"

#include "core/record/record_codec.hpp"

namespace corvane::rec {

CVN_RECORD(SyncConfigBody, optional("enabled", &SyncConfigBody::enabled),
           optional("relay_url", &SyncConfigBody::relay_url), optional("interval_secs", &SyncConfigBody::interval_secs),
           optional("node_name", &SyncConfigBody::node_name))
CVN_RECORD(PeerBody, optional("name", &PeerBody::name), optional("addresses", &PeerBody::addresses))
CVN_RECORD(JoinBody, required("code", &JoinBody::code))

}  // namespace corvane::rec

namespace corvane {

#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(SyncConfigBody)
CVN_BODY(PeerBody)
CVN_BODY(JoinBody)
#undef CVN_BODY

}  // namespace corvane

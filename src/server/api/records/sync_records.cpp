// Field tables of the sync settings and pairing request bodies and of the status answer.
#include "server/api/records/sync_records.hpp"

#include "core/common/text.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Every member of SyncConfigBody is optional, so {"enabled": true} reads alone and leaves the
// other three none, whereas a JoinBody without `code` does not read. In the answer tables further
// down, a new member goes to its alphabetical place, as relay_error stands before relay_secret.
CVN_RECORD(SyncConfigBody, optional("enabled", &SyncConfigBody::enabled),
           optional("relay_url", &SyncConfigBody::relay_url), optional("interval_secs", &SyncConfigBody::interval_secs),
           optional("node_name", &SyncConfigBody::node_name))
CVN_RECORD(PeerBody, optional("name", &PeerBody::name), optional("addresses", &PeerBody::addresses))
CVN_RECORD(JoinBody, required("code", &JoinBody::code))

CVN_RECORD(SyncCountsEntry, required("files", &SyncCountsEntry::files),
           required("messages", &SyncCountsEntry::messages), required("sessions", &SyncCountsEntry::sessions))
CVN_RECORD(PeerStatusEntry, optional("last_attempt", &PeerStatusEntry::last_attempt),
           optional("last_error", &PeerStatusEntry::last_error), optional("last_ok", &PeerStatusEntry::last_ok),
           optional("name", &PeerStatusEntry::name), required("pulled", &PeerStatusEntry::pulled),
           required("pushed", &PeerStatusEntry::pushed), optional("route", &PeerStatusEntry::route),
           required("waiting_large", &PeerStatusEntry::waiting_large))
CVN_RECORD(SyncDeviceEntry, required("id", &SyncDeviceEntry::id), required("name", &SyncDeviceEntry::name),
           required("status", &SyncDeviceEntry::status))
CVN_RECORD(SyncPeerEntry, required("addresses", &SyncPeerEntry::addresses),
           required("discovered", &SyncPeerEntry::discovered), required("id", &SyncPeerEntry::id),
           required("name", &SyncPeerEntry::name), required("reported", &SyncPeerEntry::reported),
           required("status", &SyncPeerEntry::status))
CVN_RECORD(SyncNodeEntry, required("id", &SyncNodeEntry::id), required("name", &SyncNodeEntry::name))
CVN_RECORD(SyncStatusAnswer, required("devices", &SyncStatusAnswer::devices),
           required("enabled", &SyncStatusAnswer::enabled), required("interval_secs", &SyncStatusAnswer::interval_secs),
           required("node", &SyncStatusAnswer::node), required("paired", &SyncStatusAnswer::paired),
           required("peers", &SyncStatusAnswer::peers), optional("relay_error", &SyncStatusAnswer::relay_error),
           optional("relay_secret", &SyncStatusAnswer::relay_secret),
           optional("relay_url", &SyncStatusAnswer::relay_url),
           required("self_addresses", &SyncStatusAnswer::self_addresses))

}  // namespace corvane::rec

namespace corvane {

// Only the request bodies need a reader. The answer records are written and not read here, so they
// have no line in this list.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(SyncConfigBody)
CVN_BODY(PeerBody)
CVN_BODY(JoinBody)
#undef CVN_BODY

namespace {

// Serves all four overloads below; T may be one record or a vector of records, as long as
// write_value_json can write it.
template <class T>
std::string valid_json_text(const T& value) {
    std::string out;
    rec::write_value_json(out, value);
    // Names and error texts can carry bytes that are not UTF-8, which JSON text sent to a client
    // must not contain. The finished text is checked once as a whole, and text that passes is
    // returned unchanged.
    return utf8_valid(out) ? out : utf8_lossy(out);
}

}  // namespace

// These plain overloads keep the field tables and the codec inside this file, so a caller needs
// just the header.
std::string sync_json_text(const PeerStatusEntry& status) { return valid_json_text(status); }
std::string sync_json_text(const std::vector<SyncDeviceEntry>& devices) { return valid_json_text(devices); }
std::string sync_json_text(const SyncPeerEntry& peer) { return valid_json_text(peer); }
std::string sync_json_text(const SyncStatusAnswer& answer) { return valid_json_text(answer); }

}  // namespace corvane

/*
 * Turns the sync records into JSON text for other computers and reads such text back. The
 * CVN_RECORD tables tie JSON keys to struct members, and two private templates use them: wire_text
 * writes a record, read_wire parses one and turns a JsonFault into an Error. The public functions
 * are mostly one-line pairs that fix the record type for these templates. The two functions at the
 * end build nlohmann values by hand instead, and no state is kept between calls.
 */
#include "core/sync/sync_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/records.hpp"
#include "core/record/record_codec.hpp"
#include "core/store/store_records_codec.hpp"

namespace corvane::rec {

// The quoted names are the JSON keys that peers exchange, so a member can be renamed freely, while
// a changed key no longer matches what a computer with the old table writes or expects.
CVN_RECORD(Hello, required("id", &Hello::id), required("name", &Hello::name),
           required("addresses", &Hello::addresses), field("ts", &Hello::ts))
CVN_RECORD(FileEntry, required("path", &FileEntry::path), required("mtime_ms", &FileEntry::mtime_ms),
           required("size", &FileEntry::size), required("hash", &FileEntry::hash))
CVN_RECORD(Manifest, required("node", &Manifest::node), required("files", &Manifest::files),
           required("sessions", &Manifest::sessions), required("tombstones", &Manifest::tombstones))
CVN_RECORD(FileData, required("path", &FileData::path), required("mtime_ms", &FileData::mtime_ms),
           required("content_b64", &FileData::content_b64))
CVN_RECORD(PairCode, required("v", &PairCode::v), required("key", &PairCode::key), required("node", &PairCode::node),
           optional("relay", &PairCode::relay))
CVN_RECORD(PullRequest, required("from", &PullRequest::from), required("files", &PullRequest::files),
           required("sessions", &PullRequest::sessions), required("messages_for", &PullRequest::messages_for))
CVN_RECORD(Bundle, field("from", &Bundle::from), field("files", &Bundle::files), field("sessions", &Bundle::sessions),
           field("messages", &Bundle::messages), field("tombstones", &Bundle::tombstones))
CVN_RECORD(ApplyReport, required("files", &ApplyReport::files), required("sessions", &ApplyReport::sessions),
           required("messages", &ApplyReport::messages))

}  // namespace corvane::rec

namespace corvane {

namespace {

// T is deduced from the argument here, but read_wire has it only in its return type, so callers
// there must name it.
template <class T>
std::string wire_text(const T& value) {
    std::string out;
    rec::write_value_json(out, value);
    return out;
}

// Peers see the reason and the place, never a member path.
template <class T>
T read_wire(std::string_view text) {
    try {
        return rec::read_json_text<T>(text);
    } catch (const rec::JsonFault& fault) {
        throw Error(fmt::format("{} at line {} column {}", fault.message(), fault.line(), fault.column()));
    }
}

}  // namespace

std::string hello_to_json(const Hello& hello) { return wire_text(hello); }
Hello hello_from_json(std::string_view text) { return read_wire<Hello>(text); }
std::string file_entry_to_json(const FileEntry& entry) { return wire_text(entry); }
FileEntry file_entry_from_json(std::string_view text) { return read_wire<FileEntry>(text); }
std::string session_digest_to_json(const SessionDigest& digest) { return wire_text(digest); }
SessionDigest session_digest_from_json(std::string_view text) { return read_wire<SessionDigest>(text); }
std::string manifest_to_json(const Manifest& manifest) { return wire_text(manifest); }
Manifest manifest_from_json(std::string_view text) { return read_wire<Manifest>(text); }
std::string file_data_to_json(const FileData& data) { return wire_text(data); }
FileData file_data_from_json(std::string_view text) { return read_wire<FileData>(text); }
std::string pair_code_to_json(const PairCode& code) { return wire_text(code); }
PairCode pair_code_from_json(std::string_view text) { return read_wire<PairCode>(text); }
// The JSON is wrapped in URL-style base64, so this text must be decoded before pair_code_from_json
// can read it. Base64 hides nothing: the text discloses the key it carries.
std::string pairing_code_text(const PairCode& code) { return base64_encode(pair_code_to_json(code), Base64::url); }
std::string pull_request_to_json(const PullRequest& request) { return wire_text(request); }
PullRequest pull_request_from_json(std::string_view text) { return read_wire<PullRequest>(text); }
std::string bundle_to_json(const Bundle& bundle) { return wire_text(bundle); }
Bundle bundle_from_json(std::string_view text) { return read_wire<Bundle>(text); }
std::string apply_report_to_json(const ApplyReport& report) { return wire_text(report); }
ApplyReport apply_report_from_json(std::string_view text) { return read_wire<ApplyReport>(text); }

// Lists its keys separately from the ApplyReport table above, so a new member has to be added in
// both places.
nlohmann::json apply_report_to_value(const ApplyReport& report) {
    return nlohmann::json{{"files", report.files}, {"sessions", report.sessions}, {"messages", report.messages}};
}

// nlohmann::json sorts object keys, so the order written here does not affect the dumped text.
nlohmann::json peer_to_json_value(const PeerConfig& peer) {
    return nlohmann::json{{"addresses", peer.addresses}, {"id", peer.id}, {"name", peer.name}};
}

}  // namespace corvane

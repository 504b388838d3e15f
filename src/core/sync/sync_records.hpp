// The records computers of one account exchange to sync: who they are (`Hello`), what they hold
// (`Manifest`), what one asks of another (`PullRequest`), the content itself (`Bundle`), how much was
// taken in (`ApplyReport`), and the invitation that pairs two computers (`PairCode`). Chats and
// messages travel as the chat store's own rows (`SessionRow`, `MessageRow`, `SessionDigest`), a
// deleted chat as its `Tombstone` written as a JSON array of two strings [id, time].
//
// Writers give compact JSON: no white space, members in declared order, every member present (an
// absent optional value as null, an empty list as []). They cannot fail.
//
// Readers take one JSON text: members by exact name in any order, unknown members skipped whatever
// their value, a member given twice refused, a missing required member refused, types strict (null is
// no text and no list). A record may also come as a JSON array of its values in declared order.
// A refusal throws Error whose text is the reason followed by " at line L column C"; no partly read
// record is ever handed out. Time texts are carried as they are, never parsed. Pure: any thread may
// call any of these at the same time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/store/store_records.hpp"

namespace corvane {

struct PeerConfig;

// Who a computer is and where its node API listens ("192.168.1.5:7788", "[fe80::1]:7788").
struct Hello {
    std::string id;
    std::string name;
    std::vector<std::string> addresses;
    std::string ts;  // time text of the moment it was made; "" when a sender left it out

    bool operator==(const Hello&) const = default;
};

// One synced file: `path` relative to the account folder with "/" between components; `hash` is 64
// characters (the content's SHA-256 in lower-case hex).
struct FileEntry {
    std::string path;
    int64_t mtime_ms = 0;
    uint64_t size = 0;
    std::string hash;

    bool operator==(const FileEntry&) const = default;
};

// Everything a computer holds that sync carries.
struct Manifest {
    Hello node;
    std::vector<FileEntry> files;
    std::vector<SessionDigest> sessions;
    std::vector<Tombstone> tombstones;

    bool operator==(const Manifest&) const = default;
};

// One whole file; `content_b64` in standard base64 with "=" padding.
struct FileData {
    std::string path;
    int64_t mtime_ms = 0;
    std::string content_b64;

    bool operator==(const FileData&) const = default;
};

// The invitation a person copies from one computer to another. `key` is the team key as hex; the
// reader takes any text there, and `v` any value 0..255: whoever joins decides what it accepts.
struct PairCode {
    uint8_t v = 1;
    std::string key;
    Hello node;
    std::optional<std::string> relay;

    bool operator==(const PairCode&) const = default;
};

// What a computer asks a peer to send.
struct PullRequest {
    Hello from;
    std::vector<std::string> files;
    std::vector<std::string> sessions;
    std::vector<std::string> messages_for;

    bool operator==(const PullRequest&) const = default;
};

// The content of sync. Every member may be missing when read (`from` null, the lists empty); only
// `from` accepts null.
struct Bundle {
    std::optional<Hello> from;
    std::vector<FileData> files;
    std::vector<SessionRow> sessions;
    std::vector<MessageRow> messages;
    std::vector<Tombstone> tombstones;

    bool operator==(const Bundle&) const = default;
};

// How much the receiver of a bundle took in.
struct ApplyReport {
    uint64_t files = 0;
    uint64_t sessions = 0;
    uint64_t messages = 0;

    bool operator==(const ApplyReport&) const = default;
};

std::string hello_to_json(const Hello& hello);
Hello hello_from_json(std::string_view text);
std::string file_entry_to_json(const FileEntry& entry);
FileEntry file_entry_from_json(std::string_view text);
std::string session_digest_to_json(const SessionDigest& digest);
SessionDigest session_digest_from_json(std::string_view text);
std::string manifest_to_json(const Manifest& manifest);
Manifest manifest_from_json(std::string_view text);
std::string file_data_to_json(const FileData& data);
FileData file_data_from_json(std::string_view text);
std::string pair_code_to_json(const PairCode& code);
PairCode pair_code_from_json(std::string_view text);
// The pairing code a person copies: the record's JSON text in URL-safe base64 without padding.
std::string pairing_code_text(const PairCode& code);
std::string pull_request_to_json(const PullRequest& request);
PullRequest pull_request_from_json(std::string_view text);
std::string bundle_to_json(const Bundle& bundle);
Bundle bundle_from_json(std::string_view text);
std::string apply_report_to_json(const ApplyReport& report);
ApplyReport apply_report_from_json(std::string_view text);

// {"files":..,"messages":..,"sessions":..} as a keyed value (members sorted by name).
nlohmann::json apply_report_to_value(const ApplyReport& report);
// {"addresses":[..],"id":..,"name":..}: a peer as the join answer shows it.
nlohmann::json peer_to_json_value(const PeerConfig& peer);

}  // namespace corvane

// The account's shared model services (services.json in the account folder): the cloud providers set
// up on one computer, offered to the account's other computers. One entry per provider id with the
// provider record, its key sealed with the account seal, and when it last changed or was removed.
// Peer sync carries the file; a received copy is merged entry by entry, the newer change winning.
//
// Each entry is read on its own. One that does not read here (a `kind` or `locality` only a newer
// copy of the program knows, say) is passed over with a warning but stays in the file as it came,
// ranked by its `changed` when that much of it reads (below every other entry when not): every save
// made here from a reading of the file (a change, a removal, a merge) writes it back, so that the
// computers that can read it still get it, and a newer one received replaces it as any entry is.
//
// Every reading, change and save of the file in this process takes one turn at a time (one
// process-wide lock, held only inside these calls): a change reads the file after the change before
// it was saved, so a removal, a received copy's merge and a publication never write back entries
// another has changed meanwhile. Each save goes through a temporary file of its own and a rename.
// All functions are plain blocking file work; none may be called from a `change` given to
// change_services.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

namespace fs = std::filesystem;

// One shared service.
struct ServiceEntry {
    int64_t changed = 0;   // when the entry last changed, ms since 1970-01-01 00:00 UTC
    bool removed = false;  // taken away; kept so that the removal reaches the other computers
    std::optional<ProviderConfig> config;
    std::optional<std::string> key_sealed;
    bool operator==(const ServiceEntry&) const = default;
};

// Provider id to entry, in ascending byte order of the ids.
using ServiceMap = std::map<std::string, ServiceEntry>;

// The entries of services.json of the account folder that read; empty when it is missing or is not
// such a file at all (not JSON, no object of entries). Such a file is renamed to
// services.json.unreadable (replacing an older one), so that a save after this load cannot write
// over what it held. Throws Error "<path>: <reason>" when the file is there but cannot be opened or
// read (the file is left as it is).
ServiceMap load_services(const fs::path& account_dir);

// Writes services.json with these entries alone through "services.json.<random>.cvn-tmp" and a
// rename. Throws Error; on failure the old file stays as it was.
void save_services(const ServiceMap& services, const fs::path& account_dir);

// Loads services.json as load_services does, lets `change` alter the entries and, when it answers
// true, saves them as save_services does with the entries that did not read kept, all in one turn.
// An entry `change` puts under the id of one that did not read is not saved: this copy cannot tell
// what it would write over. Answers what `change` answered. Throws what load_services, `change` or
// the save throws; nothing is saved then.
bool change_services(const fs::path& account_dir, const std::function<bool(ServiceMap&)>& change);

// Marks the provider's entry removed (no settings, no key, `changed` now), saves, and raises the
// change stamp; an entry that does not read here is replaced by the removal too. Nothing happens
// when the id has no entry or is already removed. Throws Error when services.json cannot be read or
// the save fails (the stamp is then not raised).
void remove_shared_service(const fs::path& account_dir, std::string_view provider_id);

// Merges a received services.json text into the local one and gives the merged text: for every
// received id the entry with the greater `changed` wins, the local one on a tie, entries that do not
// read here included. A text that is not such a file at all counts as empty; when the merged text
// cannot be made, the local text comes back.
std::string merge_services(std::string_view local_text, std::string_view received_text);

// Merges a received services.json text into the account folder's file as merge_services does, in
// one turn, and saves the result when it differs from the entries here (the file's permission bits
// kept). A file here whose content does not read is first set aside as load_services does, and the
// merge is written in its place. A link or anything but a regular file at services.json is passed
// over. Answers whether the file was saved. Throws Error with the file system's text when the file
// here cannot be opened or read (it is then left as it is), or the save's error.
bool merge_received_services(const fs::path& account_dir, std::string_view received_text);

// Whether the two records write the same compact JSON (every member counts, list order included).
bool same_provider_config(const ProviderConfig& a, const ProviderConfig& b);

// Whether a provider may be offered to the account's other computers: a cloud provider that is not
// an Ollama server, under an id other than "local", "starter" and "pc-...", whose address names a
// host that is neither empty, this computer, nor on a private or local network.
bool is_shareable_service(std::string_view provider_id, const ProviderConfig& provider);

// The file's JSON forms. Reading gives the entries that read, passing over (with a warning) each one
// that does not (a member given twice, a missing or non-integer `changed`, a wrong type, a `kind`
// this copy does not know), and throws Error when the text is not such a file at all; writing puts
// the ids in byte order and the members in the order changed, removed, config, key_sealed.
ServiceMap services_from_json_text(std::string_view text);
// Pretty-printed with two-space indentation, as the file holds it. Throws Error when a text is not
// valid UTF-8.
std::string services_to_text(const ServiceMap& services);

}  // namespace corvane

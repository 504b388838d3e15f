// Every record another computer sends in sync, read from outside bytes. The first byte picks the
// record; the rest is its JSON text. The last choice reads a bundle and writes its files into an
// account folder as a peer's push is taken in; that folder holds the synced roots "agents" (with a
// link "agents/a/out" to a folder beside the account folder) and "skills" (itself such a link).
//
// Properties: a reader either refuses with an Error or gives a record whose written text reads back
// as the same record and writes again as the same text; written text holds no white space outside
// its strings (no raw control character, space or line break can appear). Writing a bundle's files
// fails with an Error or not at all, writes nothing outside the account folder (neither beside it
// nor through a link) nor outside its synced roots, and a file it says it wrote (sent once, in a
// bundle without tombstones) holds the sent bytes.
#include <algorithm>
#include <map>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/synced_roots.hpp"
#include "core/sync/bundle_files.hpp"
#include "core/sync/sync_records.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

bool has_white_space_outside_strings(std::string_view text) {
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            else if (static_cast<unsigned char>(c) < 0x20) return true;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return true;
        }
    }
    return false;
}

template <class R>
void record(std::string_view text, R (*read)(std::string_view), std::string (*write)(const R&)) {
    R first;
    try {
        first = read(text);
    } catch (const Error&) {
        return;
    }
    const std::string again = write(first);
    if (has_white_space_outside_strings(again)) broken("a written record holds white space", again);
    R second;
    try {
        second = read(again);
    } catch (const Error& e) {
        broken("a record does not read back from its own text", again + "\n" + e.what());
    }
    if (!(second == first)) broken("a record reads back changed", again);
    if (write(second) != again) broken("a record's text is not stable", again);
}

// Entries of a folder, none followed.
size_t entries(const fs::path& folder) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

void bundle_files(std::string_view text) {
    Bundle bundle;
    try {
        bundle = bundle_from_json(text);
    } catch (const Error&) {
        return;
    }
    const fs::path root = scratch_path();
    const fs::path account = root / "account";
    const fs::path outside = root / "outside";
    fs::remove_all(account);
    fs::create_directories(account / "agents" / "a");
    fs::create_directories(outside);
    fs::create_directory_symlink("../../../outside", account / "agents" / "a" / "out");
    fs::create_directory_symlink("../outside", account / "skills");

    FilesApplied applied;
    try {
        applied = apply_bundle_files(account, bundle.files);
    } catch (const Error&) {
    } catch (const std::exception& e) {
        broken("writing a bundle's files failed with something other than Error", e.what());
    }
    if (entries(outside) != 0) broken("a file was written through a link out of the account folder", text);
    if (entries(root) != entries(account) + 2) broken("a file was written beside the account folder", text);
    for (auto it = fs::recursive_directory_iterator(account); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(account).generic_string();
        if (!is_synced_path(relative)) broken("a file was written outside the synced roots", relative);
    }

    std::map<std::string, size_t> sent;
    bool tombstones = false;
    for (const FileData& f : bundle.files) {
        ++sent[f.path];
        tombstones = tombstones || f.path.starts_with("tombstones/");
    }
    if (tombstones) return;
    for (const FileData& f : bundle.files) {
        if (sent[f.path] != 1 || std::find(applied.notes.begin(), applied.notes.end(), f.path) == applied.notes.end())
            continue;
        const std::optional<std::string> bytes = base64_decode(f.content_b64);
        const fs::path placed = account / f.path;
        if (!bytes || fs::is_symlink(placed) || !fs::is_regular_file(placed) || read_file(placed) != *bytes)
            broken("a file said to be written does not hold the sent bytes", f.path);
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 10) {
        case 0: record<Hello>(rest, hello_from_json, hello_to_json); break;
        case 1: record<FileEntry>(rest, file_entry_from_json, file_entry_to_json); break;
        case 2: record<SessionDigest>(rest, session_digest_from_json, session_digest_to_json); break;
        case 3: record<Manifest>(rest, manifest_from_json, manifest_to_json); break;
        case 4: record<FileData>(rest, file_data_from_json, file_data_to_json); break;
        case 5: record<PairCode>(rest, pair_code_from_json, pair_code_to_json); break;
        case 6: record<PullRequest>(rest, pull_request_from_json, pull_request_to_json); break;
        case 7: record<ApplyReport>(rest, apply_report_from_json, apply_report_to_json); break;
        case 8: record<Bundle>(rest, bundle_from_json, bundle_to_json); break;
        default: bundle_files(rest); break;
    }
}

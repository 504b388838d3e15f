// Every record another computer sends in sync, read from outside bytes. The first byte picks the
// record; the rest is its JSON text.
//
// Properties: a reader either refuses with an Error or gives a record whose written text reads back
// as the same record and writes again as the same text; written text holds no white space outside
// its strings (no raw control character, space or line break can appear).
#include "core/common/error.hpp"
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

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 9) {
        case 0: record<Hello>(rest, hello_from_json, hello_to_json); break;
        case 1: record<FileEntry>(rest, file_entry_from_json, file_entry_to_json); break;
        case 2: record<SessionDigest>(rest, session_digest_from_json, session_digest_to_json); break;
        case 3: record<Manifest>(rest, manifest_from_json, manifest_to_json); break;
        case 4: record<FileData>(rest, file_data_from_json, file_data_to_json); break;
        case 5: record<PairCode>(rest, pair_code_from_json, pair_code_to_json); break;
        case 6: record<PullRequest>(rest, pull_request_from_json, pull_request_to_json); break;
        case 7: record<ApplyReport>(rest, apply_report_from_json, apply_report_to_json); break;
        default: record<Bundle>(rest, bundle_from_json, bundle_to_json); break;
    }
}

// The account's default model choices (defaults.json in the account folder): one ordered list for
// every computer of the account, and lists of their own for single computers by node id.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

struct Defaults {
    std::vector<std::string> all;                              // first choice first; "" is a free slot
    std::map<std::string, std::vector<std::string>> devices;  // node id to that computer's own list
};

// defaults.json of the account folder; nothing when it is missing. Throws Error when it is there but
// cannot be read or is no such list (the file system's text, or what does not read).
std::optional<Defaults> read_defaults(const fs::path& account_dir);

// read_defaults, with nothing (logged) also when it is unreadable or malformed; the file stays.
std::optional<Defaults> load_defaults(const fs::path& account_dir);

// The stored choices that a change starts from; none chosen when defaults.json is missing. One that
// is there but does not read is first renamed to defaults.json.unreadable, so that the change
// replaces it without losing its bytes. Throws Error when it cannot be set aside.
Defaults defaults_for_change(const fs::path& account_dir);

// The model references that apply to one computer: its own cleaned list when that is not empty,
// else the cleaned `all`; free slots left out.
std::vector<std::string> default_choices_for_device(const Defaults& defaults, std::string_view node_id);

// Writes the cleaned choices to defaults.json through a temporary file and a rename. Throws Error.
void save_defaults(const Defaults& defaults, const fs::path& account_dir);

// Reads the stored choices as defaults_for_change does, lets `change` alter them and saves them, one
// change at a time in this process, so that changes made at once all stay. Returns the choices as
// saved. Throws Error (also what `change` throws; nothing is saved then).
Defaults change_defaults(const fs::path& account_dir, const std::function<void(Defaults&)>& change);

// Saves `seed` as defaults.json only when no such file is there (one that does not read counts as
// there), in turn with change_defaults. Returns whether it was saved. Throws Error.
bool seed_defaults_if_missing(const Defaults& seed, const fs::path& account_dir);

// The first three slots, trimmed, without free slots at the end.
std::vector<std::string> normalize_slots(const std::vector<std::string>& slots);

}  // namespace corvane

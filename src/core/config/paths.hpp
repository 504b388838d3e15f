// The data folder and the account folders: finding or making them (moving older layouts into place
// on a first start), the current account, the list of known accounts, this computer's node id, and
// small path helpers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

class KeptFiles;  // core/team/kept_files.hpp

// The folders of the running account. After resolve_data_folder or open_account_folder both exist,
// and so does `agents` inside the account folder.
struct AppPaths {
    fs::path account_dir;  // data_dir/accounts/<folder>, or data_dir itself while an old layout is in use
    fs::path data_dir;
    // The team files kept in memory for this account's engine state (core/team/kept_files.hpp);
    // none for paths made outside an engine, which then read the disk every time.
    std::shared_ptr<KeptFiles> kept_files{};
};

// One account known on this computer (accounts/index.json).
struct AccountEntry {
    std::string id;
    std::string email;
    std::string name;
    std::string folder;
    std::string last_used;  // RFC 3339, UTC, "+00:00"
};

// What the folder rules take from outside the program. from_process() reads the real environment;
// tests fill one in with folders and a probe port of their own.
struct PathsEnv {
    std::optional<std::string> mg_data_dir;     // MG_DATA_DIR
    std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME (used only when absolute)
    std::optional<std::string> xdg_cache_home;  // XDG_CACHE_HOME (used only when absolute)
    std::optional<fs::path> home;               // HOME when set and not empty, else the user database
    // Where a node that is already running answers; while something accepts connections there, the
    // older layouts are used in place instead of being moved.
    std::string probe_address = "127.0.0.1";
    uint16_t probe_port = 7788;

    static PathsEnv from_process();
};

// Finds or makes the data folder and picks the current account's folder. `given` wins over
// MG_DATA_DIR, which wins over the per-user data folder. Throws Error on failure.
AppPaths resolve_data_folder(const std::optional<fs::path>& given = std::nullopt);
AppPaths resolve_data_folder(const std::optional<fs::path>& given, const PathsEnv& env);

// The AppPaths of accounts/<folder> of paths.data_dir, its `agents` folder made. The current-account
// record is not touched. Throws Error("bad account folder name") or the file system's error.
AppPaths open_account_folder(const AppPaths& paths, std::string_view folder);

// Records `folder` in accounts/current. Throws Error on failure.
void set_current_account(const AppPaths& paths, std::string_view folder);

// "guest" while the account folder is the data folder itself, else the account folder's last name.
std::string current_account_folder(const AppPaths& paths);

// The folders under data_dir/accounts in listing order; empty when it cannot be listed.
std::vector<std::string> list_account_folders(const AppPaths& paths);

// A folder name made from an account id: its first 48 ASCII letters, digits, "_" and "-";
// "account" when there are none.
std::string account_folder_name(std::string_view account_id);

// True for a name of 1 to 64 ASCII letters, digits, "_" and "-".
bool is_valid_account_folder_name(std::string_view folder);

// The known accounts in file order; empty when the file is missing or does not read.
std::vector<AccountEntry> read_accounts_index(const AppPaths& paths);

// Replaces accounts/index.json with `entries`. A file there that does not read is kept aside as
// index.json.bad first, so that no account it lists is lost for good. Throws Error on failure.
void write_accounts_index(const AppPaths& paths, const std::vector<AccountEntry>& entries);

// data_dir/node-id, trimmed; nothing when it is missing or empty. A file that exists but cannot be
// read throws Error, so that no caller takes it for missing and writes a new id over it.
std::optional<std::string> read_node_id(const AppPaths& paths);

// Writes data_dir/node-id (replaced whole in one rename). A failure is logged and dropped.
void write_node_id(const AppPaths& paths, std::string_view node_id);

// This computer's own secret toward account services (data_dir/device-key, made at first use and
// shared by every account folder): with it a computer already let in to an account signs in there
// again without another device's approval; its id alone is no proof. Throws Error when the file
// cannot be read or made.
std::string device_key(const AppPaths& paths);

// account_dir/agents/<slug>.
fs::path agent_dir(const AppPaths& paths, std::string_view slug);

// Moves the folders of the old application identifier (in the user's data and cache folders) to
// the desktop trash. Logs the outcome; never fails.
void trash_old_app_folder();
void trash_old_app_folder(const PathsEnv& env);

// The known accounts as cards for the account list: {name, email, last_used} for every entry with
// an e-mail address, in the given order.
nlohmann::json known_account_cards(const std::vector<AccountEntry>& entries);

// A leading "~" or "~/" replaced by the home folder; every other path (and every path when there is
// no home folder) unchanged.
fs::path expand_home(std::string_view path);

// The bytes of the regular files in a folder and its sub-folders; links are never followed and
// unreadable parts count 0. With `workers` above 1, that many threads (the caller's among them) list
// the folders at once, for a large tree.
uint64_t folder_size(const fs::path& folder, unsigned workers = 1);

}  // namespace corvane

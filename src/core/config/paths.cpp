#include "core/config/paths.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/record/record_codec.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/trash.hpp"
#include "core/common/uuid.hpp"

namespace corvane::rec {

CVN_RECORD(AccountEntry, required("id", &AccountEntry::id), field("email", &AccountEntry::email),
           field("name", &AccountEntry::name), required("folder", &AccountEntry::folder),
           field("last_used", &AccountEntry::last_used))

}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr const char* kAppName = "corvane";
constexpr const char* kLegacyAppName = "mossgate";
constexpr const char* kOldAppId = "org.vantrel.corvane";
constexpr const char* kGuest = "guest";
constexpr auto kProbeTimeout = std::chrono::milliseconds(300);

// Entries of the data folder that every account shares; they stay put when an old single-account
// layout moves into accounts/<folder>.
constexpr std::string_view kSharedEntries[] = {"tmp",      "logs",     "models",     "runtime",  "scripts",   "ui-pack",
                                               "node-id",  "hf-cache", "device-key", "accounts", "workflows"};

// Names the account folder while an old single-account layout is being moved into it; written
// before the first entry moves and removed once accounts/current names that folder, so that a move
// cut short (a failed rename, a full disk, the program killed) is taken up again at the next start.
constexpr const char* kMoveMarker = "moving-to-accounts";
constexpr const char* kMoveNote = "moved-to-accounts.txt";

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// An XDG base folder: the variable's value when it is an absolute path, else the fallback in home.
fs::path xdg_base(const std::optional<std::string>& var, const fs::path& home, const char* fallback) {
    if (var && fs::path(*var).is_absolute()) return fs::path(*var);
    return home / fallback;
}

enum class Presence { missing, present };

// Whether something is at `path` (following links). Only "not found" counts as missing; any other
// failure to look is an error, so that nothing is made or moved over what could not be seen.
Presence presence(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return Presence::present;
    if (errno == ENOENT || errno == ENOTDIR) return Presence::missing;
    throw_os_error(errno);
}

bool is_dir_strict(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_os_error(errno);
}

bool is_file_present(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// True when something accepts a TCP connection at address:port within the time-out. The
// connection is closed at once without sending anything.
bool port_accepts(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) left = std::chrono::milliseconds(0);
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

// Moves the legacy data folder to the new place by one rename; gives the folder to use this run.
fs::path move_legacy_folder(const fs::path& legacy, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (::rename(legacy.c_str(), target.c_str()) != 0) return legacy;
    // Former parents left empty by the move go too (rmdir removes only empty folders).
    const fs::path parent = legacy.parent_path();
    if (!parent.empty()) ::rmdir(parent.c_str());
    if (!parent.parent_path().empty()) ::rmdir(parent.parent_path().c_str());
    try {
        write_file(target / "moved-from.txt", "Moved from " + legacy.string() + " on first start of 0.4.7.\n");
    } catch (const Error& e) {
        // The note only tells the person where the folder came from; the move itself is done.
        spdlog::warn("could not write the note of the moved folder {}: {}", target.string(), e.what());
    }
    return target;
}

struct OldAccount {
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> name;
};

// The member `key` of a table; nothing for a missing member or a value that is no table.
const rec::Value* member_of(const rec::Value& table, std::string_view key) {
    if (table.kind != rec::Value::Kind::Table) return nullptr;
    for (const auto& [name, value] : table.members)
        if (name == key) return &value;
    return nullptr;
}

// The account recorded in an old config.toml; whatever does not read counts as absent.
OldAccount read_old_account(const fs::path& config) {
    OldAccount out;
    try {
        const rec::Value root = rec::parse_toml(read_file(config));
        const rec::Value* account = member_of(root, "account");
        auto pick = [&](const char* key) -> std::optional<std::string> {
            const rec::Value* value = account ? member_of(*account, key) : nullptr;
            if (!value || value->kind != rec::Value::Kind::String || value->text.empty()) return std::nullopt;
            return value->text;
        };
        out.account_id = pick("account_id");
        out.email = pick("email");
        out.name = pick("name");
    } catch (const std::exception& e) {
        spdlog::warn("{} does not read; no account is taken from it: {}", config.string(), e.what());
    }
    return out;
}

// Moves the single-account layout of older versions into accounts/<folder>; gives that folder. A
// move that was cut short goes on from where it stopped: the entries still at the top move, those
// already moved are not listed there any more.
fs::path migrate_single_account_layout(const fs::path& data_dir) {
    const fs::path marker = data_dir / kMoveMarker;
    std::string folder;
    OldAccount old;
    const std::optional<std::string> named = read_file_if_exists(marker);
    if (named) {
        folder = std::string(trim_whitespace(*named));
        if (!is_valid_account_folder_name(folder))
            throw Error("The move of this data folder into accounts cannot go on: " + marker.string() +
                        " does not name an account folder.");
    } else {
        old = read_old_account(data_dir / "config.toml");
        folder = old.account_id ? account_folder_name(*old.account_id) : kGuest;
        write_file_atomic(marker, folder);
    }
    const fs::path accounts = data_dir / "accounts";
    const fs::path account_dir = accounts / folder;
    create_private_dir(accounts);
    create_private_dir(account_dir);

    const std::string marker_temp = temp_path_for(marker).filename().string();
    std::vector<std::string> names;
    {
        DIR* dir = ::opendir(data_dir.c_str());
        if (!dir) throw_os_error(errno);
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == ".." || name == kMoveMarker || name == marker_temp || name == kMoveNote) continue;
            bool shared = false;
            for (std::string_view s : kSharedEntries) shared = shared || s == name;
            if (!shared) names.emplace_back(name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        if (::rename((data_dir / name).c_str(), (account_dir / name).c_str()) != 0) throw_os_error(errno);
    }
    // The moves are on disk before accounts/current names the folder they went to.
    sync_dir(account_dir);
    sync_dir(data_dir);

    // A move taken up again finds the old settings where they went.
    if (named) old = read_old_account(account_dir / "config.toml");
    if (old.account_id) {
        AccountEntry entry{*old.account_id, old.email.value_or(""), old.name.value_or(""), folder,
                           rfc3339(now(), Fraction::Auto, Offset::PlusZero)};
        try {
            write_accounts_index(AppPaths{account_dir, data_dir}, {entry});
        } catch (const Error& e) {
            spdlog::warn("could not write the accounts list: {}", e.what());
        }
    }
    write_file(data_dir / kMoveNote,
               "On the first start of 0.4.9 this account's things moved into accounts/" + folder +
                   ". Models, engines and runners stay here and are shared by every account on this computer.\n");
    write_file_atomic(accounts / "current", folder);
    if (::unlink(marker.c_str()) != 0) throw_os_error(errno);
    sync_dir(data_dir);
    return account_dir;
}

// Picks the current account folder from accounts/current (guest when it holds no valid name) and
// makes it. The record is written only when there is none yet; one that cannot be read is an error.
fs::path choose_current_account(const fs::path& data_dir) {
    const fs::path accounts = data_dir / "accounts";
    create_private_dir(accounts);
    const fs::path current = accounts / "current";
    const std::optional<std::string> text = read_file_if_exists(current);
    std::string folder = kGuest;
    if (text) {
        std::string_view name = trim_whitespace(*text);
        if (is_valid_account_folder_name(name)) folder = std::string(name);
    }
    const fs::path account_dir = accounts / folder;
    create_private_dir(account_dir);
    if (!text) write_file_atomic(current, folder);
    return account_dir;
}

// The components of a path that name something ("." and empty ones left out).
std::vector<std::string> named_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const fs::path& c : p) {
        std::string s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::vector<AccountEntry>> parse_accounts_index(std::string_view text) {
    try {
        return read_json_document<std::vector<AccountEntry>>(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path index_path(const AppPaths& paths) {
    return paths.data_dir / "accounts" / "index.json";
}

}  // namespace

PathsEnv PathsEnv::from_process() {
    PathsEnv env;
    if (const char* dir = env_text("MG_DATA_DIR")) env.mg_data_dir = std::string(dir);
    env.xdg_data_home = env_var("XDG_DATA_HOME");
    env.xdg_cache_home = env_var("XDG_CACHE_HOME");
    env.home = home_dir();
    return env;
}

AppPaths resolve_data_folder(const std::optional<fs::path>& given) {
    return resolve_data_folder(given, PathsEnv::from_process());
}

AppPaths resolve_data_folder(const std::optional<fs::path>& given, const PathsEnv& env) {
    fs::path data_dir;
    // Only a data folder found by the per-user rules may be an older layout that a running node is
    // still using; the port probe guards those moves.
    bool located_by_rules = false;
    if (given) {
        data_dir = *given;
    } else if (env.mg_data_dir) {
        data_dir = fs::path(*env.mg_data_dir);
    } else {
        if (!env.home) throw Error("cannot determine a data directory; set MG_DATA_DIR");
        const fs::path base = xdg_base(env.xdg_data_home, *env.home, ".local/share");
        data_dir = base / kAppName;
        located_by_rules = true;
        const fs::path legacy = base / kLegacyAppName;
        if (presence(data_dir) == Presence::missing && is_file_present(legacy / "config.toml")) {
            data_dir = port_accepts(env.probe_address, env.probe_port) ? legacy : move_legacy_folder(legacy, data_dir);
        }
    }

    create_private_dir(data_dir);

    fs::path account_dir;
    const bool move_cut_short = presence(data_dir / kMoveMarker) == Presence::present;
    if (move_cut_short ||
        (!is_dir_strict(data_dir / "accounts") && presence(data_dir / "config.toml") == Presence::present)) {
        if (located_by_rules && port_accepts(env.probe_address, env.probe_port))
            account_dir = data_dir;
        else
            account_dir = migrate_single_account_layout(data_dir);
    } else {
        account_dir = choose_current_account(data_dir);
    }

    create_dirs(account_dir / "agents");
    return AppPaths{account_dir, data_dir};
}

bool is_valid_account_folder_name(std::string_view folder) {
    if (folder.empty() || folder.size() > 64) return false;
    for (unsigned char c : folder) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

AppPaths open_account_folder(const AppPaths& paths, std::string_view folder) {
    if (!is_valid_account_folder_name(folder)) throw Error("bad account folder name");
    const fs::path account_dir = paths.data_dir / "accounts" / std::string(folder);
    create_private_dir(paths.data_dir / "accounts");
    create_private_dir(account_dir);
    create_dirs(account_dir / "agents");
    return AppPaths{account_dir, paths.data_dir};
}

void set_current_account(const AppPaths& paths, std::string_view folder) {
    const fs::path accounts = paths.data_dir / "accounts";
    create_private_dir(accounts);
    write_file_atomic(accounts / "current", folder);
}

std::string current_account_folder(const AppPaths& paths) {
    const std::vector<std::string> account = named_components(paths.account_dir);
    if (account == named_components(paths.data_dir)) return kGuest;
    if (account.empty() || account.back() == ".." || account.back() == "/") return "";
    return utf8_lossy(account.back());
}

std::vector<std::string> list_account_folders(const AppPaths& paths) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(paths.data_dir / "accounts", ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) out.push_back(utf8_lossy(it->path().filename().string()));
    }
    return out;
}

std::string account_folder_name(std::string_view account_id) {
    std::string out;
    for (unsigned char c : account_id) {
        if (out.size() == 48) break;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (ok) out.push_back(static_cast<char>(c));
    }
    return out.empty() ? "account" : out;
}

std::vector<AccountEntry> read_accounts_index(const AppPaths& paths) {
    try {
        return parse_accounts_index(read_file(index_path(paths))).value_or(std::vector<AccountEntry>{});
    } catch (const Error&) {
        return {};
    }
}

void write_accounts_index(const AppPaths& paths, const std::vector<AccountEntry>& entries) {
    const fs::path file = index_path(paths);
    create_private_dir(file.parent_path());

    // A list that does not read would otherwise be replaced by whatever the caller holds, which
    // after a failed read is usually nothing: keep the old file for the person to mend.
    bool keep_aside = false;
    try {
        std::optional<std::string> old = read_file_if_exists(file);
        keep_aside = old && !parse_accounts_index(*old);
    } catch (const Error&) {
        keep_aside = true;
    }
    if (keep_aside) {
        fs::path bad = file;
        bad += ".bad";
        if (::rename(file.c_str(), bad.c_str()) != 0) throw_os_error(errno);
        spdlog::warn("{} did not read; kept it as {}", file.string(), bad.string());
    }

    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const AccountEntry& e : entries) doc.push_back(record_to_json(e));
    write_file_atomic(file, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<std::string> read_node_id(const AppPaths& paths) {
    const std::optional<std::string> text = read_file_if_exists(paths.data_dir / "node-id");
    if (!text) return std::nullopt;
    std::string_view id = trim_whitespace(*text);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

void write_node_id(const AppPaths& paths, std::string_view node_id) {
    const fs::path file = paths.data_dir / "node-id";
    try {
        write_file_atomic(file, node_id, 0600);
    } catch (const Error& e) {
        spdlog::warn("could not write {}: {}", file.string(), e.what());
    }
}

std::string device_key(const AppPaths& paths) {
    const fs::path file = paths.data_dir / "device-key";
    if (const std::optional<std::string> text = read_file_if_exists(file)) {
        std::string_view key = trim_whitespace(*text);
        if (!key.empty()) return std::string(key);
    }
    std::string key = new_uuid_v4_hex() + new_uuid_v4_hex();
    write_file_atomic(file, key, 0600);
    return key;
}

fs::path agent_dir(const AppPaths& paths, std::string_view slug) {
    return paths.account_dir / "agents" / std::string(slug);
}

void trash_old_app_folder() {
    trash_old_app_folder(PathsEnv::from_process());
}

void trash_old_app_folder(const PathsEnv& env) {
    if (!env.home) return;
    const fs::path data_base = xdg_base(env.xdg_data_home, *env.home, ".local/share");
    const fs::path cache_base = xdg_base(env.xdg_cache_home, *env.home, ".cache");
    for (const fs::path& base : {data_base, cache_base}) {
        const fs::path old = base / kOldAppId;
        std::error_code ec;
        if (!fs::is_directory(old, ec)) continue;
        try {
            move_to_trash(old, data_base / "Trash");
            spdlog::info("moved the old folder {} to the Trash", old.string());
        } catch (const std::exception& e) {
            spdlog::warn("could not move {} to the Trash: {}", old.string(), e.what());
        }
    }
}

nlohmann::json known_account_cards(const std::vector<AccountEntry>& entries) {
    nlohmann::json cards = nlohmann::json::array();
    for (const AccountEntry& e : entries) {
        if (e.email.empty()) continue;
        cards.push_back({{"name", e.name}, {"email", e.email}, {"last_used", e.last_used}});
    }
    return cards;
}

fs::path expand_home(std::string_view path) {
    if (path != "~" && path.substr(0, 2) != "~/") return fs::path(path);
    const std::optional<fs::path> home = home_dir();
    if (!home) return fs::path(path);
    if (path == "~") return *home;
    return *home / fs::path(path.substr(2));
}

namespace {

// The work of a walk: the folders still to list, shared by its workers.
struct FolderWalk {
    std::mutex mutex;  // guards pending and busy
    std::condition_variable changed;
    std::vector<fs::path> pending;
    unsigned busy = 0;  // workers listing a folder now
    std::atomic<uint64_t> total{0};
};

// Adds the regular files of one folder to the walk and gives its sub-folders.
void list_one_folder(const fs::path& dir, uint64_t& total, std::vector<fs::path>& found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode))
                total += static_cast<uint64_t>(st.st_size);
            else if (S_ISDIR(st.st_mode))
                found.push_back(dir / e->d_name);
            continue;
        }
        if (type == DT_DIR) {
            found.push_back(dir / e->d_name);
        } else if (type == DT_REG) {
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += static_cast<uint64_t>(st.st_size);
        }
    }
    ::closedir(d);
}

void walk_worker(FolderWalk& walk) {
    uint64_t total = 0;
    std::vector<fs::path> found;
    std::unique_lock lock(walk.mutex);
    for (;;) {
        walk.changed.wait(lock, [&] { return !walk.pending.empty() || walk.busy == 0; });
        if (walk.pending.empty()) break;  // nothing left and nobody listing: the walk is over
        fs::path dir = std::move(walk.pending.back());
        walk.pending.pop_back();
        ++walk.busy;
        lock.unlock();
        found.clear();
        list_one_folder(dir, total, found);
        lock.lock();
        --walk.busy;
        for (fs::path& sub : found) walk.pending.push_back(std::move(sub));
        walk.changed.notify_all();
    }
    walk.total += total;
}

}  // namespace

uint64_t folder_size(const fs::path& folder, unsigned workers) {
    if (workers <= 1) {
        uint64_t total = 0;
        std::vector<fs::path> pending{folder};
        std::vector<fs::path> found;
        while (!pending.empty()) {
            const fs::path dir = std::move(pending.back());
            pending.pop_back();
            found.clear();
            list_one_folder(dir, total, found);
            for (fs::path& sub : found) pending.push_back(std::move(sub));
        }
        return total;
    }
    FolderWalk walk;
    walk.pending.push_back(folder);
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&walk] { walk_worker(walk); });
    walk_worker(walk);
    for (std::thread& t : threads) t.join();
    return walk.total.load();
}

}  // namespace corvane

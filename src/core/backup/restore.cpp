#include "core/backup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/account/keys/account_keys.hpp"
#include "core/backup/archive.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/uuid.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/store/store.hpp"

namespace corvane {

namespace {

constexpr const char* kIncoming = "new";
constexpr const char* kAside = "old";

unique_fd open_folder(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_os_error(errno);
    return fd;
}

// The files below `dir` (relative to `top`), folders walked, in byte order of the names. A folder
// that cannot be listed whole throws: no restored file is left out unnoticed.
void list_files(const fs::path& top, const fs::path& dir, std::vector<fs::path>& out) {
    const std::optional<std::vector<fs::path>> entries = list_whole_dir_sorted(dir);
    if (!entries) throw_os_error(ENOENT);
    for (const fs::path& path : *entries) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec) throw_os_error(ec.value());
        if (fs::is_directory(status)) {
            list_files(top, path, out);
        } else if (fs::is_regular_file(status)) {
            out.push_back(path.lexically_relative(top));
        }
    }
}

// One file of the swap: where it went, so that a failure can undo it.
struct Moved {
    fs::path relative;
    bool aside = false;  // the account folder's own file went into the aside folder
    bool in = false;     // the restored file took its place
};

// The swap of one restore, step by step, each recorded so that undo() puts the folder back.
class Swap {
public:
    Swap(const fs::path& account_dir, const fs::path& staging)
        : root_(open_folder(account_dir)), incoming_(open_folder(staging / kIncoming)) {
        create_dirs(staging / kAside);
        aside_ = open_folder(staging / kAside);
    }

    // Moves the restored file at `relative` in, the account folder's own first aside (with the
    // chat database's "-wal" and "-shm" files).
    void put(const fs::path& relative) {
        std::optional<unique_fd> place = place_for(relative.parent_path());
        const std::string name = relative.filename().native();
        if (!place || !replaceable(place->get(), name)) {
            spdlog::warn("restore: passed over {}: its place is a link or a folder", relative.generic_string());
            return;
        }
        if (relative == kChatDbName) {
            // Its write-ahead log belongs to the database being replaced.
            for (const char* companion : {"mossgate.db-wal", "mossgate.db-shm"}) move_aside(root_.get(), companion);
        }
        move_aside(place->get(), relative);
        std::optional<unique_fd> from = open_dir_no_follow(incoming_.get(), relative.parent_path(), false);
        if (!from) throw Error("the restored file " + relative.generic_string() + " is gone");
        if (::renameat(from->get(), name.c_str(), place->get(), name.c_str()) != 0) throw_os_error(errno);
        moved_.back().in = true;
    }

    // Puts every file back where it was and removes the folders made, the last step first. Each
    // failure is logged and the others still run: as much of the old folder as can be comes back.
    void undo() noexcept {
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            const std::string name = it->relative.filename().native();
            try {
                std::optional<unique_fd> place = open_dir_no_follow(root_.get(), it->relative.parent_path(), false);
                if (!place) throw Error("its folder is gone");
                if (it->aside) {
                    std::optional<unique_fd> from = open_dir_no_follow(aside_.get(), it->relative.parent_path(), false);
                    if (!from) throw Error("its copy is gone");
                    // Over the restored file, when it came in.
                    if (::renameat(from->get(), name.c_str(), place->get(), name.c_str()) != 0) throw_os_error(errno);
                } else if (it->in && ::unlinkat(place->get(), name.c_str(), 0) != 0) {
                    throw_os_error(errno);
                }
            } catch (const std::exception& e) {
                spdlog::warn("a failed restore could not put {} back: {}", it->relative.generic_string(), e.what());
            }
        }
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::unlinkat(root_.get(), it->c_str(), AT_REMOVEDIR);
    }

private:
    // The folder of a place in the account folder, opened without following a link; missing
    // folders are made and noted. Nothing when the way holds a link or something that is no folder.
    std::optional<unique_fd> place_for(const fs::path& folder) {
        fs::path way;
        for (const fs::path& part : folder) {
            way /= part;
            if (known_.count(way)) continue;
            if (!open_dir_no_follow(root_.get(), way, false)) {
                struct stat st {};
                if (::fstatat(root_.get(), way.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
                if (errno != ENOENT) throw_os_error(errno);
                if (!open_dir_no_follow(root_.get(), way, true)) return std::nullopt;
                made_.push_back(way);
            }
            known_.insert(way);
        }
        return open_dir_no_follow(root_.get(), folder, false);
    }

    // Whether a file may take the place `name`: nothing there, or something that is neither a
    // link nor a folder.
    static bool replaceable(int dir, const std::string& name) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            throw_os_error(errno);
        }
        return !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
    }

    // Moves what is at `relative` (below the open folder `dir`, its folder in the account folder)
    // into the aside folder, noting it; nothing there is noted too, as a file that only comes in.
    void move_aside(int dir, const fs::path& relative) {
        moved_.push_back(Moved{relative});
        const std::string name = relative.filename().native();
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            throw_os_error(errno);
        }
        std::optional<unique_fd> to = open_dir_no_follow(aside_.get(), relative.parent_path(), true);
        if (!to) throw Error("could not set " + relative.generic_string() + " aside: its folder there is no folder");
        if (::renameat(dir, name.c_str(), to->get(), name.c_str()) != 0) throw_os_error(errno);
        moved_.back().aside = true;
    }

    unique_fd root_;
    unique_fd incoming_;
    unique_fd aside_;
    std::vector<Moved> moved_;
    std::set<fs::path> known_;   // folders of the account folder seen or made
    std::vector<fs::path> made_;  // those made, in order
};

}  // namespace

void remove_restore_staging(const fs::path& account_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(account_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().native().starts_with(kRestoreStagingPrefix)) continue;
        std::error_code failed;
        fs::remove_all(it->path(), failed);
        if (failed) spdlog::warn("could not remove {}: {}", it->path().string(), failed.message());
    }
    if (ec) spdlog::warn("could not look for restores left in {}: {}", account_dir.string(), ec.message());
}

fs::path make_restore_staging(const fs::path& account_dir) {
    remove_restore_staging(account_dir);
    const fs::path staging = account_dir / (std::string(kRestoreStagingPrefix) + new_uuid_v4_hex());
    if (::mkdir(staging.c_str(), 0700) != 0) throw_os_error(errno);
    create_dirs(staging / kIncoming);
    return staging;
}

void swap_in_restored(const fs::path& account_dir, const fs::path& staging) {
    std::vector<fs::path> files;
    list_files(staging / kIncoming, staging / kIncoming, files);
    Swap swap(account_dir, staging);
    try {
        for (const fs::path& relative : files) swap.put(relative);
    } catch (...) {
        swap.undo();
        throw;
    }
    // The renames reach the disk before the replaced files go with the staging folder. A file
    // system that cannot tell is not waited on further: the swap is done either way.
    unique_fd root = open_folder(account_dir);
    if (::syncfs(root.get()) != 0) spdlog::warn("restore: could not flush {}: {}", account_dir.string(), os_error_text(errno));
}

KeptSignIn keep_sign_in(const AppPaths& paths, std::string node_id, std::string node_name,
                        std::optional<std::string> last_backup) {
    const Secrets secrets = load_secrets(paths);
    const AccountConfig account = load_app_config(paths).account;
    KeptSignIn kept{
        .node_id = std::move(node_id),
        .node_name = std::move(node_name),
        .service_url = account.service_url,
        .last_backup = std::move(last_backup),
        .account_id = account.account_id,
        .email = account.email,
        .name = account.name,
        .wrapped_key = account.wrapped_key,
    };
    for (const char* name : kAccountSecrets)
        if (auto value = get_secret(secrets, name)) kept.account_secrets[name] = std::move(*value);
    return kept;
}

void put_back_sign_in(const AppPaths& paths, const KeptSignIn& kept) {
    AppConfig config = load_app_config(paths);
    const bool same_account = kept.account_id && !kept.account_id->empty() && config.account.account_id == kept.account_id;
    Secrets secrets = load_secrets(paths);
    // The backup's keys of this same account may be older than a password change here: this
    // computer's are the ones its other computers seal with.
    for (const char* name : kAccountSecrets) {
        const auto had = kept.account_secrets.find(name);
        if (had != kept.account_secrets.end()) {
            secrets[name] = had->second;
        } else if (!same_account) {
            // Another account's keys would open nothing of this computer's account.
            secrets.erase(name);
        }
    }
    save_secrets(secrets, paths);

    config.node.id = kept.node_id;
    config.node.name = kept.node_name;
    config.account.service_url = kept.service_url;
    config.account.last_backup = kept.last_backup;
    if (!same_account) {
        config.account.account_id = kept.account_id;
        config.account.email = kept.email;
        config.account.name = kept.name;
        config.account.wrapped_key = kept.wrapped_key;
    } else if (kept.wrapped_key) {
        config.account.wrapped_key = kept.wrapped_key;
    }
    save_app_config(config, paths);
}

}  // namespace corvane

// Restoring an opened backup archive into the running account folder without losing this computer's
// sign-in.
//
// A restore runs like an account switch into the same folder: under the node's switch lock and the
// settings writer, the archive is checked whole (a cut or damaged one changes nothing) and unpacked
// beside the account's files (see below), the old state is retired and its work ended, the running
// chat store is checkpointed and closed (later calls on the old state fail, never write), the
// unpacked files take their places, this computer's account secrets (kAccountSecrets) and wrapped_key, its node id and
// name and the time of its last cloud upload (`last_backup`: the copy in the account service is whatever the
// restore brought in) are put back over the backup's, and a new engine state loaded from the folder
// replaces the old one. A backup of another account than this computer's (or one restored on a
// computer of no account) leaves this computer's whole account as it was: the `[account]` identity
// (account_id, email, name, wrapped_key, service_url) and every secret of kAccountSecrets, those it
// lacked erased rather than taken from the backup. Trash items whose chats the restored chat store holds again let go of them.
// The archive is read from its reader twice (checked, then unpacked), never held whole.
//
// Nothing of the account folder changes until the whole archive is on disk: it is unpacked into a
// staging folder of its own inside the account folder (".restore-<random>", which no backup holds)
// while the old state goes on. Only then does the old state's work end (its loops and turns, which
// would otherwise write into files being replaced), the store close, and the unpacked files take
// their places by rename, each file they replace moved aside first; a rename that fails moves back
// what was moved, so the folder is the old one again. Files the backup does not hold are never
// moved. The staging folder is removed when the restore ends, and one a crash left is removed at
// the next start or restore.
//
// The blocking steps are here; restore_backup itself swaps the node's engine state and so is
// defined with the node (src/server/backup_restore.cpp).
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane {

struct AppPaths;
struct EngineState;
struct NodeContext;
class ArchiveReader;

// What a restore keeps of this computer over the backup's values.
struct KeptSignIn {
    std::map<std::string, std::string> account_secrets;  // those of kAccountSecrets this computer has
    std::string node_id;
    std::string node_name;
    std::string service_url;  // where this computer signs in: another computer's "own" service is not this one's
    std::optional<std::string> last_backup;
    // This computer's account, kept whole when the backup is another account's.
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> wrapped_key;
};

// The account secrets as secrets.toml holds them now, with the running node id, name and
// last_backup, and the account and its service as config.toml names them. Throws the secret
// store's or the configuration's error. Blocking.
KeptSignIn keep_sign_in(const AppPaths& paths, std::string node_id, std::string node_name,
                        std::optional<std::string> last_backup);

// Puts the kept values back after an unpack: the node id, name, account service and last_backup
// (absent when it was) into config.toml. For a backup of this computer's account, every account
// secret and the wrapped_key this computer had, which a password change since the backup made anew
// (a secret or wrapped_key it lacked keeps the backup's value); for a backup of another
// account, or on a computer of no account, the account identity and every account secret as this
// computer had them (see the top). Everything else stays as the backup has it. Throws the secret
// store's or the configuration's error. Blocking.
void put_back_sign_in(const AppPaths& paths, const KeptSignIn& kept);

// Removes every staging folder an earlier restore left in the account folder (a power loss or a
// killed program keeps one). Never fails: what cannot be removed is logged. Blocking.
void remove_restore_staging(const std::filesystem::path& account_dir);

// Removes what earlier restores left (remove_restore_staging), then makes a new staging folder in
// the account folder, readable by its owner only, with the empty folder "new" in it, where the
// archive is unpacked. Returns the staging folder. Throws Error with the operating system's text.
// Blocking.
std::filesystem::path make_restore_staging(const std::filesystem::path& account_dir);

// Puts every file of <staging>/new in its place in the account folder: the file there now (and,
// for the chat database, its "-wal" and "-shm" files) is moved into <staging>/old first, then the
// new one is renamed in, the folders on its way made where missing. A place that is a link or a
// folder, or lies below a link or something that is no folder, is passed over (logged), as the
// unpack passes it over. Files the staging folder does not hold stay where they are. When a step
// fails, what was moved is moved back and the folders made are removed, so the account folder is
// as it was, and the step's error is thrown. The staging folder stays for the caller to remove.
// THE CALLER MUST HAVE CLOSED THE CHAT STORE. Blocking.
void swap_in_restored(const std::filesystem::path& account_dir, const std::filesystem::path& staging);

// Restores the archive into the current account folder (see the top of this file) and returns the
// engine state now current. Throws Error("backup is cut short"), the archive reader's error or the
// unpack's (a full disk) with nothing changed; an error after the old state's work was ended is
// thrown after a fresh state was loaded from what is on disk: the old files when the swap did not
// complete, else the restored ones with this computer's sign-in put back.
boost::asio::awaitable<std::shared_ptr<EngineState>> restore_backup(std::shared_ptr<NodeContext> node,
                                                                    std::shared_ptr<ArchiveReader> archive);

}  // namespace corvane

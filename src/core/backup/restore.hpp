// Restoring an opened backup archive into the running account folder without losing this computer's
// sign-in.
//
// A restore runs like an account switch into the same folder: under the node's switch lock and the
// settings writer, the archive is checked whole (a cut or damaged one changes nothing), the running
// chat store is checkpointed and closed (later calls on the old state fail, never write), the archive
// is unpacked, this computer's account secrets (kAccountSecrets) and wrapped_key, its node id and
// name and the time of its last cloud upload (`last_backup`: the copy in the account service is whatever the
// restore brought in) are put back over the backup's, and a new engine state loaded from the folder
// replaces the old one. A backup of another account than this computer's (or one restored on a
// computer of no account) leaves this computer's whole account as it was: the `[account]` identity
// (account_id, email, name, wrapped_key, service_url) and every secret of kAccountSecrets, those it
// lacked erased rather than taken from the backup. Trash items whose chats the restored chat store holds again let go of them.
// The archive is read from its reader twice (checked, then unpacked), never held whole.
//
// The blocking steps are here; restore_backup itself swaps the node's engine state and so is
// defined with the node (src/server/backup_restore.cpp).
#pragma once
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

// Restores the archive into the current account folder (see the top of this file) and returns the
// engine state now current. Throws Error("backup is cut short") or the archive reader's error with
// nothing changed; an error after the store was closed is thrown after this computer's sign-in was
// put back and a fresh state was loaded from what is on disk.
boost::asio::awaitable<std::shared_ptr<EngineState>> restore_backup(std::shared_ptr<NodeContext> node,
                                                                    std::shared_ptr<ArchiveReader> archive);

}  // namespace corvane

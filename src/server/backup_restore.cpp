// restore_backup (core/backup/restore.hpp): an account switch into the same folder, the archive
// unpacked aside first and its files swapped in between ending the old state and loading the new one.
#include <filesystem>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/assembly/state_assembly.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/restore.hpp"
#include "core/common/async_shared.hpp"
#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/restore.hpp"
#include "core/media/engine_client.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/node_context.hpp"
#include "server/node.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<EngineState>> restore_backup(std::shared_ptr<NodeContext> node,
                                                             std::shared_ptr<ArchiveReader> archive) {
    // Like a switch: one at a time, and no settings change lands between the unpack and the swap.
    ExclusiveHold switching = co_await hold_exclusive(&node->switch_lock);

    auto current = current_engine_state(node->handle);
    auto settings_writer = co_await hold_settings_writer(*current);
    std::string node_id;
    std::string node_name;
    std::optional<std::string> last_backup;
    {
        auto config = co_await current->config.read();
        node_id = config->node.id;
        node_name = config->node.name;
        last_backup = config->account.last_backup;
    }
    const AppPaths paths = current->app_paths;

    // The whole archive is unpacked beside the account's files while the running state goes on: a
    // cut or damaged archive, or one that cannot be unpacked whole (a full disk), changes nothing.
    auto unpack_job = [paths, archive] {
        const fs::path staging = make_restore_staging(paths.account_dir);
        try {
            unpack_backup_archive(staging / "new", *archive);
        } catch (const std::exception&) {
            remove_all_quietly(staging);
            throw;
        }
        return staging;
    };
    const fs::path staging = co_await run_blocking(*node->blocking, std::move(unpack_job));

    // The old state's work ends before its files are replaced: its loops (automations, mail, peer
    // sync, the account's) and turns would write into the folder meanwhile. Retired, it refuses
    // settings changes, so the writer can go: one that waited for it is refused instead of holding
    // up the end.
    current->retired.exchange(true);
    settings_writer.release();
    co_await end_engine_state(current, std::chrono::seconds(10));

    std::exception_ptr failure;
    try {
        auto swap_job = [paths, staging, store = current->chat_store, node_id, node_name, last_backup] {
            struct RemoveStaging {
                const fs::path& path;
                ~RemoveStaging() { remove_all_quietly(path); }
            } remove_staging{staging};
            const KeptSignIn kept = keep_sign_in(paths, node_id, node_name, last_backup);
            store.close();
            // From the first file moved in until what came back is kept back: files restored with
            // their old times under a deletion made since the backup would be taken by a clean-up
            // meanwhile.
            std::unique_lock trash_held(trash_lock());
            // A failed swap has put the old files back, this computer's sign-in with them.
            swap_in_restored(paths.account_dir, staging);
            keep_back_what_a_backup_returned(paths.account_dir);
            put_back_sign_in(paths, kept);
        };
        co_await run_blocking(*node->blocking, std::move(swap_job));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }

    // The old state has ended: whatever happened, the node goes on with what is on disk now.
    // The chats back in the store leave the trash items that kept them since the backup was made.
    auto load_job = [paths, current] {
        std::shared_ptr<EngineState> loaded = load_engine(paths, current);
        drop_chats_back_in_store(paths.account_dir, loaded->chat_store);
        return loaded;
    };
    std::shared_ptr<EngineState> fresh = co_await run_blocking(*node->blocking, std::move(load_job));
    co_await start_background(*node, fresh, fresh->sync_shared->bound_port.load());
    replace_engine_state(node->handle, fresh);
    if (!failure) spdlog::info("restored a backup into {}", paths.account_dir.string());
    // The media engine follows the account now in use (it holds that account's hub key).
    co_await media_engine_follow_account(fresh, *node->blocking);
    if (failure) std::rethrow_exception(failure);
    co_return fresh;
}

}  // namespace corvane

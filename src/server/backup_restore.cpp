// restore_backup (core/backup/restore.hpp): an account switch into the same folder with the archive
// unpacked between closing the old state and loading the new one.
#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/assembly/state_assembly.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/restore.hpp"
#include "core/common/async_shared.hpp"
#include "core/common/blocking.hpp"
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
    auto closed = std::make_shared<std::atomic<bool>>(false);

    std::exception_ptr failure;
    try {
        auto unpack_job = [paths, store = current->chat_store, archive, closed, node_id, node_name, last_backup] {
            const KeptSignIn kept = keep_sign_in(paths, node_id, node_name, last_backup);
            // From the first file written until what came back is kept back: files unpacked with
            // their old times under a deletion made since the backup would be taken by a clean-up
            // (of this state's sync) meanwhile.
            std::unique_lock trash_held(trash_lock(), std::defer_lock);
            auto close_store = [&] {
                closed->store(true);
                store.close();
                trash_held.lock();
            };
            try {
                unpack_backup_archive(paths.account_dir, *archive, close_store);
            } catch (const std::exception&) {
                // What was unpacked stays, but this computer keeps its own sign-in over the backup's.
                if (closed->load()) {
                    keep_back_what_a_backup_returned(paths.account_dir);
                    try {
                        put_back_sign_in(paths, kept);
                    } catch (const std::exception& e) {
                        spdlog::warn("a failed restore could not put this computer's sign-in back: {}", e.what());
                    }
                }
                throw;
            }
            keep_back_what_a_backup_returned(paths.account_dir);
            put_back_sign_in(paths, kept);
        };
        co_await run_blocking(*node->blocking, std::move(unpack_job));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // A cut or damaged archive changed nothing: the running state goes on as it was.
    if (failure && !closed->load()) std::rethrow_exception(failure);

    // The old state's store is closed: whatever happened, the node goes on with what is on disk now.
    // The chats back in the store leave the trash items that kept them since the backup was made.
    auto load_job = [paths, current] {
        std::shared_ptr<EngineState> loaded = load_engine(paths, current);
        drop_chats_back_in_store(paths.account_dir, loaded->chat_store);
        return loaded;
    };
    std::shared_ptr<EngineState> fresh = co_await run_blocking(*node->blocking, std::move(load_job));
    current->retired.exchange(true);
    co_await start_background(*node, fresh, fresh->sync_shared->bound_port.load());
    replace_engine_state(node->handle, fresh);
    spdlog::info("restored a backup into {}", paths.account_dir.string());
    // As after a switch, the old state's work ends before the restore answers.
    settings_writer.release();
    // The media engine follows the account now in use (it holds that account's hub key).
    co_await media_engine_follow_account(fresh, *node->blocking);
    co_await end_engine_state(current, std::chrono::seconds(10));
    if (failure) std::rethrow_exception(failure);
    co_return fresh;
}

}  // namespace corvane

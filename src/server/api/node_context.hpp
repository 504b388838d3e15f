// What a handler of the node API may reach: the handle to the current engine state, the node's pool
// for blocking work and the executor of its background tasks. Handlers include this header, never the
// node's start-up header.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/common/async_shared.hpp"
#include "core/chat/chat_list.hpp"
#include "core/common/blocking.hpp"
#include "core/common/task_group.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "core/phone/line_timings.hpp"
#include "server/api/state_handle.hpp"
#include "server/api/node_files.hpp"

namespace corvane {

struct EngineState;
struct NodeOptions;

using EngineHandle = StateHandle<EngineState>;

// What the node's handlers and background tasks share. Lives as long as the node serves.
struct NodeContext {
    NodeContext(std::shared_ptr<EngineState> state, std::shared_ptr<BlockingPool> pool)
        : handle(std::move(state)), blocking(std::move(pool)) {}

    EngineHandle handle;
    std::shared_ptr<BlockingPool> blocking;        // file, database and process-wait work
    // The account service the node hosts does its database and file work on a small pool of its own,
    // so that callers of it, who need no key, never hold the workers the node's page and API need.
    std::shared_ptr<BlockingPool> account_service_blocking = std::make_shared<BlockingPool>(2);
    boost::asio::any_io_executor executor;         // where background tasks run
    std::shared_ptr<const NodeOptions> options;   // the node's rhythms and test hooks
    // The address the listener is bound to ("0.0.0.0", "127.0.0.1", "::1", ...): the bind in force
    // until the next start, whatever the settings say meanwhile.
    std::string listen_address;
    AsyncRwLock switch_lock;                       // account-folder switches run one at a time
    // True while a delayed sync is scheduled and has not started syncing yet; the delayed sync clears
    // it (with an exchange) before it syncs.
    std::atomic<bool> sync_soon_pending{false};
    // GET /api/node's file-derived fields between requests.
    NodeFileCache node_files;
    // GET /api/sessions's last list, reused while nothing it was made from changed.
    ChatListCache chat_list;
    // The active interface pack: one for the node, kept across account switches.
    std::shared_ptr<ActivePackSlot> ui_pack = std::make_shared<ActivePackSlot>();
    // Between two passes of a training job's follower (the node's timings).
    std::chrono::milliseconds training_follow{2'000};
    // Each account-service read of the VR office access check (the node's timings).
    std::chrono::milliseconds office_access_read{8'000};
    LineTimings line_timings;  // the waits of the phone events and the office lines (NodeTimings::line)
    // The node's own tasks, which belong to no engine state (the local-runtime check, the autostart
    // runners, the delayed syncs): stopped and awaited first when the node stops.
    std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
};

// Starts a task of its own that waits the node's sync delay (2 s) and then runs one sync cycle with
// the account's other computers; the caller does not wait for it. For handlers whose change asks
// for a sync besides the change-stamp layer's own.
void sync_after_change(const std::shared_ptr<NodeContext>& node);

// Moves the node to accounts/<folder> of the data folder: opens a new engine state there (sharing
// the runner table, the local runtime and the HTTP client, and taking over the port), records the
// folder as current, retires the old state, starts the new state's background tasks and puts it in
// the handle; then the old state's work ends (end_engine_state, server/node.hpp) before it returns.
// Throws the first failure ("bad account folder name", the file system's, loading's); the old state
// then stays current.
boost::asio::awaitable<std::shared_ptr<EngineState>> switch_account_folder(std::shared_ptr<NodeContext> node,
                                                                           std::string folder);

}  // namespace corvane

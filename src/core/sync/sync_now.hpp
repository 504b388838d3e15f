// The one entry to peer sync. Every start of a sync goes through sync_now: the sync loop, POST
// /api/sync/now, the join after pairing, the delayed sync after a change, the account code and a chat
// created on another computer. One cycle runs at a time per engine state; a call made while one runs
// returns at once and makes that cycle run once more when it ends (one process-wide flag, so ten such
// calls cost one extra cycle, not ten). No cycle starts on a retired state (an account switch or a
// restore replaced it, or the node stops): its files may be being replaced meanwhile.
//
// A cycle tidies Recently deleted, refreshes this computer's own addresses, then either runs the
// account mailbox pass (when the account service lists the account's computers) or works through the
// configured peers, with the relay when one is set. In the configured-peer branch every problem ends
// in the relay note or a peer's last_error; only the account mailbox pass can make a cycle fail.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// Runs cycles until none was asked for meanwhile; gives the last cycle's outcome (throws its Error).
// Returns at once, without error, when a cycle is already running, or when the state is retired (and
// a cycle asked for meanwhile does not run once it is). The last look at the rerun flag and the
// clearing of `running` happen under the `running` lock, so no request falls between them.
boost::asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// sync_now with `cycle` in place of sync_cycle: the same one-at-a-time and rerun rules. For tests
// that need a cycle to wait for them.
using SyncCycleFn = std::function<boost::asio::awaitable<void>()>;
boost::asio::awaitable<void> sync_now_with(std::shared_ptr<EngineState> engine, SyncCycleFn cycle);

// sync_now for a caller that waits for its outcome (POST /api/sync/now, a chat's try again after a
// sync): run as one of the engine state's background tasks on `executor`, so that the state's end
// (end_engine_state) stops the cycle and waits for it, and the caller waits for its end. A sync the
// state's end stopped, or one that never started since the state's work had stopped, returns without
// error, as a call on a retired state does. `cycle` stands in for sync_cycle when given (tests).
boost::asio::awaitable<void> sync_now_waited(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             boost::asio::any_io_executor executor, SyncCycleFn cycle = {});

// One cycle. Only the account mailbox pass can make it throw.
boost::asio::awaitable<void> sync_cycle(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// The syncs nobody waits for, started as one of the engine state's background tasks on `executor`:
// the state's end (end_engine_state) cancels them and waits for them, and one started once the
// state's work is stopped never runs, so none runs a cycle while a restore swaps the state's files.
//
// After a change other computers should see soon: waits `delay`, then syncs; its outcome is logged
// at warning level ("sync after a change: ...") and dropped. `cycle` stands in for sync_cycle when
// given (tests).
void start_delayed_sync(const std::shared_ptr<EngineState>& engine, std::shared_ptr<BlockingPool> blocking,
                        const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay,
                        SyncCycleFn cycle = {});

// After a successful join: syncs at once; its outcome is logged at warning level ("sync after joining:
// ...") and dropped.
void start_join_sync(const std::shared_ptr<EngineState>& engine, std::shared_ptr<BlockingPool> blocking,
                     const boost::asio::any_io_executor& executor);

}  // namespace corvane

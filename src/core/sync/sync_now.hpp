// The one entry to peer sync. Every start of a sync goes through sync_now: the sync loop, POST
// /api/sync/now, the join after pairing, the delayed sync after a change, the account code and a chat
// created on another computer. One cycle runs at a time per engine state; a call made while one runs
// returns at once and makes that cycle run once more when it ends.
//
// A cycle tidies Recently deleted, refreshes this computer's own addresses, then either runs the
// account mailbox pass (when the account service lists the account's computers) or works through the
// configured peers, with the relay when one is set.
#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// Runs cycles until none was asked for meanwhile; gives the last cycle's outcome (throws its Error).
// Returns at once, without error, when a cycle is already running.
boost::asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// One cycle. Only the account mailbox pass can make it throw.
boost::asio::awaitable<void> sync_cycle(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// Waits `delay`, then sync_now; its outcome is logged at warning level and dropped.
boost::asio::awaitable<void> delayed_sync_job(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                              std::chrono::milliseconds delay);

}  // namespace corvane

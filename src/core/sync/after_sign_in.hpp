// The sync right after a sign-in: one sync with the account's other computers, started as a
// background task of the engine state by the sign-in routes and the account loop (which is handed
// it, AccountLoopOptions::start_sync).
#pragma once
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// Runs one sync with the account's other computers; a failure is logged as "sync after sign-in:
// <error>". Never throws.
boost::asio::awaitable<void> sync_after_sign_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// Forgets the cached list of the account's computers, then starts sync_after_sign_in on `executor`
// (one of the engine state's background tasks).
void start_sync_after_sign_in(const std::shared_ptr<EngineState>& engine, std::shared_ptr<BlockingPool> blocking,
                              const boost::asio::any_io_executor& executor);

}  // namespace corvane

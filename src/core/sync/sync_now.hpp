// The node's hook for one sync cycle with the account's other computers. Until peer sync arrives it
// does nothing; callers (the change-stamp layer's delayed sync, handlers that ask for a sync after a
// change, a chat created elsewhere that waits for one) already call it where peer sync will run.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;

// Runs one sync cycle; when a cycle is already running it asks that one for one more. Never throws
// for a computer that cannot be reached.
boost::asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine);

}  // namespace corvane

// The node's hook for one sync cycle with the account's other computers. A cycle starts with the
// clean-up of Recently deleted (the tombstones carried out on this computer's copy, old items
// purged), which the exchange with the other computers waits for; the exchange comes with peer
// sync. Callers (the sync loop, the change-stamp layer's delayed sync, handlers that ask for a sync
// after a change, a chat created elsewhere that waits for one) already call it where peer sync
// will run.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// Runs one sync cycle; the clean-up runs on `blocking`. Never throws for a computer that cannot be
// reached.
boost::asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine, BlockingPool& blocking);

}  // namespace corvane

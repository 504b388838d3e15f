#include "core/sync/sync_now.hpp"

namespace corvane {

// Nothing to sync with yet: peer sync fills this in.
boost::asio::awaitable<void> sync_now(std::shared_ptr<EngineState>) { co_return; }

}  // namespace corvane

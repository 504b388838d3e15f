#include "core/sync/exchange.hpp"

#include "core/common/error.hpp"
#include "core/config/records.hpp"

namespace corvane {

boost::asio::awaitable<ExchangeOutcome> sync_with_peer(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>,
                                                       TeamKey, PeerConfig) {
    throw Error("not built yet");
    co_return ExchangeOutcome{};
}

}  // namespace corvane

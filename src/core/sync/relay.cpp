#include "core/sync/relay.hpp"

#include "core/common/error.hpp"
#include "core/config/records.hpp"

namespace corvane {

namespace asio = boost::asio;

std::optional<std::string> relay_base(const std::optional<std::string>&) { throw Error("not built yet"); }
asio::awaitable<void> relay_address_book(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, std::string,
                                         TeamKey, Hello, std::vector<PeerConfig>) {
    throw Error("not built yet");
    co_return;
}
asio::awaitable<void> relay_take_in(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, std::string, TeamKey) {
    throw Error("not built yet");
    co_return;
}
asio::awaitable<void> relay_leave(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, std::string, TeamKey,
                                  PeerConfig, std::string, PeerSyncStatus&) {
    throw Error("not built yet");
    co_return;
}

}  // namespace corvane

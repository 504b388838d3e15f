#include "core/sync/account_mailbox.hpp"

#include "core/common/error.hpp"
#include "core/config/records.hpp"

namespace corvane {

std::string mailbox_parts_key(const std::string&) { throw Error("not built yet"); }
std::string mailbox_item_name(const std::string&, int64_t, std::size_t) { throw Error("not built yet"); }
boost::asio::awaitable<void> sync_via_account_mailbox(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>,
                                                      TeamKey, std::vector<PeerConfig>, std::string) {
    throw Error("not built yet");
    co_return;
}

}  // namespace corvane

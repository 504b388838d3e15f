// Small pieces of the account client that other modules start or call: the refresh of the account's
// status reads (so that the page finds fresh answers in the answer cache), and three small reads: the carrier hook box's address, the signed-in account's own
// record and the account's notification status.
//
// Every read here is a signed-in account_call, so the answer cache and its age rules apply to each.
// The engine state's lock is taken only to copy the node id, never across a call. The hook box's
// address, once fetched, is kept in the account memory for the rest of the process (a sign-out does
// not forget it); a failed fetch keeps nothing, so the next one asks again.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// The status reads, in the order they are started; only mail_list carries a body ({"node_id"}),
// every other read an empty object.
const std::vector<std::string_view>& account_status_reads();

// Starts every status read at once and returns when all have finished; answers and failures are
// dropped (a fetched answer lands in the answer cache). Never throws.
boost::asio::awaitable<void> refresh_account_status(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking);

// The carrier hook box's address: the one kept for this account id and service address when there is
// one, else none without a token, else the `url` text of the hook_url answer (kept from then on for
// that account and service; "" included). Any failure or other
// answer gives none and keeps nothing. Never throws.
boost::asio::awaitable<std::optional<std::string>> fetch_hook_box_url(std::shared_ptr<EngineState> engine,
                                                                      std::shared_ptr<BlockingPool> blocking);

// The answers of `me` and `notify_status` (empty bodies). Throw account_call's Error.
boost::asio::awaitable<nlohmann::json> fetch_me(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking);
boost::asio::awaitable<nlohmann::json> fetch_notify_status(std::shared_ptr<EngineState> engine,
                                                           std::shared_ptr<BlockingPool> blocking);

}  // namespace corvane

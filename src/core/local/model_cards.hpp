// The card summaries of model-hub repositories that the local-models page shows, fetched side by
// side and kept in the card cache (models/cards/<slug>.json) for a week.
//
// A card is asked of the hub only when the cache holds none younger than seven days; a hub that
// cannot be reached, answers 400 to 599 or sends something that is not JSON leaves the cache as it
// was, and the older card, when there is one, is answered. Nothing here reports an error.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/http_client.hpp"
#include "core/local/hardware.hpp"

namespace corvane {

struct LocalModelState;

// How long a cached card is answered without asking the hub.
inline constexpr std::chrono::seconds kCardFreshFor{604800};
// The limit on one hub request for a card.
inline constexpr std::chrono::milliseconds kCardFetchLimit{10000};
// The most repositories one request asks for.
inline constexpr size_t kMostCardRepos = 30;

// The repository names of a comma-separated list: each piece trimmed of white space, pieces
// without "/" dropped, at most the first 30 kept, in order.
std::vector<std::string> card_repos(std::string_view list);

// The card made from one hub answer for the repository: none when the status lies between 400 and
// 599 or the body is not one JSON value. Pure.
std::optional<nlohmann::json> card_from_hub_answer(std::string_view repo, int status, std::string_view body,
                                                   const Hardware& hardware);

// One optional card per name, in the order of the names; the fetches run at the same time.
boost::asio::awaitable<std::vector<std::optional<nlohmann::json>>> fetch_model_cards(
    std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client, std::vector<std::string> repos);

}  // namespace corvane

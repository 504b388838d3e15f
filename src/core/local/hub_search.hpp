// Searching the public model hub for GGUF models, and the short description of a hub model that a
// model card shows. One hub request per search: the hub is asked to include with every hit the
// fields a card needs; each hit is scored against the search words and a list of trusted
// publishers, named, summarised and judged for this computer. Every summary is kept in the card
// cache models/cards/<slug of the repository>.json.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/common/http_client.hpp"
#include "core/config/paths.hpp"
#include "core/local/hardware.hpp"
#include "core/local/state.hpp"

namespace corvane {

// The hits for the search text, best first (at most 30). Throws Error with the HTTP client's text
// when the hub cannot be reached, answers 400 to 599, or sends a body that is not JSON.
boost::asio::awaitable<std::vector<nlohmann::json>> hub_search(std::shared_ptr<LocalModelState> state,
                                                               std::shared_ptr<HttpClient> client, std::string q);

struct HubHit {
    int64_t score = 0;
    uint64_t downloads = 0;
    nlohmann::json object;  // {"card", "downloads", "gated", "likes", "maker", "name", "repo", "updated"}
};

// One hit scored and summarised; its card is saved in the cache on the way (failures ignored).
// Blocking (the cache write).
HubHit hub_search_hit(const nlohmann::json& hit, std::string_view q, const Hardware& hardware, const AppPaths& paths);

struct HubFilter {
    std::string name;
    int64_t score = 0;
    std::string maker;
};

// The readable name, the score and the maker of a repository for the search text.
HubFilter hub_search_filter(std::string_view q, std::string_view id, uint64_t downloads);

// The card summary of a hub model (from a search hit or the hub's model answer). Pure.
nlohmann::json hub_model_card_summary(std::string_view id, const nlohmann::json& model, const Hardware& hardware);

// models/cards/, made when missing (failures ignored).
fs::path model_card_cache_dir(const AppPaths& paths);

// Writes the card as compact JSON to the cache. Throws Error with the system's text.
void save_model_card(const AppPaths& paths, std::string_view id, const nlohmann::json& card);

}  // namespace corvane

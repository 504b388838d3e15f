// The readers of the model hub's answers: a search answer (a JSON array of hits, each scored,
// named and summarised), a repository's model answer turned into its card, and the page's list of
// repositories. The first byte picks the reader (its low two bits) and, for a card, the answer's
// status; for a search the text up to the first line end is the search text, the rest the body.
//
// Properties: no reader throws; a card comes only from a status outside 400 to 599 and has the
// card's thirteen members; every search item has its eight members; everything made can be written
// out; every repository name kept holds a "/", has no white space at either end, and there are at
// most 30 of them.
#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/local/hub_search.hpp"
#include "core/local/model_cards.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

constexpr int kStatuses[] = {200, 301, 404, 500};

Hardware machine() {
    Hardware hw;
    hw.ram_mb = 16384;
    hw.gpu = Gpu{"card", "nvidia", 8192, false};
    return hw;
}

void written_out(const nlohmann::json& value, std::string_view input) {
    try {
        (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        broken("a value that cannot be written out", input);
    }
}

void card(uint8_t choice, std::string_view body) {
    const int status = kStatuses[(choice >> 2) % 4];
    std::optional<nlohmann::json> made;
    try {
        made = card_from_hub_answer("owner/model", status, body, machine());
    } catch (const std::exception& e) {
        broken("the card reader threw", e.what());
    }
    if (!made) return;
    if (status >= 400) broken("a card from a failed answer", body);
    if (!made->is_object() || made->size() != 13) broken("a card without its thirteen members", body);
    written_out(*made, body);
}

void search(std::string_view rest) {
    const size_t end = rest.find('\n');
    const std::string_view q = rest.substr(0, end);
    const std::string_view body = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    nlohmann::json parsed;
    try {
        parsed = parse_json_strict(body);
    } catch (const std::exception&) {
        return;  // answered as an unreadable body
    }
    if (!parsed.is_array()) return;
    const AppPaths paths{scratch_path(), scratch_path()};
    for (const auto& hit : parsed) {
        HubHit item;
        try {
            item = hub_search_hit(hit, q, machine(), paths);
        } catch (const std::exception& e) {
            broken("a hit that throws", e.what());
        }
        if (!item.object.is_object() || item.object.size() != 8) broken("an item without its eight members", body);
        written_out(item.object, body);
    }
}

void repos(std::string_view list) {
    const auto kept = card_repos(list);
    if (kept.size() > kMostCardRepos) broken("more than 30 repositories", list);
    for (const auto& repo : kept) {
        if (repo.find('/') == std::string::npos) broken("a repository without a slash", repo);
        if (trim_whitespace(repo) != repo) broken("a repository with white space at an end", repo);
    }
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    switch (choice & 3) {
        case 0: card(choice, rest); break;
        case 1: search(rest); break;
        default: repos(rest); break;
    }
}

}  // namespace corvane::fuzz

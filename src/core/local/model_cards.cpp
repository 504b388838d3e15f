#include "core/local/model_cards.hpp"

#include <sys/stat.h>

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/deadline.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/local/catalog.hpp"
#include "core/local/hub_search.hpp"
#include "core/local/state.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<json> parse_or_none(std::string_view text) {
    try {
        return parse_json_strict(text);
    } catch (const std::exception&) {
        // not JSON: no card
        return std::nullopt;
    }
}

struct CachedCard {
    std::optional<json> card;
    bool fresh = false;
};

// The cached card and whether it is younger than a week. A modification time in the future, or
// one that cannot be read, is not fresh.
CachedCard read_cached_card(const fs::path& file) {
    CachedCard out;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
        const std::time_t now = std::time(nullptr);
        out.fresh = info.st_mtime <= now && now - info.st_mtime < kCardFreshFor.count();
    }
    try {
        if (auto text = read_file_if_exists(file)) out.card = parse_or_none(*text);
    } catch (const std::exception&) {
        // An unreadable cache file counts as none; the next good fetch replaces it.
    }
    if (!out.card) out.fresh = false;
    return out;
}

struct HubAnswer {
    int status = 0;
    std::string body;
};

asio::awaitable<HubAnswer> ask_hub(std::shared_ptr<HttpClient> client, std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    HttpResponse response = co_await client->send(std::move(request));
    HubAnswer out;
    out.status = response.status;
    out.body = co_await read_all(*response.body);
    co_return out;
}

}  // namespace

std::vector<std::string> card_repos(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size() && out.size() < kMostCardRepos) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string_view piece = trim_whitespace(list.substr(start, comma - start));
        if (piece.find('/') != std::string_view::npos) out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

std::optional<json> card_from_hub_answer(std::string_view repo, int status, std::string_view body,
                                         const Hardware& hardware) {
    if (status >= 400 && status <= 599) return std::nullopt;
    auto model = parse_or_none(body);
    if (!model) return std::nullopt;
    return hub_model_card_summary(repo, *model, hardware);
}

namespace {

// The card of one repository, from the cache or the hub; none for a name without "/" or with "..".
asio::awaitable<std::optional<json>> fetch_model_card(std::shared_ptr<LocalModelState> state,
                                                      std::shared_ptr<HttpClient> client, std::string repo) {
    if (repo.find('/') == std::string::npos || repo.find("..") != std::string::npos) co_return std::nullopt;
    const fs::path file = model_card_cache_dir(state->paths) / (slugify(repo) + ".json");
    auto reading = run_blocking(*state->blocking, [file] { return read_cached_card(file); });
    CachedCard cached = co_await std::move(reading);
    if (cached.fresh) co_return cached.card;

    std::optional<HubAnswer> answer;
    try {
        auto asking = ask_hub(client, model_hub_address() + "/api/models/" + repo);
        answer = co_await within(kCardFetchLimit, std::move(asking));
    } catch (const std::exception& e) {
        spdlog::debug("the card of {}: {}", repo, e.what());
    }
    if (!answer) co_return cached.card;

    auto making = run_blocking(*state->blocking, [state, repo, answer = std::move(*answer)]() -> std::optional<json> {
        auto card = card_from_hub_answer(repo, answer.status, answer.body, state->hardware.probe());
        if (!card) return std::nullopt;
        try {
            save_model_card(state->paths, repo, *card);
        } catch (const std::exception& e) {
            // The card is answered all the same; the next request asks the hub again.
            spdlog::debug("caching the card of {}: {}", repo, e.what());
        }
        return card;
    });
    std::optional<json> card = co_await std::move(making);
    co_return card ? card : cached.card;
}

}  // namespace

asio::awaitable<std::vector<std::optional<json>>> fetch_model_cards(std::shared_ptr<LocalModelState> state,
                                                                    std::shared_ptr<HttpClient> client,
                                                                    std::vector<std::string> repos) {
    // One task per repository; each puts its card in its own slot and then says so on the channel,
    // which has room for every task's word, so no task ever waits on it.
    using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto executor = co_await asio::this_coro::executor;
    auto finished = std::make_shared<Finished>(executor, repos.size());
    auto cards = std::make_shared<std::vector<std::optional<json>>>(repos.size());
    for (size_t i = 0; i < repos.size(); ++i) {
        auto fetch = fetch_model_card(state, client, repos[i]);
        asio::co_spawn(executor, std::move(fetch), [finished, cards, i](std::exception_ptr, std::optional<json> card) {
            (*cards)[i] = std::move(card);  // fetch_model_card never throws
            finished->try_send(boost::system::error_code{});
        });
    }
    for (size_t i = 0; i < repos.size(); ++i) co_await finished->async_receive(asio::use_awaitable);
    co_return std::move(*cards);
}

}  // namespace corvane

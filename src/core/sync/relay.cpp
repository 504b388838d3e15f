#include "core/sync/relay.hpp"

#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_memory.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/state/state.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/bundles.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Every relay request: 3 s to connect, 20 s in all.
HttpRequest relay_request(std::string method, std::string url, const TeamKey& key) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"x-cvn-team", relay_mailbox_id(key)});
    request.connect_timeout = std::chrono::seconds(3);
    request.timeout = std::chrono::seconds(20);
    return request;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

void check_status(int status, const std::string& url) {
    if (!is_success(status)) throw Error(http_status_error_text(status, url));
}

// A relay answer is read whole, up to what a peer may send directly (a mailbox item is a bundle).
asio::awaitable<std::string> read_relay_answer(ByteStream& body, const std::string& url) {
    std::optional<std::string> whole = co_await read_at_most(body, kPeerBodyLimit);
    if (!whole) throw Error(fmt::format("{} answered with more than {} bytes", url, kPeerBodyLimit));
    co_return std::move(*whole);
}

// Sends the request and gives its whole body; a status outside 2xx is an error.
asio::awaitable<std::string> send_checked(const HttpClient& client, HttpRequest request) {
    const std::string url = request.url;
    HttpResponse response = co_await client.send(std::move(request));
    check_status(response.status, url);
    std::string body = co_await read_relay_answer(*response.body, url);
    co_return body;
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

std::optional<std::string> relay_base(const std::optional<std::string>& relay_url) {
    if (!relay_url) return std::nullopt;
    std::string base = *relay_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return std::nullopt;
    return base;
}

std::vector<std::string> relay_item_names(std::string_view answer) {
    const nlohmann::json items = try_parse_json_strict(answer);
    if (!items.is_array()) throw Error(json_decode_error_text("expected a JSON array of item names"));
    std::vector<std::string> names;
    for (const auto& item : items) {
        if (!item.is_string()) throw Error(json_decode_error_text("expected a JSON array of item names"));
        names.push_back(item.get<std::string>());
    }
    return names;
}

asio::awaitable<void> relay_address_book(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool>,
                                         std::string base, TeamKey key, Hello own, std::vector<PeerConfig> peers) {
    const HttpClient& client = *engine->http_client;

    HttpRequest publish = relay_request("POST", fmt::format("{}/book.php?op=set&node={}", base, percent_encode(own.id)), key);
    publish.headers.push_back({"content-type", "application/octet-stream"});
    publish.body = seal_body(key, hello_to_json(own));
    {
        const std::string url = publish.url;
        HttpResponse published = co_await client.send(std::move(publish));
        check_status(published.status, url);
    }

    for (const PeerConfig& peer : peers) {
        HttpRequest lookup = relay_request("GET", fmt::format("{}/book.php?op=get&node={}", base, percent_encode(peer.id)), key);
        const std::string url = lookup.url;
        HttpResponse answer = co_await client.send(std::move(lookup));
        if (answer.status == 404) continue;  // the book has no entry for it
        check_status(answer.status, url);
        std::string sealed = co_await read_relay_answer(*answer.body, url);
        std::string plain = open_sealed_body(key, sealed);
        Hello hello;
        try {
            hello = hello_from_json(plain);
        } catch (const std::exception& e) {
            // An entry that is no Hello teaches nothing; the peer is tried without it.
            spdlog::debug("relay book entry of {} is no Hello: {}", peer.id, e.what());
            continue;
        }
        // Stored under the configured id: the book entry is only trusted for where the peer listens.
        engine->sync_shared->set_learned(peer.id, std::move(hello.addresses));
    }
}

asio::awaitable<void> relay_take_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                    std::string base, TeamKey key) {
    std::string own_id;
    SyncConfig settings;
    {
        auto config = co_await engine->config.read();
        own_id = config->node.id;
        settings = config->sync;
    }
    const HttpClient& client = *engine->http_client;

    std::vector<std::string> names;
    {
        HttpRequest list = relay_request("GET", fmt::format("{}/relay.php?op=list&for={}", base, percent_encode(own_id)), key);
        std::string body = co_await send_checked(client, std::move(list));
        names = relay_item_names(body);
    }

    // An item that cannot be had or applied now stays for the next cycle, and the ones after it are
    // still tried; the take-in then fails with the last such error. One that can never be used (it
    // does not open under the team key, or is no bundle) is deleted, so it stops coming back.
    std::optional<std::string> failure;
    for (const std::string& name : names) {
        if (!is_mailbox_item_name(name)) continue;
        const std::string item_query = fmt::format("for={}&name={}", percent_encode(own_id), percent_encode(name));

        std::exception_ptr error;
        std::optional<Bundle> bundle;
        try {
            HttpRequest get = relay_request("GET", fmt::format("{}/relay.php?op=get&{}", base, item_query), key);
            std::string sealed = co_await send_checked(client, std::move(get));
            try {
                bundle = bundle_from_json(open_sealed_body(key, sealed));
            } catch (const std::exception& e) {
                spdlog::warn("relay mailbox item {} is unusable and is deleted: {}", name, e.what());
            }
            // What a removed computer left is never applied; it is deleted like an unusable item.
            if (bundle && bundle->from && is_removed_peer(settings, bundle->from->id)) {
                spdlog::debug("relay mailbox item {} is from removed computer {} and is deleted", name,
                              bundle->from->id);
                bundle.reset();
            }
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (!error && bundle) {
            try {
                if (bundle->from) co_await remember_peer(engine, *blocking, *bundle->from);
                co_await apply_bundle(engine, blocking, std::move(*bundle));
            } catch (const std::exception&) {
                error = std::current_exception();
            }
        }
        if (error) {
            failure = error_text(error);
            continue;
        }
        try {
            HttpRequest del = relay_request("GET", fmt::format("{}/relay.php?op=del&{}", base, item_query), key);
            // Only a transport failure counts for a deletion; the answer is read to keep the connection.
            HttpResponse deleted = co_await client.send(std::move(del));
            co_await read_all_or_empty(*deleted.body);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) throw Error(*failure);
}

asio::awaitable<void> relay_leave(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                  std::string base, TeamKey key, PeerConfig peer, std::string direct_error,
                                  PeerSyncStatus& status, uint64_t part_budget) {
    std::string own_id;
    {
        auto config = co_await engine->config.read();
        own_id = config->node.id;
    }
    // While the relay is paused after a refused put, nothing is built or put; the take-in goes on.
    KeptPutPause& pause = engine->sync_shared->relay_pause;
    if (const auto at = engine->account_memory->clock(); const std::optional<PutPause> held = pause.holding(base, at)) {
        status.last_error = paused_put_text(direct_error, *held, at);
        co_return;
    }
    std::exception_ptr error;
    bool left = false;
    try {
        std::optional<std::string> stored = co_await sync_kv_get(engine, *blocking, sent_mark_key(peer.id));
        std::string since = stored.value_or(kNoSentMark);
        // Taken before the bundle is built: a change made while it is built travels next time.
        std::string mark = rfc3339(now());
        std::vector<Bundle> parts;
        std::vector<std::string> held_back;
        {
            BundleSince built = co_await bundle_since(engine, blocking, since, kMailboxPassBudget);
            // Cut short by the budget, it reaches that far; the cycles after it carry the rest.
            if (built.reached) mark = std::move(*built.reached);
            // In parts the peer's take-in can read; what is too large for any part waits for a
            // direct exchange, as with the account mailbox.
            std::tie(parts, held_back) = split_bundle(built.bundle, part_budget);
        }
        const std::size_t waiting = co_await note_held_back(engine, *blocking, peer.id, std::move(held_back));
        status.waiting_large = waiting;
        const HttpClient& client = *engine->http_client;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            HttpRequest put = relay_request(
                "POST",
                fmt::format("{}/relay.php?op=put&to={}&from={}", base, percent_encode(peer.id), percent_encode(own_id)),
                key);
            put.headers.push_back({"content-type", "application/octet-stream"});
            put.body = seal_body(key, bundle_to_json(parts[i]));
            const std::string url = put.url;
            int answered = 0;
            std::optional<std::string> failed;
            try {
                HttpResponse response = co_await client.send(std::move(put));
                answered = response.status;
                check_status(response.status, url);
                co_await read_relay_answer(*response.body, url);
            } catch (const std::exception& e) {
                failed = e.what();
            }
            // A refusal or no answer pauses the puts to this relay, with one warning as the pause
            // starts or grows.
            if (failed && !is_success(answered)) {
                const std::optional<std::chrono::seconds> grown =
                    pause.note_refused(base, answered, *failed, engine->account_memory->clock());
                if (grown)
                    spdlog::warn("relay {} refused a bundle ({}); the next one waits {} s", base, *failed,
                                 grown->count());
            }
            if (!failed) pause.note_taken();
            // The sent mark stays: the next hand-out carries every part again.
            if (failed && parts.size() > 1) throw Error(fmt::format("part {} of {}: {}", i + 1, parts.size(), *failed));
            if (failed) throw Error(*failed);
        }
        if (!parts.empty()) {
            co_await sync_kv_set(engine, *blocking, sent_mark_key(peer.id), mark);
            left = true;
        }
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        status.last_error = fmt::format("{}; mailbox: {}", direct_error, error_text(error));
        co_return;
    }
    status.route = "mailbox";
    if (!left) {
        status.last_error = direct_error;
        co_return;
    }
    status.last_ok = rfc3339(now());
    status.last_error = fmt::format("not reachable directly; left a bundle in the mailbox ({})", direct_error);
}

}  // namespace corvane

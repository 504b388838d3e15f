/*
 * Asks the account service for status answers, either all together to warm the answer cache or one
 * at a time for a caller. refresh_account_status builds one status_read per listed op and waits
 * for the whole set, ignoring what each returned. fetch_hook_box_url looks in the account memory
 * first and calls the service only on a miss. fetch_me and fetch_notify_status pass straight
 * through to account_call, so their errors reach the caller, while the other two turn a failed
 * call into a plain result.
 */
#include "core/account/service/status_refresh.hpp"

#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/common/gather.hpp"
#include "core/common/task_group.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Returns a copy of the id, so the config guard ends with this coroutine and callers hold none
// during their calls.
asio::awaitable<std::string> read_node_id(const std::shared_ptr<EngineState>& engine) {
    auto config = co_await engine->config.read();
    co_return config->node.id;
}

// One status read; what it gives (or how it fails) is for the answer cache alone. True when it was
// answered.
asio::awaitable<bool> status_read(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                  std::string op, nlohmann::json body) {
    // A failure is caught inside the single read, so gather_all is handed a plain false instead of
    // an exception.
    try {
        co_await account_call(std::move(engine), std::move(blocking), std::move(op), std::move(body), true);
        co_return true;
    } catch (const std::exception& e) {
        // The refresh only warms the cache; the page's own read meets the failure again.
        spdlog::debug("account status read: {}", e.what());
    }
    co_return false;
}

}  // namespace

const std::vector<std::string_view>& account_status_reads() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid; the entries are views of string literals, which live as long.
    static const std::vector<std::string_view> reads{"nodes",       "me",          "devices",      "mail_list",
                                                     "totp_status", "notify_status", "content",    "backup_info",
                                                     "invite_list", "people_list", "shared_list"};
    return reads;
}

asio::awaitable<void> refresh_account_status(std::shared_ptr<EngineState> engine,
                                             std::shared_ptr<BlockingPool> blocking) {
    const std::string node_id = co_await read_node_id(engine);
    std::vector<asio::awaitable<bool>> reads;
    for (std::string_view op : account_status_reads()) {
        nlohmann::json body = nlohmann::json::object();
        if (op == "mail_list") body["node_id"] = node_id;
        // An asio awaitable does not run until it is awaited, so this only prepares the read. Its
        // parameters are taken by value because the loop's body and the temporary op text are gone
        // by the time it runs.
        reads.push_back(status_read(engine, blocking, std::string(op), std::move(body)));
    }
    co_await gather_all(std::move(reads));
}

asio::awaitable<std::optional<std::string>> fetch_hook_box_url(std::shared_ptr<EngineState> engine,
                                                               std::shared_ptr<BlockingPool> blocking) {
    AccountMemory& memory = *engine->account_memory;
    std::string whose;
    {
        auto config = co_await engine->config.read();
        // The line break keeps the two parts apart: id "ab" with address "c" gives "ab\nc", while
        // "a" with "bc" gives "a\nbc". A change of account or of service address therefore misses
        // the kept entry.
        whose = config->account.account_id.value_or("") + "\n" + config->account.service_url;
    }
    // Tried before the token is read, so a hit needs neither a sign-in nor a call.
    if (std::optional<std::string> kept = memory.hook_box_url(whose)) co_return kept;
    std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    if (!token) co_return std::nullopt;
    std::string node_id = co_await read_node_id(engine);
    nlohmann::json body{{"node_id", std::move(node_id)}};
    nlohmann::json answer;
    try {
        std::string op = "hook_url";
        answer = co_await account_call(engine, blocking, std::move(op), std::move(body), true);
    } catch (const std::exception& e) {
        // No address this time: the phone line asks again at its next drain.
        spdlog::debug("hook box address: {}", e.what());
        co_return std::nullopt;
    }
    if (!answer.is_object()) co_return std::nullopt;
    auto url = answer.find("url");
    if (url == answer.end() || !url->is_string()) co_return std::nullopt;
    std::string address = url->get<std::string>();
    // Reached only with a text url, so a failed or malformed answer never replaces a kept address.
    // The address is copied in because it is also returned.
    memory.set_hook_box_url(std::move(whose), address);
    co_return address;
}

// Sends the same op and empty object as the "me" entry of account_status_reads, so both put the
// same question to the account client.
asio::awaitable<nlohmann::json> fetch_me(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    std::string op = "me";
    nlohmann::json body = nlohmann::json::object();
    co_return co_await account_call(std::move(engine), std::move(blocking), std::move(op), std::move(body), true);
}

// Pairs with the "notify_status" entry of the refresh in the same way: same op, same empty object.
asio::awaitable<nlohmann::json> fetch_notify_status(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking) {
    std::string op = "notify_status";
    nlohmann::json body = nlohmann::json::object();
    co_return co_await account_call(std::move(engine), std::move(blocking), std::move(op), std::move(body), true);
}

}  // namespace corvane

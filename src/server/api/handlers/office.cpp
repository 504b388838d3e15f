/*
 * Answers the office settings, access and waiting-list requests as coroutines over the engine's
 * config, its secrets and the account service. Reads copy what they need inside a short scope and
 * build the JSON afterwards, and secrets and the agent scan are handled through run_blocking. A
 * settings post checks the address first, then files the key, then changes the config, so a
 * refused address leaves both stores as they were. The access answer combines the local enabled
 * switch with up to two account-service reads, each under its own time limit.
 */
#include "server/api/handlers/office.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/office/office_line.hpp"
#include "core/record/json_body.hpp"
#include "core/record/members.hpp"
#include "core/record/record_io.hpp"
#include "core/team/agents.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/office_records.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Reading, writing and erasing the line key all go through this one name; with another value an
// already stored key would no longer be found.
constexpr const char* kLineKeySecret = "office_line_key";
constexpr const char* kBadAddress = "the office address starts with http:// or https://, for example http://localhost:8080";
// Sent as the feature when joining the waiting list and looked for in the status answer, so both
// uses must stay equal.
constexpr const char* kFeature = "vr_office";

// The answer of an account-service read, or nothing when it failed or took longer than `limit`.
asio::awaitable<std::optional<json>> account_read(std::chrono::milliseconds limit, asio::awaitable<json> reading) {
    try {
        co_return co_await within(limit, std::move(reading));
    } catch (const std::exception& e) {
        // The caller gets nothing in either case, so a timeout and a failed read look the same to
        // get_office_access, which then keeps its false defaults.
        spdlog::debug("office access: {}", e.what());
        co_return std::nullopt;
    }
}

}  // namespace

http::Answer get_office_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                 http::Request&) {
    OfficeConfig settings;
    std::string node_id;
    {
        // The config read ends with this block; the copies let the slower steps below run without
        // holding it.
        auto config = co_await state->config.read();
        settings = config->office;
        node_id = config->node.id;
    }
    struct Facts {
        bool key_set = false;
        std::vector<AgentEntry> agents;
    };
    // Capturing the shared_ptr by value keeps the engine state alive for as long as the job runs
    // on its worker.
    auto reading = [state] {
        Facts facts;
        try {
            const Secrets secrets = load_secrets_kept(state->app_paths, state->secrets);
            auto it = secrets.find(kLineKeySecret);
            // A key of nothing but white space counts as not set. Only this yes or no leaves the
            // job, not the key's text.
            facts.key_set = it != secrets.end() && !trim_whitespace(it->second).empty();
        } catch (const std::exception&) {
            facts.key_set = false;  // unreadable secrets: no key to tell of
        }
        // A try of its own keeps the two reads independent: when the secrets fail, the agents are
        // still listed.
        try {
            facts.agents = scan_agents(state->app_paths);
        } catch (const std::exception& e) {
            spdlog::debug("office settings: the agents could not be listed: {}", e.what());
            facts.agents.clear();
        }
        return facts;
    };
    Facts facts = co_await run_blocking(*node->blocking, std::move(reading));
    OfficeState& office = *state->office_state;
    std::map<std::string, LineState> lines;
    {
        // Copied under the lock, so the items below are built from one fixed view without holding
        // the mutex. No co_await may stand in this scope: a std::mutex has to be unlocked by the
        // thread that locked it, and a coroutine can resume on another.
        std::lock_guard lock(office.lines_mutex);
        lines = office.lines;
    }
    json files_root = nullptr;
    {
        std::lock_guard lock(office.files_root_mutex);
        if (office.files_root) files_root = *office.files_root;
    }
    json agents = json::array();
    for (const AgentEntry& agent : facts.agents) agents.push_back(office_agent_item(agent, node_id, lines));
    co_return http::json_response(json{{"agents", std::move(agents)},
                                       {"config", json(record_to_json(settings))},
                                       {"files_root", std::move(files_root)},
                                       {"key_set", facts.key_set},
                                       {"local", office_address_is_local(settings.address)}});
}

http::Answer set_office_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, OfficeBody body,
                                 http::Request&) {
    std::optional<std::string> address;
    if (body.config.address) {
        address = std::string(without_trailing_slashes(trim_whitespace(*body.config.address)));
        if (!address->starts_with("http://") && !address->starts_with("https://")) throw Error(kBadAddress, 400);
        read_office_address(*address);  // one that does not read, a user part included, is refused with its reason
    }
    const std::optional<std::string> key = typed_secret(body.key);
    // With no key and no clear_key the secrets are not touched, so saving the address alone keeps
    // the stored key.
    if (body.clear_key || key) {
        auto filing = [state, clear = body.clear_key, key] {
            change_secrets(state->app_paths, state->secrets, [&](Secrets& secrets) {
                // clear_key wins over a key sent in the same body. The else branch is reached only
                // when key holds a value, which the condition around this job ensures.
                if (clear) secrets.erase(kLineKeySecret);
                else secrets[kLineKeySecret] = std::string(trim_whitespace(*key));
            });
        };
        co_await run_blocking(*node->blocking, std::move(filing));
    }
    // A member the body left out keeps the stored setting.
    auto change = [address, enabled = body.config.enabled](AppConfig& config) {
        if (address) config.office.address = *address;
        if (enabled) config.office.enabled = *enabled;
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(change));
    co_await std::move(step);
    co_return http::ok_response();
}

http::Answer get_office_access(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    bool enabled = false;
    {
        auto config = co_await state->config.read();
        enabled = config->office.enabled;
    }
    bool signed_in = false, owner = false, notified = false;
    auto me_read = fetch_me(state, node->blocking);
    if (std::optional<json> me = co_await account_read(node->office_access_read, std::move(me_read))) {
        signed_in = true;
        const json* account = json_member(*me, "account");
        const json* mark = account ? json_member(*account, "owner") : nullptr;
        // Only a JSON true makes an owner: the text "true", the number 1 or a missing member
        // leaves it false. is_boolean is asked first because get<bool> throws on other types.
        owner = mark && mark->is_boolean() && mark->get<bool>();
    }
    // An owner has the office open anyway, so the second read is skipped and notified stays false.
    // For others the two limits add up, 8 s and 8 s making 16 s at worst.
    if (signed_in && !owner) {
        auto status_read = fetch_notify_status(state, node->blocking);
        if (std::optional<json> status = co_await account_read(node->office_access_read, std::move(status_read))) {
            const json* features = json_member(*status, "features");
            notified = features && features->is_array() &&
                       std::any_of(features->begin(), features->end(), [](const json& f) { return f == kFeature; });
        }
    }
    // An owner gets open true even with enabled false; anyone else, signed in or not, gets the
    // value of enabled.
    nlohmann::ordered_json answer{
        {"notified", notified}, {"open", owner || enabled}, {"owner", owner}, {"signed_in", signed_in}};
    co_return http::json_response(answer);
}

http::Answer set_office_notify(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, NotifyBody body,
                               http::Request&) {
    json ask{{"feature", kFeature}, {"leave", body.leave}};
    // No time limit and no catch here, unlike the access route: a failed call leaves this handler
    // as an exception.
    auto calling = account_call(state, node->blocking, "notify_join", std::move(ask), true);
    json answer = co_await std::move(calling);
    co_return http::json_response(answer);
}

// The routes of this area.
void add_office_routes(NodeRoutes& routes) {
    routes.get("/api/office", get_office_settings, fails_400);
    routes.post<OfficeBody>("/api/office", set_office_settings, fails_400);
    routes.get("/api/office/access", get_office_access, fails_400);
    routes.post<NotifyBody>("/api/office/notify", set_office_notify, fails_400);
}

}  // namespace corvane

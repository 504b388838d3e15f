#include "server/api/handlers/triggers.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/config/settings_secrets.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/turn/automation_fires.hpp"
#include "core/turn/entries.hpp"
#include "core/connectors/hook_calls.hpp"
#include "core/connectors/hook_runs.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/api/records/connector_records.hpp"
#include "server/api/router.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The first automation whose id is `id` exactly (and that `also` accepts), copied under the read lock.
asio::awaitable<std::optional<TriggerConfig>> copy_trigger(EngineState& state, std::string_view id,
                                                           bool (*also)(const TriggerConfig&) = nullptr) {
    auto config = co_await state.config.read();
    for (const TriggerConfig& t : config->triggers)
        if (t.id == id && (!also || also(t))) co_return t;
    co_return std::nullopt;
}

bool takes_web_calls(const TriggerConfig& t) { return t.enabled && t.kind == TriggerKind::webhook; }

// The answer to a web call turned away unheard: when to try again.
http::Response turned_away(HookRefusals::Clock::duration wait) {
    http::Response later = http::empty_response(429);
    later.headers.set("retry-after", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
    return later;
}

asio::awaitable<void> change_triggers(std::shared_ptr<NodeContext> node,
                                      std::function<void(std::vector<TriggerConfig>&)> change, SecretPlan secrets = {}) {
    auto state = current_engine_state(node->handle);
    auto whole = [change = std::move(change)](AppConfig& config) {
        change(config.triggers);
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(secrets), std::move(whole));
    co_await std::move(step);
}

}  // namespace

std::string presented_hook_token(std::optional<std::string_view> authorization, std::string_view query) {
    if (authorization) {
        const std::string_view value = *authorization;
        const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            return c == '\t' || (c >= 0x20 && c < 0x7f);
        });
        if (printable && value.size() >= 7 && value.starts_with("Bearer ")) return std::string(value.substr(7));
    }
    for (auto& [name, value] : form_pairs(query))
        if (name == "token") return value;
    return {};
}

http::Answer list_triggers(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    std::vector<TriggerConfig> triggers;
    {
        auto config = co_await state->config.read();
        triggers = config->triggers;
    }
    for (TriggerConfig& t : triggers) t.token = shown_secret_ref(t.token);
    co_return http::json_response(triggers_json(triggers));
}

http::Answer save_trigger(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, TriggerConfig trigger,
                          http::Request& request) {
    trigger.id = slugify(trigger.id);
    if (trigger.id.empty()) throw Error("trigger id is empty", 400);
    // A web call's token: one is made when none is given (and told in the answer, this once); one
    // given that is too short to withstand guessing is refused. A stored reference stays as it is.
    std::optional<std::string> made;
    if (trigger.kind == TriggerKind::webhook) {
        const std::string given = trigger.token.value_or("");
        if (given.empty()) {
            made = new_hook_token();
            trigger.token = *made;
        } else if (!is_secret_ref(given) && given.size() < kHookTokenMinLength) {
            throw Error(std::string(kShortHookToken), 400);
        }
    }
    SecretPlan plan;
    plan.take(trigger.token, hook_token_secret_name(trigger.id));
    // The token is filed with the automation as one unit: a secrets.toml or a config.toml that
    // cannot be written fails the request with nothing saved.
    auto change = [trigger = std::move(trigger)](std::vector<TriggerConfig>& triggers) {
        std::erase_if(triggers, [&](const TriggerConfig& t) { return t.id == trigger.id; });
        triggers.push_back(trigger);
    };
    co_await change_triggers(node, std::move(change), std::move(plan));
    if (made) co_return http::json_response(record_to_json(MadeTokenAnswer{true, std::move(*made)}));
    co_return http::ok_response();
}

http::Answer delete_trigger(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto change = [id = std::string(request.param("id"))](std::vector<TriggerConfig>& triggers) {
        std::erase_if(triggers, [&](const TriggerConfig& t) { return t.id == id; });
    };
    co_await change_triggers(node, std::move(change));
    co_return http::ok_response();
}

http::Answer fire_trigger(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                          http::Request& request) {
    std::optional<TriggerConfig> trigger = co_await copy_trigger(*state, request.param("id"));
    if (!trigger) throw Error("no such trigger", 400);
    // The run's chat is made before the answer: an automation whose agent is gone, or with no model to
    // use, says why here rather than "started" with nothing run.
    std::string chat_id = co_await open_trigger_chat(state, node->blocking, *trigger);
    state->background_tasks->spawn(node->executor,
                                   manual_fire(state, node->blocking, std::move(*trigger), std::move(chat_id)));
    co_return http::json_response(record_to_json(StartedAnswer{}));
}

http::Answer receive_hook(std::shared_ptr<NodeContext> node, std::shared_ptr<HookRefusals> refusals,
                          std::shared_ptr<HookRuns> runs, http::Request& request) {
    const std::string id(request.param("id"));
    const std::string address = request.peer.value_or("");
    if (auto wait = refusals->wait_for(id, address, HookRefusals::Clock::now())) co_return turned_away(*wait);
    auto state = current_engine_state(node->handle);
    std::optional<TriggerConfig> trigger = co_await copy_trigger(*state, id, takes_web_calls);
    std::string expected = trigger ? trigger->token.value_or("") : std::string();
    if (is_secret_ref(expected)) {
        auto lookup = [state, ref = expected]() -> std::string {
            try {
                return find_secret_ref(load_secrets_kept(state->app_paths, state->secrets), ref).value_or("");
            } catch (const std::exception&) {
                return {};  // an unreadable secrets.toml holds no usable token: the call is refused
            }
        };
        expected = co_await run_blocking(*node->blocking, std::move(lookup));
    }
    const std::string presented = presented_hook_token(request.headers.get("authorization"), request.query);
    // No such automation and a wrong token are answered alike and count alike, so that a caller
    // learns nothing of which ids exist. Calls sent together were all let through above before any
    // was refused: the verdict is settled with the refusals counted since, so that no more of them
    // learn it than calls sent one after another would.
    const bool right = trigger && !expected.empty() && same_key(presented, expected);
    if (auto wait = refusals->settle(id, address, right, HookRefusals::Clock::now())) co_return turned_away(*wait);
    if (!right) co_return http::empty_response(401);
    // The caller has proven itself: only now is its body read.
    request.unproven_caller = false;
    if (request.read_body) request.body = co_await request.read_body(http::DEFAULT_BODY_LIMIT);
    std::string body = read_text_body(request.body);
    // The run keeps its place until it ends; a call that finds every place taken starts nothing.
    std::optional<AsyncSlots::Hold> place = runs->try_start(id);
    if (!place) throw Error(std::string(kHookBusy), 429);
    auto run = hook_fire(state, node->blocking, std::move(*trigger), std::move(body));
    state->background_tasks->spawn(node->executor, run_holding(std::move(*place), std::move(run)));
    co_return http::json_response(record_to_json(AcceptedAnswer{}));
}

// The routes of this area.
void add_triggers_routes(NodeRoutes& routes) {
    routes.get("/api/triggers", list_triggers, fails_400);
    routes.post<TriggerConfig>("/api/triggers", save_trigger, fails_400);
    routes.del("/api/triggers/:id", delete_trigger, fails_400);
    routes.post("/api/triggers/:id/fire", fire_trigger, fails_400);
    // The refused web calls, by automation id and caller, kept as long as the router.
    auto refusals = std::make_shared<HookRefusals>();
    // The places of the web calls' runs, by automation id, kept as long as the router.
    auto runs = std::make_shared<HookRuns>();
    routes.post("/api/hooks/:id",
                [node = routes.node(), refusals, runs](http::Request& request) {
                    return receive_hook(node, refusals, runs, request);
                },
                fails_400.body_read_by_handler());
}

}  // namespace corvane

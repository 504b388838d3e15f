#include "server/api/handlers/defaults.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/reach/account_nodes.hpp"
#include "core/account/reach/computer_models.hpp"
#include "core/common/text.hpp"
#include "core/config/defaults.hpp"
#include "core/state/default_choices.hpp"
#include "core/state/state.hpp"
#include "core/providers/model_ref.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/change_stamp.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/model_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

http::asio::awaitable<std::string> my_node_id(EngineState& state) {
    auto config = co_await state.config.read();
    co_return config->node.id;
}

bool has_whitespace(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (whitespace_length_at(text, i) > 0) return true;
    return false;
}

bool has_set_slot(const std::vector<std::string>& slots) {
    for (const auto& slot : slots)
        if (!trim_whitespace(slot).empty()) return true;
    return false;
}

// The defaults of a computer that never saved any, made from config.toml's `default_model`: a
// model of a local service (other than "starter") is pinned to this computer, as it runs only here.
Defaults seed_defaults(const std::optional<std::string>& default_model, const std::string& me,
                       const ProviderRegistry& registry) {
    Defaults seed;
    if (!default_model) return seed;
    auto ref = split_model_ref(*default_model);
    if (!ref) return seed;
    auto provider = find_provider(registry, ref->provider);
    bool pinned = !ref->provider.starts_with("pc-") && ref->provider != "starter" && provider &&
                  provider->locality() == Locality::local;
    seed.all.push_back(pinned ? "@" + me + "/" + *default_model : *default_model);
    return seed;
}

// The name for a computer that the account's list does not name.
constexpr const char* kAnotherComputer = "another computer";

// Makes sure the choices pinned to other computers can be reached from here: a computer whose
// provider the registry lacks gets one. Failures are logged; the saved choices stand.
http::asio::awaitable<void> reach_pinned_choices(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                                 std::vector<std::string> choices, std::string me) {
    std::vector<std::string> wanted;
    for (const auto& choice : choices) {
        auto pinned = split_pinned_model_ref(choice);
        if (pinned && pinned->node_id != me &&
            std::find(wanted.begin(), wanted.end(), pinned->node_id) == wanted.end())
            wanted.push_back(pinned->node_id);
    }
    if (wanted.empty()) co_return;
    std::vector<PeerNode> peers;
    try {
        peers = co_await state->account_nodes->list_peer_nodes();
    } catch (const std::exception& e) {
        // The computers are then named "another computer"; their providers are still made.
        spdlog::debug("the account's computers cannot be listed: {}", e.what());
    }
    for (const auto& node_id : wanted) {
        {
            auto registry = co_await state->provider_registry.read();
            if (*registry && find_provider(**registry, computer_provider_id(node_id))) continue;
        }
        auto peer = std::find_if(peers.begin(), peers.end(), [&](const PeerNode& p) { return p.node_id == node_id; });
        std::string name = peer == peers.end() ? kAnotherComputer : peer->name;
        try {
            auto adding = use_computer_models(state, *node->blocking, node_id, name, true);
            co_await std::move(adding);
        } catch (const std::exception& e) {
            spdlog::warn("reaching the models of computer {}: {}", node_id, e.what());
        }
    }
}

}  // namespace

std::optional<std::string> default_choice_refusal(std::string_view choice, std::string_view node_id) {
    if (choice.empty()) return std::nullopt;
    if (!has_whitespace(choice) && parse_remote_model_ref(choice, node_id)) return std::nullopt;
    return std::string(choice) + " is not a model this app knows";
}

http::Answer get_defaults(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    std::string me = co_await my_node_id(*state);
    // What is stored, and whether a file is there at all: a seed is written only where none is, never
    // over a file that does not read (the other computers would take the seed from it).
    struct Stored {
        std::optional<Defaults> defaults;
        bool missing = false;
    };
    auto read_job = [dir = state->app_paths.account_dir] {
        return Stored{load_defaults(dir), !exists_itself(dir / "defaults.json")};
    };
    auto reading = run_blocking(*node->blocking, std::move(read_job));
    Stored read = co_await std::move(reading);
    std::optional<Defaults> stored = std::move(read.defaults);

    std::shared_ptr<const ProviderRegistry> registry;
    {
        auto guard = co_await state->provider_registry.read();
        registry = *guard ? *guard : std::make_shared<const ProviderRegistry>();
    }
    Defaults defaults;
    if (stored) {
        defaults = std::move(*stored);
    } else {
        std::optional<std::string> default_model;
        {
            auto config = co_await state->config.read();
            default_model = config->default_model;
        }
        defaults = seed_defaults(default_model, me, *registry);
        if (read.missing && !defaults.all.empty()) {
            auto job = [defaults, dir = state->app_paths.account_dir] {
                try {
                    // Looked at again under the lock: a choice saved since the reading above stays.
                    seed_defaults_if_missing(defaults, dir);
                } catch (const std::exception& e) {
                    // The answer shows the seed all the same; the next look tries again.
                    spdlog::warn("writing the first default models: {}", e.what());
                }
            };
            auto seeding = run_blocking(*node->blocking, std::move(job));
            co_await std::move(seeding);
        }
    }

    DefaultsAnswer answer;
    std::vector<ModelRef> usable;
    for (const auto& choice : default_choices_for_device(defaults, me))
        if (DefaultChoice judged = judge_default_choice(choice, me, *registry); judged.model) usable.push_back(*judged.model);
    answer.in_use = model_refs_in_use(usable);
    auto own_list = defaults.devices.find(me);
    answer.own = own_list != defaults.devices.end() && has_set_slot(own_list->second);
    answer.all = std::move(defaults.all);
    answer.devices = std::move(defaults.devices);
    answer.me = std::move(me);
    co_return http::json_response(record_to_json(answer));
}

http::Answer set_defaults(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, DefaultsSet body,
                          http::Request&) {
    std::string me = co_await my_node_id(*state);

    auto job = [body, me, dir = state->app_paths.account_dir] {
        const bool own_list = body.device && !body.device->empty();
        const bool sets_own = own_list && body.choices && has_set_slot(*body.choices);
        std::vector<std::string> to_check;
        if (body.all) to_check = *body.all;
        if (sets_own) to_check.insert(to_check.end(), body.choices->begin(), body.choices->end());
        for (const auto& choice : to_check)
            if (auto refusal = default_choice_refusal(choice, me)) throw Error(*refusal, 400);
        // Checked before the stored file is read: one that does not read is set aside only for a change
        // that is saved.
        Defaults defaults = change_defaults(dir, [&](Defaults& stored) {
            if (body.all) stored.all = *body.all;
            if (sets_own)
                stored.devices[*body.device] = *body.choices;
            else if (own_list)
                stored.devices.erase(*body.device);
        });
        return default_choices_for_device(defaults, me);
    };
    auto saving = run_blocking(*node->blocking, std::move(job));
    std::vector<std::string> mine = co_await std::move(saving);
    auto reaching = reach_pinned_choices(node, state, std::move(mine), me);
    co_await std::move(reaching);
    // Open windows reload; the layer raises the stamp once more and schedules the sync.
    raise_change_stamp();
    co_return http::ok_response();
}

http::Answer set_default_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, DefaultModel body,
                               http::Request&) {
    if (!split_model_ref(body.model)) throw Error("model must be provider/model", 400);
    auto change = [model = body.model](AppConfig& current) {
        current.default_model = model;
        return true;
    };
    auto saving = change_engine_config(state, *node->blocking, std::move(change));
    co_await std::move(saving);
    co_return http::ok_response();
}

// The routes of this area.
void add_defaults_routes(NodeRoutes& routes) {
    routes.get("/api/defaults", get_defaults);
    routes.post<DefaultsSet>("/api/defaults", set_defaults, fails_400);
    routes.post<DefaultModel>("/api/config/default-model", set_default_model, fails_400);
}

}  // namespace corvane

#include "core/state/default_choices.hpp"

#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/state/model_lists.hpp"
#include "core/providers/model_ref.hpp"
#include "core/providers/registry.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kListsWait{2};

// The configuration's `default_model` as written and as a reference, and whether its service is set
// up here.
struct ConfiguredDefault {
    std::optional<std::string> text;
    std::optional<ModelRef> ref;
    bool usable = false;
};

asio::awaitable<ConfiguredDefault> configured_default(const std::shared_ptr<EngineState>& state) {
    ConfiguredDefault out;
    {
        auto guard = co_await state->config.read();
        out.text = guard->default_model;
    }
    if (out.text) out.ref = split_model_ref(*out.text);
    if (out.ref) {
        auto guard = co_await state->provider_registry.read();
        out.usable = *guard && (*guard)->count(out.ref->provider) > 0;
    }
    co_return out;
}

// Makes `model` the configuration's `default_model`, over the value `was` only (one set meanwhile
// stays). A failure is logged: the chat gets its model all the same.
asio::awaitable<void> keep_as_default(const std::shared_ptr<EngineState>& state, BlockingPool& blocking,
                                      std::optional<std::string> was, ModelRef model) {
    const std::string chosen = model.provider + "/" + model.model;
    auto change = [chosen, was](AppConfig& config) {
        if (config.default_model != was) return false;
        config.default_model = chosen;
        return true;
    };
    std::string failure;
    try {
        auto saving = change_engine_config(state, blocking, std::move(change));
        const bool changed = co_await std::move(saving);
        if (changed) spdlog::info("new chats use {} from now on, the first model a service set up here lists", chosen);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) spdlog::warn("keeping {} as the default model: {}", chosen, failure);
}

}  // namespace

std::vector<std::string> model_refs_in_use(const std::vector<ModelRef>& models) {
    std::vector<std::string> out;
    out.reserve(models.size());
    for (const ModelRef& m : models) out.push_back(m.provider + "/" + m.model);
    return out;
}

DefaultChoice judge_default_choice(const std::string& choice, const std::string& node_id,
                                   const ProviderRegistry& registry) {
    DefaultChoice out;
    out.choice = choice;
    auto ref = parse_remote_model_ref(choice, node_id);
    if (!ref) {
        out.why = "the choice could not be read";
    } else if (registry.count(ref->provider)) {
        out.model = std::move(*ref);
    } else if (ref->provider.starts_with("pc-")) {
        out.why = "its computer is not reachable from this device right now";
    } else {
        out.why = "its service is not set up on this device";
    }
    return out;
}

asio::awaitable<std::vector<DefaultChoice>> load_default_choices(std::shared_ptr<EngineState> state,
                                                               BlockingPool& blocking) {
    auto read_job = [dir = state->app_paths.account_dir] { return load_defaults(dir); };
    auto defaults = co_await run_blocking(blocking, std::move(read_job));
    co_return co_await judge_default_choices(std::move(state), std::move(defaults));
}

asio::awaitable<std::vector<DefaultChoice>> judge_default_choices(std::shared_ptr<EngineState> state,
                                                                std::optional<Defaults> defaults) {
    std::vector<DefaultChoice> out;
    if (!defaults) co_return out;
    std::string node_id;
    {
        auto guard = co_await state->config.read();
        node_id = guard->node.id;
    }
    auto choices = default_choices_for_device(*defaults, node_id);
    auto guard = co_await state->provider_registry.read();
    static const ProviderRegistry empty;
    const ProviderRegistry& registry = *guard ? **guard : empty;
    for (const auto& choice : choices) out.push_back(judge_default_choice(choice, node_id, registry));
    co_return out;
}

asio::awaitable<std::optional<NewChatModel>> model_for_new_chats(std::shared_ptr<EngineState> state,
                                                                std::vector<DefaultChoice> choices) {
    for (const DefaultChoice& choice : choices)
        if (choice.model) co_return NewChatModel{*choice.model, true};
    ConfiguredDefault configured = co_await configured_default(state);
    if (configured.usable) co_return NewChatModel{*configured.ref, true};

    ModelListRead read;
    read.first_wait = kListsWait;
    KnownModels known = co_await known_models(state, read);
    const ProviderModel* own = nullptr;  // this computer's own models, when no service of the person's lists one
    for (const ProviderModel& m : known.models) {
        if (m.provider.starts_with("pc-")) continue;  // another computer's, there only while it is reachable
        if (m.provider == "local") {
            if (!own) own = &m;
            continue;
        }
        co_return NewChatModel{ModelRef{m.provider, m.model}, false};
    }
    if (own) co_return NewChatModel{ModelRef{own->provider, own->model}, false};
    co_return std::nullopt;
}

asio::awaitable<ModelRef> default_model_for_new_chat(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    std::vector<DefaultChoice> choices = co_await load_default_choices(state, blocking);
    auto picking = model_for_new_chats(state, std::move(choices));
    std::optional<NewChatModel> answering = co_await std::move(picking);
    const ConfiguredDefault configured = co_await configured_default(state);
    if (answering && !answering->settled) {
        auto keeping = keep_as_default(state, blocking, configured.text, answering->model);
        co_await std::move(keeping);
    }
    if (answering) co_return answering->model;
    if (configured.ref) co_return *configured.ref;
    co_return ModelRef{"anthropic", "claude-sonnet-4-5"};
}

}  // namespace corvane

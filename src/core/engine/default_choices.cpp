/*
 * Turns the stored default-model choices into model references that work on this computer, each
 * unusable one with a reason. load_default_choices reads them on the blocking pool and hands them
 * to judge_default_choices, which needs the node id from the configuration before it can pick and
 * judge this device's choices against the provider registry. default_model_for_new_chat takes the
 * first usable result and has two fallbacks behind it.
 */
#include "core/engine/default_choices.hpp"

#include "core/common/blocking.hpp"
#include "core/providers/model_ref.hpp"

namespace corvane {

namespace asio = boost::asio;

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
        // The order of the tests counts: a registered provider is usable even when its id starts
        // with "pc-"; the prefix only picks the reason for an unregistered one.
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
        // The block lets the configuration's lock go before the registry's is awaited, so the two
        // are not held together.
        auto guard = co_await state->config.read();
        node_id = guard->node.id;
    }
    auto choices = default_choices_for_device(*defaults, node_id);
    auto guard = co_await state->provider_registry.read();
    // The registry pointer may be null; every readable choice then gets a reason instead of a
    // model. The read guard lives until the end, which keeps `registry` valid through the loop.
    static const ProviderRegistry empty;
    const ProviderRegistry& registry = *guard ? **guard : empty;
    for (const auto& choice : choices) out.push_back(judge_default_choice(choice, node_id, registry));
    co_return out;
}

asio::awaitable<ModelRef> default_model_for_new_chat(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    for (const DefaultChoice& choice : co_await load_default_choices(state, blocking))
        if (choice.model) co_return *choice.model;
    std::optional<std::string> configured;
    {
        auto guard = co_await state->config.read();
        configured = guard->default_model;
    }
    // A configured name that cannot be split falls through to the fixed pair.
    if (configured)
        if (auto ref = split_model_ref(*configured)) co_return *ref;
    co_return ModelRef{"anthropic", "claude-sonnet-4-5"};
}

}  // namespace corvane

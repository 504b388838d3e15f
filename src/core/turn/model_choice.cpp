/*
 * Settles which model and provider serve a new chat or a turn, and keeps agents to the models they
 * may use. Every model picked here passes check_agent_model first: in open_new_chat before the
 * chat is stored, in choose_turn_model before the provider is looked up, in recover_unreachable
 * before a default choice is asked. Providers come from the engine's shared registry. When a
 * request has failed, recover_unreachable judges by the error's wording alone whether other models
 * are tried.
 */
#include "core/turn/model_choice.hpp"

#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/state/default_choices.hpp"
#include "core/state/state.hpp"
#include "core/state/model_lists.hpp"
#include "core/providers/model_ref.hpp"
#include "core/providers/registry.hpp"
#include "core/team/projects.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Looked for as substrings of a lowercased error text, so an entry with a capital letter would
// never match. The text of provider_disabled_error contains "is not enabled" and so counts as
// unreachable; rewording that error changes which failures lead to a fallback.
constexpr std::string_view kUnreachableMarkers[] = {
    "error sending request", "connection refused", "connect", "timed out", "timeout", "dns", "not connected",
    "not reachable", "offline", "asleep", "did not answer", "is not enabled", "no key", "502", "503", "504",
    "service unavailable", "bad gateway", "unreachable"};

// Null stands both for a registry that is not there yet and for an id it does not hold. The read
// guard ends with this coroutine, so callers use the provider without holding the lock.
asio::awaitable<ProviderPtr> registered_provider(const std::shared_ptr<EngineState>& engine, const std::string& id) {
    auto guard = co_await engine->provider_registry.read();
    co_return *guard ? find_provider(**guard, id) : nullptr;
}

std::vector<ModelMessage> without_pictures(const std::vector<ModelMessage>& messages) {
    std::vector<ModelMessage> out = messages;
    for (auto& m : out)
        std::erase_if(m.parts, [](const MessagePart& p) { return std::holds_alternative<ImagePart>(p); });
    return out;
}

bool holds_pictures(const std::vector<ModelMessage>& messages) {
    for (const auto& m : messages)
        for (const auto& p : m.parts)
            if (std::holds_alternative<ImagePart>(p)) return true;
    return false;
}

}  // namespace

std::string model_key(const ModelRef& model) { return model.provider + "/" + model.model; }

// The agent is taken by reference across a suspension, so the caller must keep it alive until the
// await is done. Returning normally means the model is allowed.
asio::awaitable<void> check_agent_model(std::shared_ptr<EngineState> engine, const AgentEntry& agent, ModelRef model) {
    const std::string key = model_key(model);
    if (!list_admits(agent, key))
        throw Error("agent '" + agent.spec.name + "' is not allowed to use model " + key);
    // An unregistered provider gives no locality, which compares unequal to local, so a local-only
    // agent is refused that model too.
    if (agent.spec.locality == Locality::local) {
        auto locality = co_await provider_locality(engine, model.provider);
        if (locality != Locality::local)
            throw Error("agent '" + agent.spec.name + "' is marked local-only; " + key + " runs in the cloud");
    }
}

asio::awaitable<void> agent_may_use_model(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                          std::string agent_slug, ModelRef model) {
    auto paths = engine->app_paths;
    auto load = [paths, agent_slug] { return load_agent(paths, agent_slug); };
    AgentEntry agent = co_await run_blocking(blocking, std::move(load));
    co_await check_agent_model(std::move(engine), agent, std::move(model));
}

asio::awaitable<std::optional<Locality>> provider_locality(std::shared_ptr<EngineState> engine, std::string provider_id) {
    ProviderPtr provider = co_await registered_provider(engine, provider_id);
    if (!provider) co_return std::nullopt;
    co_return provider->locality();
}

// Keeps the order of the default choices, which is the order recover_unreachable tries them in;
// entries without a model are skipped.
asio::awaitable<std::vector<ModelRef>> model_choices_for_agent(std::shared_ptr<EngineState> engine, BlockingPool& blocking) {
    std::vector<ModelRef> out;
    std::vector<DefaultChoice> choices = co_await load_default_choices(engine, blocking);
    for (auto& choice : choices)
        if (choice.model) out.push_back(std::move(*choice.model));
    co_return out;
}

asio::awaitable<Session> open_new_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string agent_slug,
                                       std::optional<std::string> project, std::optional<std::string> title,
                                       std::optional<ModelRef> model) {
    auto paths = engine->app_paths;
    struct Loaded {
        AgentEntry agent;
        std::optional<ProjectEntry> project;
    };
    // Both loads run in one job on the pool, the agent first because the project is looked up
    // through it. An empty project name counts as no project.
    auto load = [paths, agent_slug, project] {
        Loaded loaded{load_agent(paths, agent_slug), std::nullopt};
        if (project && !project->empty()) loaded.project = load_project(loaded.agent, *project);
        return loaded;
    };
    Loaded loaded = co_await run_blocking(blocking, std::move(load));

    if (!model) {
        // A project's default hides the agent's, even when split_model_ref gets nothing from it;
        // the model then stays empty and default_model_for_new_chat decides.
        const std::optional<std::string>& own_default =
            loaded.project && loaded.project->spec.default_model ? loaded.project->spec.default_model
                                                                 : loaded.agent.spec.default_model;
        if (own_default) model = split_model_ref(*own_default);
    }
    if (!model) model = co_await default_model_for_new_chat(engine, blocking);
    // A model the caller passed in skips the defaults but not this check. It comes before
    // create_session, so a refusal leaves no chat behind.
    co_await check_agent_model(engine, loaded.agent, *model);

    auto store = engine->chat_store;
    std::optional<std::string> project_slug;
    if (loaded.project) project_slug = loaded.project->slug;
    auto create = [store, slug = loaded.agent.slug, project_slug, title = title.value_or("New chat"), chosen = *model] {
        return store.create_session(slug, project_slug, title, chosen);
    };
    co_return co_await run_blocking(blocking, std::move(create));
}

asio::awaitable<std::string> describe_model(std::shared_ptr<EngineState> engine, ModelRef model) {
    const std::string key = model_key(model);
    // A list not known yet is waited for briefly; one that is known is answered at once.
    ModelListRead read;
    read.first_wait = std::chrono::seconds(2);
    KnownModels known = co_await known_models(engine, read);
    for (const auto& entry : known.models)
        if (entry.key == key) {
            // A listed model without a label ends the search and is named like an unlisted one:
            // "org/small" is shown as "small", and a name without a slash is shown whole.
            if (entry.label) co_return *entry.label;
            break;
        }
    const size_t slash = model.model.rfind('/');
    co_return slash == std::string::npos ? model.model : model.model.substr(slash + 1);
}

Error provider_disabled_error(std::string_view provider_id) {
    return Error("provider '" + std::string(provider_id) + "' is not enabled");
}

bool is_unreachable_error(std::string_view full_text) {
    const std::string lower = utf8_lower(utf8_lossy(full_text));
    for (std::string_view marker : kUnreachableMarkers)
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

asio::awaitable<TurnModel> choose_turn_model(std::shared_ptr<EngineState> engine, const Session& chat,
                                             const AgentEntry& answering) {
    ModelRef model = chat.model;
    // Only an agent that is not the chat's own gets its default considered. Without a default, or
    // with one that does not split into a model, the chat's model stays.
    if (answering.slug != chat.agent && answering.spec.default_model) {
        if (auto own = split_model_ref(*answering.spec.default_model)) {
            bool allowed = true;
            try {
                co_await check_agent_model(engine, answering, *own);
            } catch (const Error&) {
                allowed = false;  // the guest's own default is passed over without a word
            }
            if (allowed) model = *own;
        }
    }
    // Needed for the chat's model, which has not been checked yet; here a refusal ends the turn.
    // It precedes the provider lookup, so a forbidden model is reported as forbidden even when its
    // provider is missing.
    co_await check_agent_model(engine, answering, model);
    ProviderPtr provider = co_await registered_provider(engine, model.provider);
    if (!provider) throw provider_disabled_error(model.provider);
    co_return TurnModel{std::move(model), std::move(provider)};
}

asio::awaitable<std::optional<Fallback>> recover_unreachable(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                             std::string chat_id,
                                                             const AgentEntry& answering, const TurnModel& failed,
                                                             const ChatRequest& request, std::string error) {
    if (!is_unreachable_error(error)) co_return std::nullopt;
    const std::vector<ModelRef> choices = co_await model_choices_for_agent(engine, blocking);
    for (const ModelRef& choice : choices) {
        // Only the exact model that failed is skipped; another model of the same provider still
        // gets its try.
        if (choice == failed.ref) continue;
        bool allowed = true;
        try {
            co_await check_agent_model(engine, answering, choice);
        } catch (const Error&) {
            // a model the agent may not use is passed over
            allowed = false;
        }
        if (!allowed) continue;
        ProviderPtr provider = co_await registered_provider(engine, choice.provider);
        if (!provider) continue;

        // Each choice starts from the untouched request, so tools or pictures removed for one
        // choice are back for the next.
        ChatRequest copy = request;
        copy.model = choice.model;
        if (!provider->uses_tools(choice.model)) copy.tools.clear();
        Fallback fallback;
        fallback.sees_images = provider->sees_images(choice.model);
        if (!fallback.sees_images && holds_pictures(copy.messages)) {
            // The stripped messages are kept in the fallback as well as sent, because the copy is
            // moved into the call. They stay unset when there was no picture to remove.
            fallback.messages = without_pictures(copy.messages);
            copy.messages = *fallback.messages;
        }
        try {
            // A choice counts as having answered once chat returns a stream; errors while that
            // stream is read later do not lead to the next choice here.
            fallback.stream = co_await provider->chat(std::move(copy));
        } catch (const std::exception&) {
            continue;  // the next choice is tried; a choice's own failure is reported nowhere
        }
        spdlog::warn("chat {}: {} could not be reached ({}); {} answered", chat_id, model_key(failed.ref), error,
                     model_key(choice));
        const std::string answered_by = co_await describe_model(engine, choice);
        const std::string failed_name = co_await describe_model(engine, failed.ref);
        fallback.note = "(Answered by " + answered_by + " because " + failed_name + " could not be reached.)\n\n";
        fallback.model = TurnModel{choice, std::move(provider)};
        co_return fallback;
    }
    co_return std::nullopt;
}

}  // namespace corvane

/*
 * Decides which computer of the account serves a chat, where an empty result means this one. For a
 * stored chat, locate_chat reads the row on the blocking pool and serving_computer weighs it: a
 * model offered here keeps the chat here unless its files-on choice is "origin", and otherwise
 * find_chat_computer goes through the recorded facts in order. A chat without a row here falls
 * back to its chat.home note. computer_for_new_chat makes the same kind of decision before a chat
 * exists, and chat_away_details words the answer for when the chosen computer is out of reach.
 */
#include "core/chat/chat_home.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/reach/account_nodes.hpp"
#include "core/common/blocking.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/state/model_lists.hpp"
#include "core/team/agents.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// An id that names another computer: not empty, not this one.
std::optional<std::string> other_computer(const std::optional<std::string>& id, const std::string& own_id) {
    // With own id "a", the id "b" comes back as it is, while "a", an empty text and no id all give
    // nothing, which callers read as "served here".
    if (!id || id->empty() || *id == own_id) return std::nullopt;
    return id;
}

// The reader must return an optional, since the failure path returns std::nullopt as the reader's
// own type.
template <class F>
auto or_nothing(F read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception&) {
        // A store that cannot be read while locating counts as "nothing there": the chat is served here.
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> chat_home_node(const ChatStore& store, const std::string& chat_id) {
    try {
        auto value = store.kv_get("chat.home." + chat_id);
        // An empty stored value counts as no note, so the other facts are still consulted.
        if (value && !value->empty()) return value;
    } catch (const std::exception& e) {
        // The chat is then taken as this computer's; the store's own failure shows on its next use.
        spdlog::warn("where chat {} lives: {}", chat_id, e.what());
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::set<std::string>>> offered_model_keys(std::shared_ptr<EngineState> engine,
                                                                       bool with_local, FirstListWait wait) {
    ModelListRead read;
    // The timings are read before engine is moved into known_models below; after the move the
    // pointer is empty.
    if (wait == FirstListWait::bounded) read.first_wait = engine->model_lists->timings.chat_first_wait;
    read.with_local = with_local;
    KnownModels known = co_await known_models(std::move(engine), read);
    // Nothing means "not known yet", which differs from an empty set, "no models offered". An
    // unbounded caller gets the keys of whatever list came back.
    if (!known.complete && wait == FirstListWait::bounded) co_return std::nullopt;
    std::set<std::string> keys;
    for (const ProviderModel& m : known.models) keys.insert(m.key);
    co_return keys;
}

std::optional<std::string> computer_offering(const std::vector<nlohmann::json>& elsewhere, std::string_view suffix) {
    for (const nlohmann::json& entry : elsewhere) {
        if (!entry.is_object()) continue;
        auto key = entry.find("key");
        // The suffix begins with a slash, so "/local/m1" matches the key "x/local/m1" but not a
        // bare "local/m1". The type is checked first because get_ref throws on a value that is not
        // a text.
        if (key == entry.end() || !key->is_string() || !key->get_ref<const std::string&>().ends_with(suffix)) continue;
        auto node = entry.find("node");
        if (node != entry.end() && node->is_string()) return node->get<std::string>();
        // The first matching key decides: without a text node it ends the search, and later
        // entries are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// Goes from the most specific fact to the least: the chat's own note, then for a local model a
// computer that offers it and the chat's origin, then the agent's home. With own id "a", no note,
// the local model "m1" and an entry with key "x/local/m1" and node "b", the answer is "b". A note
// naming "a" gives nothing at once, and the agent's home is not considered.
std::optional<std::string> find_chat_computer(const std::string& own_id, const Session& row, const ChatHomeFacts& facts,
                                              const std::vector<nlohmann::json>* elsewhere) {
    if (facts.chat_home) return other_computer(facts.chat_home, own_id);
    if (row.model.provider == "local") {
        if (elsewhere) {
            if (auto node = computer_offering(*elsewhere, "/local/" + row.model.model))
                return other_computer(node, own_id);
        }
        if (auto origin = other_computer(facts.origin, own_id)) return origin;
    }
    return other_computer(facts.agent_home, own_id);
}

// Reads the store and the agent's files, so it belongs on the blocking pool. Each fact fails by
// itself: an unreadable agent leaves the note and the origin usable.
ChatHomeFacts read_chat_home_facts(const EngineState& engine, const Session& row) {
    ChatHomeFacts facts;
    facts.chat_home = chat_home_node(engine.chat_store, row.id);
    facts.origin = or_nothing([&] { return engine.chat_store.session_origin_node(row.id); });
    facts.agent_home = or_nothing([&] { return load_agent(engine.app_paths, row.agent).spec.home; });
    return facts;
}

namespace {

// The chat's files-on choice and its origin, as the serving computer of a chat whose model is
// offered here needs them.
struct FilesOnChoice {
    std::optional<std::string> files_on;
    std::optional<std::string> origin;
};

// The two reads are guarded separately, so a failed origin read does not lose the files-on choice.
FilesOnChoice read_files_on_choice(const ChatStore& store, const std::string& chat_id) {
    return FilesOnChoice{or_nothing([&] { return store.kv_get("files.on." + chat_id); }),
                         or_nothing([&] { return store.session_origin_node(chat_id); })};
}

// resolve_files_on with the files-on choice when it was read already.
asio::awaitable<std::optional<std::string>> serving_computer(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                             Session row, std::optional<FilesOnChoice> read,
                                                             FirstListWait wait) {
    const std::string own_id = (co_await node_settings(*engine)).id;
    // Only a local model can be among the local service's models, which are found in the models folder.
    const bool local_model = row.model.provider == "local";
    auto offered = co_await offered_model_keys(engine, local_model, wait);
    // An unfinished model list counts as "served here", so opening a chat is not held up by a slow
    // provider.
    if (!offered) co_return std::nullopt;  // only after a bounded wait

    // From here the chat.home note is not consulted: for a model offered here, the files-on choice
    // alone can send the chat away.
    if (offered->contains(row.model.provider + "/" + row.model.model)) {
        if (!read) {
            auto read_choice = [engine, id = row.id] { return read_files_on_choice(engine->chat_store, id); };
            read = co_await run_blocking(blocking, std::move(read_choice));
        }
        // A missing choice also compares unequal to "origin", so the chat stays here by default.
        // Even with "origin", it stays when the origin is unknown, is this computer or is a phone.
        if (read->files_on != "origin") co_return std::nullopt;
        auto origin = other_computer(read->origin, own_id);
        if (!origin) co_return std::nullopt;
        const bool phone = co_await engine->account_nodes->node_is_phone(*origin);
        if (phone) co_return std::nullopt;
        co_return origin;
    }

    auto read_facts = [engine, row] { return read_chat_home_facts(*engine, row); };
    ChatHomeFacts facts = co_await run_blocking(blocking, std::move(read_facts));
    std::vector<nlohmann::json> elsewhere;
    // The other computers are asked only when their answer can matter: a chat.home note settles
    // the question first, and find_chat_computer looks at the list for local models alone.
    const bool ask_others = !facts.chat_home && local_model;
    if (ask_others) elsewhere = co_await engine->account_nodes->list_models_elsewhere(engine);
    co_return find_chat_computer(own_id, row, facts, ask_others ? &elsewhere : nullptr);
}

}  // namespace

asio::awaitable<std::optional<std::string>> resolve_files_on(std::shared_ptr<EngineState> engine,
                                                             BlockingPool& blocking, Session row) {
    // Passing no choice makes serving_computer read it in a trip of its own, if it gets that far.
    co_return co_await serving_computer(std::move(engine), blocking, std::move(row), std::nullopt,
                                        FirstListWait::bounded);
}

asio::awaitable<ChatPlace> locate_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string chat_id,
                                       FirstListWait wait, BesideChatRow beside) {
    struct Stored {
        std::optional<Session> row;
        std::optional<std::string> home;
        std::optional<FilesOnChoice> choice;
    };
    // An id that is not in the store's form names no chat anywhere: it is served here, as missing.
    if (!is_uuid_form(chat_id)) co_return ChatPlace{};
    // The row, with the files-on choice that a chat of a model offered here asks next, in one trip.
    auto read = [engine, chat_id, beside = std::move(beside)] {
        Stored s;
        s.row = or_nothing([&] { return engine->chat_store.get_session(chat_id); });
        // With a row, the chat.home note is left to read_chat_home_facts, which runs only when the
        // model is not offered here. Without one, the note is all there is to go by.
        if (s.row)
            s.choice = read_files_on_choice(engine->chat_store, chat_id);
        else
            s.home = chat_home_node(engine->chat_store, chat_id);
        // Runs after the row is read, and is called with an empty row for a chat not stored here.
        // It stands outside or_nothing, so its exceptions are not swallowed in this closure.
        if (beside) beside(s.row);
        return s;
    };
    Stored stored = co_await run_blocking(blocking, std::move(read));
    ChatPlace place{std::move(stored.row), std::move(stored.home)};
    // For a stored chat this replaces the still empty home; without a row, the note read above
    // stands as the answer.
    if (place.row) place.home = co_await serving_computer(engine, blocking, *place.row, std::move(stored.choice), wait);
    co_return place;
}

std::optional<PinnedModel> pinned_model(const std::string& ref) {
    if (!ref.starts_with('@')) return std::nullopt;
    // The search starts after the "@" and stops at the first slash, so the model part may hold
    // slashes itself: "@b/openai/x" gives node "b" and model "openai/x". In "@/x" the node is
    // empty, which other_computer takes as this computer.
    const size_t slash = ref.find('/', 1);
    if (slash == std::string::npos) return PinnedModel{};
    return PinnedModel{true, ref.substr(1, slash - 1), ref.substr(slash + 1)};
}

asio::awaitable<NewChatHome> computer_for_new_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                   std::string agent_slug, std::optional<std::string> model) {
    NewChatHome out{std::nullopt, model};
    const std::string own_id = (co_await node_settings(*engine)).id;
    auto read_agent = [engine, slug = agent_slug]() -> std::optional<AgentEntry> {
        try {
            return load_agent(engine->app_paths, slug);
        } catch (const std::exception&) {
            return std::nullopt;  // the body's model alone decides
        }
    };
    std::optional<AgentEntry> agent = co_await run_blocking(blocking, std::move(read_agent));
    std::optional<std::string> candidate = model;
    // The agent's default only helps to choose the computer; out.model keeps what the caller gave,
    // unless the default is pinned and is cut below.
    if (!candidate && agent) candidate = agent->spec.default_model;
    if (!candidate || candidate->empty()) co_return out;

    if (auto pinned = pinned_model(*candidate)) {
        if (!pinned->cut) co_return out;
        // The model loses its "@node/" part even when the pin names this computer: on "b",
        // "@b/openai/x" becomes "openai/x" with no home.
        out.model = pinned->model;
        out.home = other_computer(pinned->node_id, own_id);
        co_return out;
    }
    auto offered = co_await offered_model_keys(engine);
    // Unlike in serving_computer, an unknown list does not end the search here; it goes on as if
    // the model were not offered.
    if (offered && offered->contains(*candidate)) co_return out;
    if (candidate->starts_with("local/")) {
        std::vector<nlohmann::json> models = co_await engine->account_nodes->list_models_elsewhere(engine);
        // The added slash forms the suffix computer_offering expects, "local/m1" becoming
        // "/local/m1".
        if (auto there = computer_offering(models, "/" + *candidate)) {
            out.home = other_computer(there, own_id);
            co_return out;
        }
    }
    // Last resort, also reached by a local model that no listed computer offers. An agent without
    // a home, or one at home here, leaves the chat on this computer.
    if (agent) out.home = other_computer(agent->spec.home, own_id);
    co_return out;
}

asio::awaitable<AwayDetails> chat_away_details(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                               std::string home, std::string agent_slug) {
    AwayDetails d;
    d.home = home;
    d.home_name = co_await engine->account_nodes->account_node_names(home);
    if (!agent_slug.empty()) {
        auto read_locality = [engine, agent_slug]() -> bool {
            try {
                return load_agent(engine->app_paths, agent_slug).spec.locality == Locality::local;
            } catch (const std::exception&) {
                return false;  // an agent that cannot be read is not known to be local-only
            }
        };
        d.local_only = co_await run_blocking(blocking, std::move(read_locality));
    }
    d.here_name = (co_await node_settings(*engine)).name;
    // The two texts differ in the way out they offer: a local-only agent's chat has to wait, while
    // others are told they can pick a model on this device.
    if (d.local_only)
        d.error = d.home_name + " is off or out of reach. This agent uses only local models, so nothing is sent "
                                "anywhere else; it answers when " + d.home_name + " is back.";
    else
        d.error = d.home_name + " is off or out of reach. You can read this chat; it answers when " + d.home_name +
                  " is back, or pick a model on this device for it.";
    co_return d;
}

nlohmann::json away_json(const AwayDetails& d) {
    return nlohmann::json{{"away", true},          {"error", d.error},         {"here_name", d.here_name},
                          {"home", d.home},        {"home_name", d.home_name}, {"local_only", d.local_only}};
}

}  // namespace corvane

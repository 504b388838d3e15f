/*
 * Keeps the list of a chat's invited agents and turns such a list into the names and roles a turn
 * works with. Reading tries the file first and then the chat store's key; a non-empty list found
 * under the key goes through the same save as an explicit change. Saving writes the file before it
 * blanks the key, so a failure in between leaves the list in at least one place. A requested
 * change is checked in full, chat and agents, before that save runs.
 */
#include "core/turn/participants.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/store/missing_chat.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "core/chat_files/chat_files.hpp"

namespace corvane {

namespace {

std::string kv_key(const std::string& chat_id) { return "participants." + chat_id; }

// A JSON array of texts, or nothing.
std::optional<std::vector<std::string>> slug_list(std::string_view text) {
    nlohmann::json value = try_parse_json_strict(text);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> slugs;
    for (const auto& item : value) {
        // One item of another kind rejects the whole list: ["a", 3] gives nothing, not ["a"].
        if (!item.is_string()) return std::nullopt;
        slugs.push_back(item.get<std::string>());
    }
    return slugs;
}

}  // namespace

std::optional<std::filesystem::path> participants_file(const std::filesystem::path& account_dir,
                                                       std::string_view chat_id) {
    auto dir = chat_dir(account_dir, chat_id);
    if (!dir) return std::nullopt;
    return *dir / "participants.json";
}

std::vector<std::string> load_participants(const EngineState& engine, const std::string& chat_id) {
    if (auto file = participants_file(engine.app_paths.account_dir, chat_id)) {
        std::optional<std::string> text;
        try {
            text = read_file_if_exists(*file);  // most chats have none: no error for that
        } catch (const std::exception&) {
            // Not readable: the older form below.
        }
        // A file that was read decides alone; text that is no list counts as empty. Going on to
        // the key could bring back a stale list, since blanking it in save_participants may have
        // failed.
        if (text) return slug_list(*text).value_or(std::vector<std::string>{});
    }
    std::optional<std::string> stored;
    try {
        stored = engine.chat_store.kv_get(kv_key(chat_id));
    } catch (const std::exception& e) {
        spdlog::warn("the participants of chat {} could not be read: {}", chat_id, e.what());
        return {};
    }
    if (!stored) return {};
    std::vector<std::string> slugs = slug_list(*stored).value_or(std::vector<std::string>{});
    // A save leaves "[]" under the key, so an empty list has nothing to move and causes no write
    // on a read.
    if (!slugs.empty()) {
        try {
            save_participants(engine, chat_id, slugs);
        } catch (const std::exception&) {
            // The list stays in the older form and is moved at a later read.
        }
    }
    return slugs;
}

void save_participants(const EngineState& engine, const std::string& chat_id, const std::vector<std::string>& slugs) {
    auto file = participants_file(engine.app_paths.account_dir, chat_id);
    if (!file) throw Error(kChatNotFound);
    create_dirs(file->parent_path());
    // The replace handler turns invalid UTF-8 in a slug into a substitute character; the default
    // handler would make dump throw.
    write_file_atomic_fresh(*file, nlohmann::json(slugs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            0644);
    try {
        engine.chat_store.kv_set(kv_key(chat_id), "[]");
    } catch (const std::exception&) {
        // The file is what counts; the older form is only read when the file cannot be.
    }
    // Reached once the file is written, even if blanking the key failed. A read that moves the
    // older form gets here too.
    changes::raise_change_stamp();
}

// For a chat of agent "a", the request [b, a, b, c] is saved as [b, c]. An empty request saves an
// empty list, which removes all invited agents.
void load_chat_and_agent(const EngineState& engine, const std::string& chat_id, const std::vector<std::string>& slugs) {
    auto chat = engine.chat_store.get_session(chat_id);
    if (!chat) throw Error(kChatNotFound);
    std::vector<std::string> kept;
    for (const auto& slug : slugs) {
        if (slug == chat->agent || std::find(kept.begin(), kept.end(), slug) != kept.end()) continue;
        // Called for its error alone: the loaded agent is dropped, and a throw here comes before
        // the save.
        load_agent(engine.app_paths, slug);
        kept.push_back(slug);
    }
    save_participants(engine, chat_id, kept);
}

// Repeats are not filtered here; the invited list is expected to come without them, as
// load_chat_and_agent saves it. When the own agent fails to load, the first invited one that loads
// leads the list.
std::vector<TurnParticipant> turn_participants(const AppPaths& paths, const std::string& own_slug,
                                               const std::vector<std::string>& invited, const AgentEntry* known) {
    std::vector<TurnParticipant> out;
    auto add = [&](const std::string& slug) {
        if (known && known->slug == slug) {
            out.push_back(TurnParticipant{known->slug, known->spec.name, known->spec.role});
            return;
        }
        try {
            AgentEntry agent = load_agent(paths, slug);
            out.push_back(TurnParticipant{agent.slug, agent.spec.name, agent.spec.role});
        } catch (const std::exception&) {
            // An agent that cannot be loaded takes no part in the turn.
        }
    };
    add(own_slug);
    for (const auto& slug : invited) add(slug);
    return out;
}

std::map<std::string, std::string> participant_names(const std::vector<TurnParticipant>& participants) {
    std::map<std::string, std::string> names;
    for (const auto& p : participants) names[p.slug] = p.name;
    return names;
}

std::string participant_label(std::string_view name, std::string_view role) {
    if (role.empty()) return std::string(name);
    return std::string(name) + " (" + std::string(role) + ")";
}

}  // namespace corvane

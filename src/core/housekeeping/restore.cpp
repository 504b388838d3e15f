#include "core/housekeeping/restore.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"

namespace corvane {

namespace {

bool below_agents_or_skills(const std::string& path) {
    return (path.starts_with("agents/") && path.size() > 7) || (path.starts_with("skills/") && path.size() > 7);
}

// Everything the item names stays inside the account's agents and skills (see the header).
void check_places(const fs::path& account_dir, const Item& item) {
    for (const std::string& path : item.folders)
        if (!is_safe_relative_path(path) || !below_agents_or_skills(path) || !path_is_within(account_dir, account_dir / path))
            throw Error(kNotRestorable, 400);
    if (!item.agent.empty() && (!is_safe_relative_path(item.agent) || item.agent.find('/') != std::string::npos))
        throw Error(kNotRestorable, 400);
    for (const std::string& chat : item.chats)
        if (!is_uuid_form(chat)) throw Error(kNotRestorable, 400);
}

[[noreturn]] void throw_fs(const std::error_code& ec) { throw Error(ec.message()); }

// What came back at `place` stays back: its files are dated now, after the deletion of `path` that
// covered them, and the "restored" tombstone of `path` ends that deletion here and, carried by peer
// sync, on the other computers, so that no clean-up moves it into the trash again. The tombstone
// is dated after `deleted_ts` (the deletion's time, when known), so that it is the newest of its path
// however close the two are.
void mark_back(const fs::path& account_dir, const std::string& path, const fs::path& place, int64_t deleted_ts) {
    touch_tree(place);
    const int64_t ts = std::max(now_millis(), deleted_ts + 1);
    write_tombstone(account_dir, Tomb{new_uuid_v4(), path, "restored", ts, std::nullopt});
}

// Brings one kept folder back; returns the new home slug when it was the agent's own folder.
std::optional<std::string> restore_folder(const fs::path& account_dir, const Item& item, const fs::path& item_dir,
                                          const std::string& path) {
    std::optional<std::string> home;
    std::string target = path;
    if (item.kind == "agent" && path.starts_with("agents/")) {
        home = free_name(account_dir / "agents", item.agent);
        target = "agents/" + *home;
    } else if (exists_itself(account_dir / path)) {
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        target = parent + free_name(account_dir / parent, last);
    }
    const fs::path to = account_dir / target;
    create_dirs(to.parent_path());
    const fs::path kept = item_dir / "files" / path;
    if (exists_itself(kept)) {
        std::error_code ec;
        fs::rename(kept, to, ec);
        if (ec) throw_fs(ec);
    }
    mark_back(account_dir, path, to, 0);  // nothing to date when nothing moved: `to` was free
    return home;
}

// Whether an agent of that slug (or name) loads; answers kept per slug.
class AgentCheck {
public:
    explicit AgentCheck(const AppPaths& paths) : paths_(paths) {}
    bool loads(const std::string& slug) {
        auto it = known_.find(slug);
        if (it != known_.end()) return it->second;
        bool ok = true;
        try {
            load_agent(paths_, slug);
        } catch (const std::exception&) {
            // an agent that does not load is told as such by the caller
            ok = false;
        }
        return known_.emplace(slug, ok).first->second;
    }

private:
    const AppPaths& paths_;
    std::map<std::string, bool> known_;
};

// Writes the item's changed record, then removes the kept copies and files of the chats that left
// it. The record first: until it is written the kept copies stay, matching it.
void rewrite_item(const fs::path& item_dir, const Item& item, const std::vector<std::string>& left) {
    write_item(item_dir, item);
    for (const std::string& chat : left) {
        remove_all_quietly(item_dir / "chats" / (chat + ".json"));
        remove_all_quietly(item_dir / "chat-files" / chat);
    }
}

enum class ChatCopy { back, gone, unreadable };

// Brings one kept chat back under new ids. A copy that is gone is passed over; one that is there but
// does not read is left as it is. The chat's files move back first, so that a chat never comes back
// without them: when they cannot move, nothing is stored; when the store then fails, they move back
// into the item. Either way the chat and its files stay in the item.
ChatCopy restore_chat_copy(const fs::path& account_dir, const ChatStore& store, const fs::path& item_dir,
                           const std::string& chat_id, const std::string& home, AgentCheck& agents) {
    const fs::path copy = item_dir / "chats" / (chat_id + ".json");
    std::optional<KeptChat> kept;
    try {
        kept = parse_kept_chat(read_file(copy));
    } catch (const std::exception& e) {
        if (!exists_itself(copy)) return ChatCopy::gone;
        spdlog::warn("restore: the kept chat {} does not read: {}", chat_id, e.what());
        return ChatCopy::unreadable;
    }
    SessionRow chat = std::move(kept->session);
    chat.id = new_uuid_v4();
    chat.updated_at = stored_time(now());
    if (!agents.loads(chat.agent)) chat.agent = home;
    std::vector<MessageRow> messages = std::move(kept->messages);
    for (MessageRow& m : messages) {
        m.id = new_uuid_v4();
        m.session_id = chat.id;
    }

    const fs::path files = item_dir / "chat-files" / chat_id;
    const fs::path moved = account_dir / "sessions" / chat.id;
    const bool has_files = exists_itself(files);
    if (has_files) {
        std::error_code ec;
        fs::create_directories(moved.parent_path(), ec);
        if (!ec) fs::rename(files, moved, ec);
        if (ec) {
            const std::string which = chat.title.empty() ? "a chat" : fmt::format("the chat \"{}\"", chat.title);
            throw Error(fmt::format("The files of {} could not be moved back: {}. It stays in Recently deleted.",
                                    which, ec.message()));
        }
    }
    try {
        store.restore_chat(chat, messages);
    } catch (...) {
        if (has_files) {
            std::error_code ec;
            fs::rename(moved, files, ec);
            if (ec) spdlog::warn("restore: the files of kept chat {} stay in {}: {}", chat_id, moved.string(), ec.message());
        }
        throw;
    }
    if (has_files) touch_tree(moved);
    return ChatCopy::back;
}

}  // namespace

std::string restore_trash_item(const AppPaths& paths, const ChatStore& store, const std::string& id) {
    if (!is_trash_item_id(id)) throw Error("not a trash item");
    const fs::path& account_dir = paths.account_dir;
    const fs::path item_dir = trash_dir(account_dir) / id;
    // Until the item is purged: the clean-up would otherwise carry out the item's "deleted"
    // tombstones on what came back before the "restored" ones are written.
    std::lock_guard trash_held(trash_lock());
    const Item item = read_item_file(item_dir);
    check_places(account_dir, item);

    std::string home = item.agent;
    AgentCheck agents(paths);
    {
        // Taken after the trash lock, as trash_agent takes both: no agent is made under the free name
        // chosen for a kept folder before the folder moves there, and no agent's settings are
        // written into a folder while it comes back or while the chats' home is read.
        std::lock_guard agent_files_held(agent_files_mutex());
        for (const std::string& path : item.folders)
            if (auto moved_home = restore_folder(account_dir, item, item_dir, path)) home = std::move(*moved_home);
        if (!agents.loads(home)) {
            const std::vector<AgentEntry> all = scan_agents(paths);
            home = all.empty() ? std::string() : all.front().slug;
        }
    }
    uint64_t restored = 0;
    std::vector<std::string> unreadable;
    std::vector<std::string> left;  // the chats that came back or were gone
    try {
        for (const std::string& chat_id : item.chats) {
            const ChatCopy copy = restore_chat_copy(account_dir, store, item_dir, chat_id, home, agents);
            if (copy == ChatCopy::back) ++restored;
            (copy == ChatCopy::unreadable ? unreadable : left).push_back(chat_id);
        }
    } catch (...) {
        // The folders and the chats back so far leave the item, so that trying again brings back
        // only the chats still in it, to the agent that is back.
        Item rest = item;
        rest.folders.clear();
        rest.agent = home;
        std::erase_if(rest.chats, [&](const std::string& chat) {
            return std::find(left.begin(), left.end(), chat) != left.end();
        });
        try {
            rewrite_item(item_dir, rest, left);
        } catch (const std::exception& rewrite_error) {
            spdlog::warn("restore: trash item {} still lists what came back: {}", id, rewrite_error.what());
        }
        throw;
    }
    const std::string back = restored == 0 ? fmt::format("{} is back", item.name)
                                           : fmt::format("{} is back, with {} chat{}", item.name, restored,
                                                         restored == 1 ? "" : "s");
    if (unreadable.empty()) {
        purge_trash_item(account_dir, id);
        return back + ".";
    }

    // The chats that do not read stay in the item, alone: what came back leaves it.
    Item rest = item;
    rest.folders.clear();
    rest.chats = unreadable;
    rewrite_item(item_dir, rest, left);
    if (item.folders.empty() && restored == 0)
        throw Error(fmt::format("{} could not be read; it stays in Recently deleted.", item.name));
    const size_t stay = unreadable.size();
    return fmt::format("{}; {} chat{} could not be read and stay{} in Recently deleted.", back, stay,
                       stay == 1 ? "" : "s", stay == 1 ? "s" : "");
}

void keep_back_what_a_backup_returned(const fs::path& account_dir) {
    std::lock_guard trash_held(trash_lock());
    std::map<std::string, Tomb> newest;  // by path; read oldest first, so the last met wins
    for (Tomb& tomb : read_tomb_files(account_dir)) newest.insert_or_assign(tomb.path, std::move(tomb));
    for (const auto& [path, tomb] : newest) {
        if (tomb.state != "deleted" || !is_safe_relative_path(path) || path.starts_with("trash/") ||
            path.starts_with("tombstones/"))
            continue;
        const fs::path place = account_dir / path;
        if (!exists_itself(place) || !path_is_within(account_dir, place.parent_path())) continue;
        try {
            mark_back(account_dir, path, place, tomb.ts);
            spdlog::info("restore: {} is back from the backup", path);
        } catch (const std::exception& e) {
            spdlog::warn("restore: {} is back from the backup, but the clean-up may take it again: {}", path, e.what());
        }
    }
}

void drop_chats_back_in_store(const fs::path& account_dir, const ChatStore& store) {
    std::lock_guard trash_held(trash_lock());
    for (Item item : list_trash(account_dir)) {
        try {
            if (!is_trash_item_id(item.id)) continue;
            std::vector<std::string> back;
            for (const std::string& chat : item.chats)
                if (is_uuid_form(chat) && store.get_session(chat)) back.push_back(chat);
            if (back.empty()) continue;
            if (back.size() == item.chats.size() && item.folders.empty()) {
                purge_trash_item(account_dir, item.id);
                spdlog::info("restore: trash item {} is gone: its chats are back", item.id);
                continue;
            }
            std::erase_if(item.chats, [&](const std::string& chat) {
                return std::find(back.begin(), back.end(), chat) != back.end();
            });
            rewrite_item(trash_dir(account_dir) / item.id, item, back);
            spdlog::info("restore: {} chat(s) of trash item {} are back and left it", back.size(), item.id);
        } catch (const std::exception& e) {
            spdlog::warn("restore: trash item {} still lists chats that are back: {}", item.id, e.what());
        }
    }
}

}  // namespace corvane

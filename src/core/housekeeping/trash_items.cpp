#include "core/housekeeping/trash_items.hpp"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/store/missing_chat.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/team/memory.hpp"
#include "core/team/projects.hpp"
#include "core/team/skills.hpp"

namespace corvane {

namespace {

std::string plural(uint64_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// "<n> project(s) and <m> chat(s)", leaving out a count of 0.
std::string counts(uint64_t projects, uint64_t chats) {
    std::string out;
    if (projects) out = plural(projects, "project");
    if (chats) out += (out.empty() ? "" : " and ") + plural(chats, "chat");
    return out;
}

// The agent's chats that name a folder (see the header), newest first.
std::vector<Session> chats_of(const ChatStore& store, const std::string& agent_slug) {
    std::vector<Session> out;
    for (Session& s : store.list_sessions(agent_slug))
        if (is_uuid_form(s.id)) out.push_back(std::move(s));
    return out;
}

bool belongs_to(const Session& chat, const std::string& project) { return chat.project && *chat.project == project; }
bool outside_projects(const Session& chat) { return !chat.project || chat.project->empty(); }

// A fate of the delete choices: nothing for "delete", else the slug of the agent taking the work.
std::optional<std::string> taker(const std::map<std::string, std::string>& fates, const std::string& key) {
    auto it = fates.find(key);
    if (it == fates.end() || it->second.empty() || it->second == "delete") return std::nullopt;
    return it->second;
}

// After a failure: an item that already took something is still written, so what it took can be
// brought back; an empty one leaves no folder behind.
void settle_after_failure(const NewItem& n) {
    if (n.item.chats.empty() && n.item.folders.empty()) {
        remove_empty_dirs(n.dir);
        return;
    }
    try {
        write_item(n.dir, n.item);
    } catch (const std::exception&) {
        // The failure being reported says more than this one; the item's files stay in trash/.
    }
}

template <class Steps>
void run_steps(NewItem& n, Steps&& steps, const std::function<std::string()>& summary) {
    try {
        steps();
    } catch (...) {
        n.item.summary = summary();
        settle_after_failure(n);
        throw;
    }
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Makes trash/<new id> and the record (deleted now, nothing in it yet); writes no item.json.
NewItem new_trash_item(const fs::path& account_dir, std::string kind, std::string name, std::string agent,
                       std::optional<std::string> project, std::string summary) {
    NewItem n;
    n.item.id = new_uuid_v4();
    n.dir = trash_dir(account_dir) / n.item.id;
    create_dirs(n.dir);
    n.item.kind = std::move(kind);
    n.item.name = std::move(name);
    n.item.agent = std::move(agent);
    n.item.project = std::move(project);
    n.item.deleted_at = now_millis();
    n.item.summary = std::move(summary);
    return n;
}

// Keeps one chat in the item folder (its rows, then its folder's files) and deletes it from the
// store. Throws "no such chat" or the store's or file system's text. The caller adds the id to the
// item's chats.
void keep_chat(const fs::path& account_dir, const ChatStore& store, const fs::path& item_dir, const std::string& chat_id) {
    if (!is_uuid_form(chat_id)) throw Error(kNoSuchChat);
    // The rows are written out and the chat deleted in one store transaction, so a message stored
    // meanwhile (a turn still answering, a peer's sync, the phone line) is either in the item or
    // waits and finds the chat gone; a failed write deletes nothing.
    const bool found = store.delete_session_kept(chat_id, [&](KeptChat kept) {
        create_dirs(item_dir / "chats");
        write_file_atomic(item_dir / "chats" / (chat_id + ".json"), serialize_kept_chat(kept));
    });
    if (!found) throw Error(kNoSuchChat);
    try {
        move_tree(account_dir / "sessions" / chat_id, item_dir / "chat-files" / chat_id,
                  std::numeric_limits<int64_t>::max());
    } catch (const std::exception&) {
        // Files that did not move stay in the chat's folder; the chat is kept all the same.
    }
    // The chat's folder elsewhere goes the same way: the clean-up of each other computer moves its
    // copy into this item, and sync carries no copy older than this back. A failure leaves the
    // copies where they are; the chat's tombstone in the store keeps them from travelling all the same.
    try {
        write_tombstone(account_dir, Tomb{new_uuid_v4(), "sessions/" + chat_id, "deleted", now_millis(),
                                          item_dir.filename().string()});
    } catch (const std::exception& e) {
        spdlog::warn("the deleted chat {}: its folder's tombstone: {}", chat_id, e.what());
    }
}

}  // namespace

Item trash_chat(const fs::path& account_dir, const ChatStore& store, const std::string& chat_id) {
    std::lock_guard trash_held(trash_lock());
    std::optional<Session> chat;
    if (is_uuid_form(chat_id)) chat = store.get_session(chat_id);
    if (!chat) throw Error(kNoSuchChat);
    NewItem n = new_trash_item(account_dir, "chat", chat->title, chat->agent, chat->project,
                               "The chat \"" + chat->title + "\" was deleted.");
    run_steps(n, [&] {
        keep_chat(account_dir, store, n.dir, chat_id);
        n.item.chats.push_back(chat_id);
        write_item(n.dir, n.item);
    }, [&] { return n.item.summary; });
    return n.item;
}

Item trash_skill(const AppPaths& paths, const std::string& name) {
    std::lock_guard trash_held(trash_lock());
    std::optional<SkillEntry> skill;
    for (SkillEntry& s : list_shared_skills(paths))
        if (s.name == name) {
            skill = std::move(s);
            break;
        }
    if (!skill) throw Error("There is no shared skill named " + name + ".");
    const std::string folder = last_component(skill->dir).string();
    NewItem n = new_trash_item(paths.account_dir, "skill", name, "", std::nullopt,
                               "The skill \"" + name + "\" was deleted.");
    run_steps(n, [&] {
        trash_path(paths.account_dir, n.item, n.dir, "skills/" + folder);
        write_item(n.dir, n.item);
    }, [&] { return n.item.summary; });
    return n.item;
}

std::string project_delete_summary(std::string_view project_name, uint64_t deleted, uint64_t kept,
                                   std::string_view agent_name) {
    std::string out = fmt::format("The project {}", project_name);
    out += deleted ? fmt::format(" and {} were deleted", plural(deleted, "chat")) : std::string(" was deleted");
    if (kept) out += fmt::format("; {} moved to {}'s other chats", plural(kept, "chat"), agent_name);
    return out + ".";
}

Item trash_project(const AppPaths& paths, const ChatStore& store, const std::string& agent_slug,
                   const std::string& project, const std::map<std::string, bool>& keep) {
    std::lock_guard trash_held(trash_lock());
    const AgentEntry agent = load_agent(paths, agent_slug);
    const ProjectEntry proj = load_project(agent, project);
    std::vector<Session> chats;
    for (Session& s : chats_of(store, agent.slug))
        if (belongs_to(s, proj.slug)) chats.push_back(std::move(s));

    NewItem n = new_trash_item(paths.account_dir, "project", proj.spec.name, agent.slug, proj.slug, "");
    uint64_t deleted = 0, kept = 0;
    auto summary = [&] { return project_delete_summary(proj.spec.name, deleted, kept, agent.spec.name); };
    run_steps(n, [&] {
        for (const Session& chat : chats) {
            auto it = keep.find(chat.id);
            if (it != keep.end() && it->second) {
                store.move_session(chat.id, agent.slug, std::nullopt);
                ++kept;
            } else {
                keep_chat(paths.account_dir, store, n.dir, chat.id);
                n.item.chats.push_back(chat.id);
                ++deleted;
            }
        }
        trash_path(paths.account_dir, n.item, n.dir, "agents/" + agent.slug + "/projects/" + proj.slug);
        n.item.summary = summary();
        write_item(n.dir, n.item);
    }, summary);
    return n.item;
}

nlohmann::json agent_delete_plan(const AppPaths& paths, const ChatStore& store, const std::string& slug) {
    const AgentEntry agent = load_agent(paths, slug);
    const std::vector<Session> chats = chats_of(store, agent.slug);
    const std::vector<ProjectEntry> projects = list_projects(agent);
    const std::vector<AgentEntry> all = scan_agents(paths);

    nlohmann::json plan_projects = nlohmann::json::array();
    for (const ProjectEntry& p : projects) {
        uint64_t count = 0;
        for (const Session& c : chats) count += belongs_to(c, p.slug) ? 1 : 0;
        plan_projects.push_back({{"chats", count}, {"name", p.spec.name}, {"slug", p.slug}});
    }
    nlohmann::json plan_chats = nlohmann::json::array();
    for (const Session& c : chats)
        if (outside_projects(c)) plan_chats.push_back({{"id", c.id}, {"title", c.title}});
    nlohmann::json others = nlohmann::json::array();
    for (const AgentEntry& a : all)
        if (a.slug != agent.slug) others.push_back({{"name", a.spec.name}, {"slug", a.slug}});
    return nlohmann::json{
        {"agent", {{"name", agent.spec.name}, {"slug", agent.slug}}},
        {"chats", std::move(plan_chats)},
        {"has_memory", !trim_whitespace(read_agent_memory(agent)).empty()},
        {"others", std::move(others)},
        {"projects", std::move(plan_projects)},
    };
}

std::string agent_delete_summary(std::string_view name, uint64_t projects_deleted, uint64_t chats_deleted,
                                 uint64_t projects_moved, uint64_t chats_moved) {
    std::string out(name);
    if (projects_deleted == 0 && chats_deleted == 0) out += " was deleted";
    else out += " and " + counts(projects_deleted, chats_deleted) + " were deleted";
    if (projects_moved || chats_moved) out += "; " + counts(projects_moved, chats_moved) + " moved to other agents";
    return out + ".";
}

std::string free_name(const fs::path& folder, const std::string& name) {
    if (!exists_itself(folder / name)) return name;
    for (uint64_t i = 2;; ++i) {
        std::string candidate = fmt::format("{}-{}", name, i);
        if (!exists_itself(folder / candidate)) return candidate;
    }
}

namespace {

// The memory section a receiving agent gets: "\n## From <name> (deleted <day> <Mon> <year>)\n
// <memory without trailing white space>\n", the date in local time.
std::string memory_hand_over_text(std::string_view name, std::string_view memory, int64_t now_ms) {
    const std::tm local = local_calendar(SysTime(std::chrono::milliseconds(now_ms)));
    return fmt::format("\n## From {} (deleted {} {} {})\n{}\n", name, local.tm_mday, kMonths[local.tm_mon],
                       local.tm_year + 1900, trim_end_whitespace(memory));
}

}  // namespace

Item trash_agent(const AppPaths& paths, const ChatStore& store, const std::string& slug, const AgentDelete& choices) {
    std::lock_guard trash_held(trash_lock());
    // Taken after the trash lock, as everywhere both are held: no change of the agent's settings is
    // written between its loading here and its folder's move, so none makes it again half-made.
    std::lock_guard agent_files_held(agent_files_mutex());
    const AgentEntry agent = load_agent(paths, slug);
    const std::vector<Session> chats = chats_of(store, agent.slug);
    const std::vector<ProjectEntry> projects = list_projects(agent);

    // Every choice is checked before anything moves.
    std::map<std::string, AgentEntry> takers;
    auto check_taker = [&](const std::string& taker_slug) {
        if (taker_slug == slug) throw Error("an agent cannot take its own work");
        if (!takers.contains(taker_slug)) takers.emplace(taker_slug, load_agent(paths, taker_slug));
    };
    for (const ProjectEntry& p : projects)
        if (auto t = taker(choices.projects, p.slug)) check_taker(*t);
    for (const Session& c : chats)
        if (outside_projects(c))
            if (auto t = taker(choices.chats, c.id)) check_taker(*t);
    std::optional<AgentEntry> memory_to;
    if (choices.memory_to && !choices.memory_to->empty() && *choices.memory_to != "none")
        memory_to = load_agent(paths, *choices.memory_to);

    NewItem n = new_trash_item(paths.account_dir, "agent", agent.spec.name, agent.slug, std::nullopt, "");
    uint64_t projects_deleted = 0, chats_deleted = 0, projects_moved = 0, chats_moved = 0;
    auto summary = [&] {
        return agent_delete_summary(agent.spec.name, projects_deleted, chats_deleted, projects_moved, chats_moved);
    };
    run_steps(n, [&] {
        for (const ProjectEntry& p : projects) {
            const auto t = taker(choices.projects, p.slug);
            if (!t) {
                for (const Session& c : chats)
                    if (belongs_to(c, p.slug)) {
                        keep_chat(paths.account_dir, store, n.dir, c.id);
                        n.item.chats.push_back(c.id);
                        ++chats_deleted;
                    }
                ++projects_deleted;  // its folder goes into the item with the agent's
                continue;
            }
            const AgentEntry& to = takers.at(*t);
            const fs::path to_projects = to.dir / "projects";
            const std::string new_name = free_name(to_projects, p.slug);
            create_dirs(to_projects);
            std::error_code ec;
            fs::rename(p.dir, to_projects / new_name, ec);
            if (ec) throw Error(ec.message());
            touch_tree(to_projects / new_name);
            write_tombstone(paths.account_dir, Tomb{new_uuid_v4(), "agents/" + agent.slug + "/projects/" + p.slug, "moved",
                                                    now_millis(), std::nullopt});
            for (const Session& c : chats)
                if (belongs_to(c, p.slug)) {
                    store.move_session(c.id, to.slug, new_name);
                    ++chats_moved;
                }
            ++projects_moved;
        }
        for (const Session& c : chats) {
            if (!outside_projects(c)) continue;
            if (const auto t = taker(choices.chats, c.id)) {
                store.move_session(c.id, takers.at(*t).slug, std::nullopt);
                ++chats_moved;
            } else {
                keep_chat(paths.account_dir, store, n.dir, c.id);
                n.item.chats.push_back(c.id);
                ++chats_deleted;
            }
        }
        if (memory_to) {
            const std::string memory = read_agent_memory(agent);
            if (!trim_whitespace(memory).empty())
                append_file_no_follow(memory_to->dir / "memory.md", memory_hand_over_text(agent.spec.name, memory, now_millis()));
        }
        trash_path(paths.account_dir, n.item, n.dir, "agents/" + agent.slug);
        n.item.summary = summary();
        write_item(n.dir, n.item);
    }, summary);
    return n.item;
}

}  // namespace corvane

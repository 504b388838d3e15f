// Putting things into Recently deleted: a chat, a shared skill, a project with its chats, and an
// agent with what the person chose to delete with it (the rest handed to other agents). Each
// operation makes one trash item (recently_deleted.hpp) and writes its item.json last; its summary
// is the sentence the page shows.
//
// Chats are kept as their stored rows (chats/<chat id>.json) and their folder's files
// (chat-files/<chat id>/) and then leave the chat store, whose own tombstone carries the deletion
// to the other computers; a "deleted" tombstone of the folder sessions/<chat id> naming the item
// carries the folder's, so that the other computers' copies of its files go into the item too and
// none travels back. A chat row whose id is not in the store's id form names no folder and is
// passed over here: nothing of it is kept, moved or deleted.
//
// Choices are checked before anything moves. A step that fails later leaves the earlier steps
// done; when the item already holds something its item.json is still written, so nothing taken
// is lost from Recently deleted. Plain blocking file and store work, each operation under
// trash_lock().
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/housekeeping/recently_deleted.hpp"

namespace corvane {

namespace fs = std::filesystem;

class ChatStore;

// A trash item being built and its folder.
struct NewItem {
    Item item;
    fs::path dir;
};

// The chat into Recently deleted. Throws "no such chat" (also for an id not in the store's form).
Item trash_chat(const fs::path& account_dir, const ChatStore& store, const std::string& chat_id);

// The shared skill of exactly that name into Recently deleted. Throws "There is no shared skill
// named <name>."
Item trash_skill(const AppPaths& paths, const std::string& name);

// The agent's project into Recently deleted with its chats, except those `keep` maps to true,
// which stay with the agent outside any project. Throws the agent's or project's loading error.
Item trash_project(const AppPaths& paths, const ChatStore& store, const std::string& agent_slug,
                   const std::string& project, const std::map<std::string, bool>& keep);

// "The project <name>" + " was deleted" / " and <n> chat(s) were deleted" + "; <m> chat(s) moved
// to <agent name>'s other chats" when m > 0 + ".".
std::string project_delete_summary(std::string_view project_name, uint64_t deleted, uint64_t kept,
                                   std::string_view agent_name);

// What becomes of a deleted agent's work: per project slug and per chat id outside projects,
// "delete" (also "" or no entry) or the slug of the agent that takes it; and who receives the
// memory ("none", "" or nothing: nobody).
struct AgentDelete {
    std::map<std::string, std::string> projects;
    std::map<std::string, std::string> chats;
    std::optional<std::string> memory_to;
    bool operator==(const AgentDelete&) const = default;
};

// What deleting the agent would touch: {"agent": {name, slug}, "chats": [{id, title}] (its chats
// outside projects, newest first), "has_memory", "others": [{name, slug}], "projects": [{chats,
// name, slug}]}, members sorted. Throws the agent's loading error or the first listing error.
nlohmann::json agent_delete_plan(const AppPaths& paths, const ChatStore& store, const std::string& slug);

// Carries out the choices and moves the agent's folder (with its deleted projects and memory) into
// a new item. Throws "an agent cannot take its own work", a receiving agent's loading error, or
// the first failing step's text.
Item trash_agent(const AppPaths& paths, const ChatStore& store, const std::string& slug, const AgentDelete& choices);

// "<name> was deleted" or "<name> and <counts> were deleted", then "; <counts> moved to other
// agents" when something moved, then ".".
std::string agent_delete_summary(std::string_view name, uint64_t projects_deleted, uint64_t chats_deleted,
                                 uint64_t projects_moved, uint64_t chats_moved);

// The first name not taken in the folder: the name, else "<name>-2", "<name>-3" and so on.
std::string free_name(const fs::path& folder, const std::string& name);

}  // namespace corvane

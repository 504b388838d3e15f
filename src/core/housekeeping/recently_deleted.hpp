// Recently deleted: what the person deletes (an agent, a project, a chat, a shared skill) is kept
// for 30 days as a trash item, a folder <account>/trash/<item id>/ holding item.json (the Item
// record), files/<path> for every path of the account folder moved into it, and the kept chats
// (chats/<chat id>.json and chat-files/<chat id>/). Every path moved in leaves a "deleted"
// tombstone, so that peer sync carries the deletion to the account's other computers.
//
// Moving into the trash is never rolled back: a step that fails leaves the steps before it done.
// Reading never fails: a folder without a valid item.json is not an item. Plain blocking file
// work; the steps that move things in or out of the trash hold trash_lock().
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

class KeptTombstones;

namespace fs = std::filesystem;

// How long an item stays restorable.
inline constexpr int kTrashDays = 30;

// The record of one trash item (item.json).
struct Item {
    std::string id;    // equal to the item's folder name
    std::string kind;  // "agent", "project", "chat" or "skill"
    std::string name;
    std::string agent;                   // the agent's slug; "" for a skill
    std::optional<std::string> project;  // the project it belongs to, when it does
    int64_t deleted_at = 0;              // Unix milliseconds
    std::string summary;
    std::vector<std::string> folders;    // paths of the account folder moved under files/
    std::vector<std::string> chats;      // ids of the chats kept in the item
    bool operator==(const Item&) const = default;
};

// <account>/trash
fs::path trash_dir(const fs::path& account_dir);

// Held for the whole of every step that moves things into the trash (trash_chat, trash_skill,
// trash_project, trash_agent), brings an item back (restore_trash_item, drop_chats_back_in_store)
// or removes one (purge_trash_item, trash_housekeeping), so that the clean-up never carries out
// tombstones that a restore is making stale meanwhile (moving restored files back into the item
// that the restore then purges). One for the process: the folders are shared by every state of a
// data folder. Recursive, as those steps call one another.
std::recursive_mutex& trash_lock();

// item.json's text: the members in order, indented by two spaces, `project` null when none.
std::string item_text(const Item& item);
// Nothing when the text is not one JSON object of the record.
std::optional<Item> parse_item(std::string_view text);

// Reads <item folder>/item.json. Throws the file system's text, or the record reader's for content
// that is not an item.
Item read_item_file(const fs::path& item_dir);

// Writes item.json into the existing item folder, replacing it. Throws the file system's text.
void write_item(const fs::path& item_dir, const Item& item);

// Every item of the account folder, newest first (equal times in listing order); items whose
// "trash/<id>" has an active tombstone (a purged item) are left out.
std::vector<Item> list_trash(const fs::path& account_dir);
// The same, with the tombstones' list from what `kept` holds.
std::vector<Item> list_trash(const fs::path& account_dir, KeptTombstones& kept);

// GET /api/trash: one object per item with agent, chats (the count), days_left, deleted_at, id,
// kind, name and summary, members in that order.
nlohmann::json trash_list_json(const std::vector<Item>& items, int64_t now_ms);
// 30 minus the whole days since deletion, never below 0 (above 30 for a clock ahead of this one).
int64_t days_left(int64_t deleted_at, int64_t now_ms);

// Moves the account folder's `path` ("/"-separated, relative) to files/<path> in the item folder,
// writes its "deleted" tombstone naming the item and adds the path to the item's folders. Throws
// the first file-system error; the path is then not recorded (files already moved stay moved).
void trash_path(const fs::path& account_dir, Item& item, const fs::path& item_dir, const std::string& path);

// Moves every regular file below `from` whose modification time is at most until_ms to the same
// relative place below `to` (a target that exists already is kept and the source file removed),
// then removes the folders it emptied. Links are neither followed nor moved. A missing source is
// nothing to do. Throws the first error of making a folder, copying or removing.
void move_tree(const fs::path& from, const fs::path& to, int64_t until_ms);

// Removes every empty folder below `dir` and `dir` itself when it ends up empty; never follows a
// link and ignores every failure.
void remove_empty_dirs(const fs::path& dir);

// Sets the modification time of every regular file below `dir` to now (access times kept);
// ignores every failure.
void touch_tree(const fs::path& dir);

// The regular files below `dir` (the folder itself not followed when it is a link, nor any link
// below it); entries that cannot be read are passed over.
std::vector<fs::path> regular_files_below(const fs::path& dir);

// The file's modification time in Unix milliseconds (links followed); 0 when unreadable or before
// 1970.
int64_t file_mtime_ms(const fs::path& path);

}  // namespace corvane

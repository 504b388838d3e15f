// Bringing a trash item back: its kept folders return to their paths in the account folder (under
// a free name where the place was taken since), its kept chats return to the chat store under new
// ids with their messages and files, and the item is purged, so it leaves Recently deleted on every
// computer (unless it keeps kept chats that do not read: restore_trash_item).
//
// Before anything moves, the item's record is checked: every folder must be a safe path below
// agents/ or skills/ whose real place lies inside the account folder, its agent one safe name and
// every chat id of the store's form; an item that fails is refused and nothing changes. Later steps
// are not undone when one fails: what came back stays back, and the item keeps its item.json, so
// it can be restored again; once the folders are back, a failing chat leaves in the item only the
// chats not back yet, so that trying again brings back each chat once. Plain blocking file and
// store work, under trash_lock() (recently_deleted.hpp), and under agent_files_mutex()
// (team/agents.hpp) while the folders move.
#pragma once
#include <string>

#include "core/config/paths.hpp"

namespace corvane {

class ChatStore;

// The refusal of an item that names a place outside the account's agents and skills.
inline constexpr const char* kNotRestorable =
    "This item cannot be restored: it names a place outside the account's agents and skills.";

// Restores trash/<id> and answers the sentence for the person: "<name> is back." or "<name> is
// back, with <n> chat(s).". A kept chat whose copy is gone is passed over. Kept chats whose copies
// are there but do not read stay in the item, alone (it is not purged), and the sentence ends "; <k>
// chat(s) could not be read and stay(s) in Recently deleted." instead; when nothing else came back,
// it throws "<name> could not be read; it stays in Recently deleted.". Throws "not a trash item",
// kNotRestorable (status 400), the reading error of item.json, or the first failing step's text.
std::string restore_trash_item(const AppPaths& paths, const ChatStore& store, const std::string& id);

// After a backup was unpacked into the account folder: every path that a "deleted" tombstone still
// covers and that is there again (a chat's folder, an agent's, a project's or a skill's, deleted
// since the backup was made) is kept back as restore_trash_item keeps what it brings back: its files
// are dated now and a "restored" tombstone is written for it, so that neither this computer's
// clean-up nor the other computers' carry the deletion out on it again. Call it under trash_lock()
// held since the first file was written (it takes the lock itself too). Never fails: a path whose
// tombstone cannot be written is logged. Plain blocking file work.
void keep_back_what_a_backup_returned(const fs::path& account_dir);

// After the chat store was replaced by another copy (a restored backup): a kept chat of a trash item
// that the store holds again under its own id leaves the item (its id, kept copy and files), so that
// Recently deleted neither lists it nor brings it back a second time. An item left with nothing to
// bring back (no chats, no folders) is purged, as restoring it would. Never fails: an item that
// cannot be changed is logged and stays as it was. Plain blocking file and store work.
void drop_chats_back_in_store(const fs::path& account_dir, const ChatStore& store);

}  // namespace corvane

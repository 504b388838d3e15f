// A chat's own folder under the account folder (sessions/<chat id>/) and its files folder
// (sessions/<chat id>/files): what the person attaches, and what tools save for the chat.
//
// A chat id names a folder only when it is one plain path component (not empty, not "." or "..",
// no slash, backslash or NUL); any other id names no folder, so a chat row that came from elsewhere
// can never point outside sessions/. Nothing here creates folders unless it says so.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/providers/provider.hpp"

namespace corvane {

namespace fs = std::filesystem;

// <account>/sessions/<chat id>; nothing for an id that is not one plain path component.
std::optional<fs::path> chat_dir(const fs::path& account_dir, std::string_view chat_id);
// <account>/sessions/<chat id>/files; nothing for such an id. Makes nothing.
std::optional<fs::path> chat_files_dir(const AppPaths& paths, std::string_view chat_id);

// The name a file is stored under in a chat's files folder: the part after the last "/" or "\",
// without NUL, line feed and carriage return, trimmed and without leading dots (both as often as it
// takes: the result never begins with a dot or a space); "file" when nothing is left. A name of more
// than 200 bytes is cut to 200 at a character boundary before its extension (the text from its last
// ".", when that is short), so that a write has room for its temporary name. The safe form of a safe
// name is that name.
std::string safe_file_name(std::string_view name);

// One file of a chat's files folder.
struct AttachmentInfo {
    std::string name;  // the file's name in the folder (bytes that are not UTF-8 replaced)
    uint64_t size = 0;
    std::string mime;  // by the name's extension
    bool operator==(const AttachmentInfo&) const = default;
};

// The regular files directly in the chat's files folder (links and folders left out), sorted by
// name; empty when the folder cannot be read. Blocking.
std::vector<AttachmentInfo> list_chat_files(const AppPaths& paths, std::string_view chat_id);

// Stores the bytes under the safe form of the name in the chat's files folder (made when missing),
// replacing a file of that name; the new file is written whole before it takes the name. Throws the
// file system's text. Blocking.
AttachmentInfo save_chat_file(const AppPaths& paths, std::string_view chat_id, std::string_view name,
                              std::string_view bytes);

// Like save_chat_file, but never replaces a file: when the safe name is taken the file is stored as
// "<stem>-2<extension>", then "-3" and so on, the stem cut to keep within the safe name's bound. The
// answer names the file as stored.
AttachmentInfo save_new_chat_file(const AppPaths& paths, std::string_view chat_id, std::string_view name,
                                  std::string_view bytes);

// The bytes of the chat's file of that name (its safe form, so only the files folder itself is
// read); nothing when it is missing, is not a regular file, is a link, or cannot be read. Blocking.
std::optional<std::string> read_chat_file(const AppPaths& paths, std::string_view chat_id, std::string_view name);

// Text attachments are cut here.
inline constexpr size_t kAttachedTextBytes = 204800;

// The parts that stand for the named files of the chat's files folder, in the order of the names:
// text files as fenced text, pictures (for a model that sees them), PDF files whole (for a model
// that sees pictures, up to 30 MB) or as their text, and documents as their text. A file that
// cannot be read adds nothing. Never throws.
class BlockingPool;

boost::asio::awaitable<std::vector<MessagePart>> attachment_text_for_model(AppPaths paths, BlockingPool& blocking,
                                                                            std::string chat_id,
                                                                            std::vector<std::string> names,
                                                                            bool sees_images);

}  // namespace corvane

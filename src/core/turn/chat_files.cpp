#include "core/turn/chat_files.hpp"

#include "core/common/text.hpp"

namespace corvane {

namespace {

bool plain_component(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> chat_dir(const fs::path& account_dir, std::string_view chat_id) {
    if (!plain_component(chat_id)) return std::nullopt;
    return account_dir / "sessions" / fs::path(chat_id);
}

std::optional<fs::path> chat_files_dir(const AppPaths& paths, std::string_view chat_id) {
    auto dir = chat_dir(paths.account_dir, chat_id);
    if (!dir) return std::nullopt;
    return *dir / "files";
}

std::string safe_file_name(std::string_view name) {
    if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string kept;
    for (char c : name)
        if (c != '\0' && c != '\n' && c != '\r') kept += c;
    std::string out(trim_whitespace(kept));
    out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
    return out.empty() ? "file" : out;
}

std::vector<AttachmentInfo> list_chat_files(const AppPaths&, std::string_view) { return {}; }

std::vector<MessagePart> attachment_text_for_model(const AppPaths&, const std::string&, const std::vector<std::string>&,
                                                   bool) {
    return {};
}

}  // namespace corvane

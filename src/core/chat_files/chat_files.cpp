#include "core/chat_files/chat_files.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/store/missing_chat.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/pdf.hpp"
#include "core/pictures/pictures.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// A stored name leaves room within the file system's 255 bytes for the temporary ending a write
// adds to it (".<32 hex digits>.cvn-tmp").
constexpr size_t kMaxStoredNameBytes = 200;
// The text from a name's last "." is kept as its extension when it is at most this long.
constexpr size_t kMaxExtensionBytes = 24;

// The name cut to kMaxStoredNameBytes before its extension, at a character boundary.
std::string shortened_name(std::string_view name) {
    if (name.size() <= kMaxStoredNameBytes) return std::string(name);
    std::string_view extension;
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) extension = name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    std::string out(trim_end_whitespace(utf8_cut(stem, kMaxStoredNameBytes - extension.size())));
    out += extension;
    return out;
}

}  // namespace

std::optional<fs::path> chat_dir(const fs::path& account_dir, std::string_view chat_id) {
    if (!is_plain_file_name(chat_id)) return std::nullopt;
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
    // Trimmed and without leading dots until neither changes anything: ". .env " is "env".
    std::string_view out = kept;
    for (;;) {
        out = trim_whitespace(out);
        if (out.empty() || out.front() != '.') break;
        out.remove_prefix(std::min(out.find_first_not_of('.'), out.size()));
    }
    return out.empty() ? "file" : shortened_name(out);
}

std::vector<AttachmentInfo> list_chat_files(const AppPaths& paths, std::string_view chat_id) {
    std::vector<AttachmentInfo> out;
    auto dir = chat_files_dir(paths, chat_id);
    if (!dir) return out;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const fs::file_status own = it->symlink_status(entry_ec);  // a link is never followed
        if (entry_ec || !fs::is_regular_file(own)) continue;
        const uintmax_t size = it->file_size(entry_ec);
        if (entry_ec) continue;
        std::string name = utf8_lossy(it->path().filename().string());
        std::string mime(mime_for_name(name));
        out.push_back(AttachmentInfo{std::move(name), size, std::move(mime)});
    }
    std::sort(out.begin(), out.end(), [](const AttachmentInfo& a, const AttachmentInfo& b) { return a.name < b.name; });
    return out;
}

AttachmentInfo save_chat_file(const AppPaths& paths, std::string_view chat_id, std::string_view name,
                              std::string_view bytes) {
    auto dir = chat_files_dir(paths, chat_id);
    if (!dir) throw Error(kChatNotFound);
    create_dirs(*dir);
    const std::string stored = safe_file_name(name);
    // Written beside the name and renamed over it: a reader never sees half a file, and a link of
    // that name is replaced, not written through.
    write_file_atomic_fresh(*dir / stored, bytes, 0644);
    return AttachmentInfo{stored, bytes.size(), std::string(mime_for_name(stored))};
}

AttachmentInfo save_new_chat_file(const AppPaths& paths, std::string_view chat_id, std::string_view name,
                                  std::string_view bytes) {
    auto dir = chat_files_dir(paths, chat_id);
    if (!dir) throw Error(kChatNotFound);
    create_dirs(*dir);
    // A numbered name stays within the bound too, so that it reads back as it is.
    const std::string stored = write_new_file_numbered(*dir, safe_file_name(name), bytes, 0666, kMaxStoredNameBytes);
    return AttachmentInfo{stored, bytes.size(), std::string(mime_for_name(stored))};
}

std::optional<std::string> read_chat_file(const AppPaths& paths, std::string_view chat_id, std::string_view name) {
    auto dir = chat_files_dir(paths, chat_id);
    if (!dir) return std::nullopt;
    const fs::path path = *dir / safe_file_name(name);
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

namespace {

constexpr uintmax_t kWholePdfBytes = 31457280;
constexpr size_t kDocumentChars = 200000;

constexpr std::string_view kTextTypes[] = {"application/xml",     "application/json",   "application/x-sh",
                                           "application/toml",    "application/x-yaml", "application/javascript"};
constexpr std::string_view kTextEndings[] = {".md", ".rs", ".py", ".ts", ".toml", ".yaml", ".yml", ".csv", ".log"};

bool text_like(std::string_view type, std::string_view name) {
    if (type.starts_with("text/")) return true;
    for (auto t : kTextTypes)
        if (type == t) return true;
    for (auto ending : kTextEndings)
        if (name.ends_with(ending)) return true;
    return false;
}

std::string fenced(std::string_view heading, std::string_view text) {
    std::string out(heading);
    out += "\n```\n";
    out += text;
    out += "\n```";
    return out;
}

// The text of a document the program reads (Word, OpenDocument); nothing for a file that is none,
// or one that cannot be read.
std::optional<std::string> document_text_of(const fs::path& path) {
    try {
        return read_document_text(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// `pdftotext -layout <path> -` when it runs and succeeds within its time limit; else the built-in
// reader's text (empty when that cannot read it either).
asio::awaitable<std::string> pdf_text(fs::path path, std::string bytes, std::string name) {
    std::optional<std::string> text;
    try {
        text = co_await pdftotext_text(path);
    } catch (const std::exception& e) {
        // Not installed, failed or stopped at its limit: the built-in reader below.
        spdlog::info("pdftotext gave no text for {}: {}", name, e.what());
    }
    if (text) co_return *text;
    std::string own;
    try {
        own = co_await read_pdf_text(std::move(bytes), std::move(name));
    } catch (const Error&) {
        // Neither reader gives a text: the attachment says so.
    }
    co_return own;
}

// The parts of one attachment.
asio::awaitable<std::vector<MessagePart>> one_attachment(fs::path dir, std::string name, bool sees_images,
                                                         BlockingPool& blocking) {
    const fs::path path = dir / name;
    auto read = [path]() -> std::optional<std::string> {
        try {
            return read_file(path);
        } catch (const std::exception&) {
            // an attachment that cannot be read is told as such below
            return std::nullopt;
        }
    };
    std::optional<std::string> bytes = co_await run_blocking(blocking, std::move(read));
    std::vector<MessagePart> parts;
    if (!bytes) co_return parts;
    const std::string type(mime_from_magic(*bytes).value_or(mime_for_name(name)));

    if (text_like(type, name) && !looks_binary(*bytes)) {
        std::string text = utf8_lossy(std::string_view(*bytes).substr(0, kAttachedTextBytes));
        if (bytes->size() > kAttachedTextBytes) text += "\n…[truncated at 200 KB]";
        parts.push_back(TextPart{fenced("[Attached file: " + name + "]", text)});
        co_return parts;
    }
    if (type.starts_with("image/")) {
        const std::string label = "[Attached picture: " + name + ". To change it, give the picture tool the name " + name + ".]";
        if (!sees_images) {
            parts.push_back(TextPart{label + " The model in use cannot see pictures."});
            co_return parts;
        }
        auto prepare = [data = std::move(*bytes)] { return prepare_picture(data); };
        std::optional<PreparedPicture> picture;
        try {
            picture = co_await run_blocking(blocking, std::move(prepare));
        } catch (const std::exception&) {
            // Not a picture the codecs read: said below.
        }
        if (picture) {
            parts.push_back(TextPart{label});
            parts.push_back(ImagePart{picture->mime, std::move(picture->data), name});
        } else {
            parts.push_back(TextPart{label + " It could not be opened as a picture here."});
        }
        co_return parts;
    }
    if (type == "application/pdf") {
        if (sees_images && bytes->size() <= kWholePdfBytes) {
            parts.push_back(DocumentPart{type, base64_encode(*bytes), name});
            co_return parts;
        }
        const std::string text = co_await pdf_text(path, *bytes, name);
        if (trim_whitespace(text).empty())
            parts.push_back(TextPart{"[Attached PDF: " + name + ". No text could be extracted on this machine.]"});
        else
            parts.push_back(TextPart{fenced("[Attached PDF: " + name + "]", utf8_prefix(text, kDocumentChars))});
        co_return parts;
    }
    auto document = [path] { return document_text_of(path); };
    std::optional<std::string> text = co_await run_blocking(blocking, std::move(document));
    if (text)
        parts.push_back(TextPart{fenced("[Attached document: " + name + "]", utf8_prefix(*text, kDocumentChars))});
    else
        parts.push_back(TextPart{"[Attached file: " + name + " (" + std::to_string(bytes->size() / 1024) +
                                 " KB). It is not text, a picture or a document, so its contents cannot be read. It is "
                                 "kept at " + path.string() + ".]"});
    co_return parts;
}

}  // namespace

asio::awaitable<std::vector<MessagePart>> attachment_text_for_model(AppPaths paths, BlockingPool& blocking,
                                                                     std::string chat_id,
                                                                     std::vector<std::string> names, bool sees_images) {
    std::vector<MessagePart> out;
    auto dir = chat_files_dir(paths, chat_id);
    if (!dir) co_return out;
    for (const auto& name : names) {
        std::vector<MessagePart> parts = co_await one_attachment(*dir, safe_file_name(name), sees_images, blocking);
        out.insert(out.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    }
    co_return out;
}

}  // namespace corvane

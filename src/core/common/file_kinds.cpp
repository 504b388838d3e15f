/*
 * Tells a file's MIME type from its leading bytes, falling back to a table lookup by extension
 * when no signature matches. A separate check judges whether content is text by decoding a sample
 * and weighing the damage. No state is kept between calls.
 */
#include "core/common/file_kinds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/common/mime_table.hpp"
#include "core/common/text.hpp"

namespace corvane {

std::optional<std::string_view> mime_from_magic(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("\x89PNG\r\n\x1A\n"sv)) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk's size, which varies, so they are skipped; the length check
    // keeps substr from throwing.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (bytes.starts_with("%PDF-"sv)) return "application/pdf";
    return std::nullopt;
}

std::string_view mime_for_name(std::string_view name) {
    constexpr std::string_view kUnknown = "application/octet-stream";
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return kUnknown;
    std::string extension = ascii_lower(name.substr(dot + 1));
    // The binary search needs kMimeTable sorted by extension in byte order, with lower-case
    // entries.
    auto it = std::lower_bound(kMimeTable.begin(), kMimeTable.end(), extension,
                               [](const MimeEntry& e, const std::string& ext) { return e.extension < ext; });
    if (it == kMimeTable.end() || it->extension != extension) return kUnknown;
    return it->type;
}

std::string sniff_file_head(const std::filesystem::path& path) {
    char head[16];
    ssize_t n = -1;
    // Not blocking on open, so that a named pipe cannot hold the thread.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        do n = ::read(fd, head, sizeof head);
        while (n < 0 && errno == EINTR);
        ::close(fd);
    }
    // n is still -1 after a failed open, so the view is empty and uninitialised bytes of head are
    // never examined.
    std::string_view bytes(head, n > 0 ? static_cast<size_t>(n) : 0);
    if (auto type = mime_from_magic(bytes)) return std::string(*type);
    return std::string(mime_for_name(path.native()));
}

bool looks_binary(std::string_view bytes) {
    bytes = bytes.substr(0, 8192);
    if (bytes.find('\0') != std::string_view::npos) return true;
    // Counted on the repaired text: a U+FFFD the bytes held themselves counts as replaced too.
    std::string text = utf8_lossy(bytes);
    size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte "é" counts once.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    size_t replaced = 0;
    for (size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 3))
        ++replaced;
    // With 100 characters, 5 replaced give 100 > 100, still text; 6 give 120 > 100, binary.
    return 20 * replaced > std::max<size_t>(characters, 1);
}

}  // namespace corvane

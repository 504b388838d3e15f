/*
 * Turns a key text into a public key, checks a detached signature with it, and unpacks a gzip tar
 * into a map from file name to contents. Signature checking runs through ui_pack_signed_text to
 * libsodium; unpacking runs from libarchive's headers through ui_pack_entry_name to the map.
 * Neither path calls the other, and the signature covers only the digest text, so a caller has to
 * match the archive bytes to that digest itself.
 */
#include "core/housekeeping/ui_pack.hpp"

#include <cstdlib>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;

[[noreturn]] void reader_failed(archive* a) {
    // libarchive may have no text for a failure, hence the null and empty tests. The text belongs
    // to the handle, so it is read while the handle is still open.
    const char* text = archive_error_string(a);
    throw Error(text && *text ? text : "the pack archive cannot be read");
}

}  // namespace

std::optional<PublicKey> key_from_key_text(std::string_view text) {
    std::optional<std::string_view> key_line;
    for_each_line(text, [&](std::string_view line) {
        line = trim_whitespace(line);
        if (line.empty() || line.starts_with('#')) return true;
        // The first candidate line decides: if it does not decode to 32 bytes, a good key further
        // down is not tried.
        key_line = line;
        return false;  // lines after the key line are never read
    });
    if (!key_line) return std::nullopt;
    std::optional<std::string> bytes = base64_decode(*key_line);
    if (!bytes || bytes->size() != PublicKey().size()) return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<PublicKey> interface_pack_public_key() {
    // A non-null override is final: when it holds no usable key the result is nullopt, not the
    // built-in key.
    if (const char* env = env_text("MG_UI_PACK_KEY")) return key_from_key_text(env);
    return key_from_key_text(kBuiltInUiPackKeyText);
}

std::string ui_pack_signed_text(std::string_view app, uint64_t seq, std::string_view sha256) {
    std::string text(kUiPackTag);
    text += '|';
    text += app;
    text += '|';
    text += std::to_string(seq);
    text += '|';
    text += sha256;
    return text;
}

void verify_ui_pack_signature(std::string_view app, uint64_t seq, std::string_view sha256, std::string_view sig) {
    verify_ui_pack_signature(interface_pack_public_key(), app, seq, sha256, sig);
}

void verify_ui_pack_signature(const std::optional<PublicKey>& key, std::string_view app, uint64_t seq,
                              std::string_view sha256, std::string_view sig) {
    if (!key) throw Error("this build takes no interface packs");
    std::optional<std::string> decoded = base64_decode(trim_whitespace(sig));
    if (!decoded) throw Error("signature is not base64");
    const std::string signed_text = ui_pack_signed_text(app, seq, sha256);
    sodium_ready();
    // The length test must come first, because libsodium takes no signature length and reads
    // crypto_sign_BYTES bytes from the pointer.
    if (decoded->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(decoded->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key->data()) != 0)
        throw Error("signature does not match");
}

// `stripped` is filled even when the name is refused, so that unpack_ui_pack can put it in its
// error text.
std::optional<std::string> ui_pack_entry_name(std::string_view raw, std::string& stripped) {
    stripped = utf8_lossy(raw);
    size_t start = 0;
    while (stripped.compare(start, 2, "./") == 0) start += 2;
    stripped.erase(0, start);
    // Tested after the stripping, so ".//etc" is caught as "/etc" and a bare "./" as empty.
    if (stripped.empty() || stripped.front() == '/') return std::nullopt;
    size_t from = 0;
    for (;;) {
        const size_t slash = stripped.find('/', from);
        const std::string_view part = std::string_view(stripped).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        // "a//b" and "a/" both give an empty part; "a..b" passes, since only a whole ".."
        // component is refused.
        if (part.empty() || part == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return stripped;
}

PackFiles unpack_ui_pack(std::string_view bytes) {
    Reader a(archive_read_new());
    if (!a) throw Error("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) reader_failed(a.get());
    // libarchive also reads data with no compression filter, so without this test a plain tar
    // would be accepted.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) throw Error("the pack archive is not gzip data");

    PackFiles files;
    uint64_t total = 0;
    std::string stripped;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) reader_failed(a.get());
        // Skipped before the name check, so a directory entry such as "./" does not fail the pack.
        // A tar hard link can be reported as a regular file, hence the second test.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
        const char* raw = archive_entry_pathname(entry);
        std::optional<std::string> name = ui_pack_entry_name(raw ? raw : "", stripped);
        if (!name) throw Error("bad name in pack: " + stripped);
        if (files.size() >= kMaxPackFiles) throw Error("pack is too large");
        // Read in pieces, never past what the limit leaves: a declared size is not believed.
        std::string content;
        char buffer[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n < 0) reader_failed(a.get());
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            // The total runs across entries and is tested before the append: exactly 83,886,080
            // bytes pass and one more throws.
            if (total > kMaxPackBytes) throw Error("pack is too large");
            content.append(buffer, static_cast<size_t>(n));
        }
        // A repeated name keeps the last contents, and "./app.js" and "app.js" are the same name.
        // The bytes of the replaced entry still count toward the total.
        files.insert_or_assign(std::move(*name), std::move(content));
    }
    if (!files.contains("index.html") || !files.contains("app.js")) throw Error("pack is missing index.html or app.js");
    return files;
}

}  // namespace corvane

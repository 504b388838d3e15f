/*
 * Builds interface packs in memory and signs for them as a test publisher. libarchive passes its
 * compressed output to a callback that appends to a string, so no file is touched. Signing is
 * separate from packing: the publisher works from a digest the caller supplies and never sees the
 * archive.
 */
#include "support/ui_pack_builder.hpp"

#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include "core/common/text.hpp"
#include "core/housekeeping/ui_pack.hpp"

namespace corvane::test {

namespace {

// libarchive takes the return value as the number of bytes consumed, so the full length reports
// complete success.
la_ssize_t append(archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string make_pack_archive(const std::vector<PackEntryFile>& entries, PackFormat format) {
    std::string out;
    // Declared after the string so that it is destroyed first: freeing an archive that is still
    // open can flush more output through the callback into that string.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    if (format == PackFormat::gnu)
        archive_write_set_format_gnutar(a.get());
    else
        archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    // Keeps libarchive from padding the last output block, so the string ends where the gzip
    // stream does.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const PackEntryFile& file : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), file.name.c_str());
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
        // The kind decides which fields count: bytes are used just for files, target just for
        // links. A file's size must be set before the header is written, because tar stores it
        // there.
        switch (file.kind) {
            case PackEntryFile::Kind::file:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(file.bytes.size()));
                break;
            case PackEntryFile::Kind::folder:
                archive_entry_set_filetype(e.get(), AE_IFDIR);
                archive_entry_set_perm(e.get(), 0755);
                break;
            case PackEntryFile::Kind::symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_symlink(e.get(), file.target.c_str());
                break;
            case PackEntryFile::Kind::hardlink:
                // A hard link has no file type of its own; the link target set next is what marks
                // it.
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_hardlink(e.get(), file.target.c_str());
                break;
        }
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
        if (file.kind == PackEntryFile::Kind::file && !file.bytes.empty() &&
            archive_write_data(a.get(), file.bytes.data(), file.bytes.size()) < 0)
            throw std::runtime_error(archive_error_string(a.get()));
    }
    // Closing writes the end of the tar and gzip streams, so the string is not a complete archive
    // before this.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    return out;
}

std::string make_simple_pack(const std::string& index_html, const std::string& app_js,
                             const std::vector<PackEntryFile>& more) {
    // Both use the default kind, a regular file. Entries in more are added without a check for
    // repeated names, so a test can include a second index.html.
    std::vector<PackEntryFile> entries{{"index.html", index_html}, {"app.js", app_js}};
    entries.insert(entries.end(), more.begin(), more.end());
    return make_pack_archive(entries);
}

TestPublisher::TestPublisher() {
    // Returns 1 when the library is already initialised, so making several publishers is fine.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    unsigned char seed[crypto_sign_SEEDBYTES];
    // Gives 1, 8, 15 and so on up to 218, which fits a byte. The fixed seed gives every instance
    // the same key pair, so signatures from one verify with the key of another.
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(public_key, secret_key, seed);
}

std::string TestPublisher::key_text() const {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key));
}

// The digest goes into the signed text as given and is not compared with any pack, so a test can
// sign for a digest that does not match.
std::string TestPublisher::sign(const std::string& app, uint64_t seq, const std::string& sha256) const {
    const std::string text = ui_pack_signed_text(app, seq, sha256);
    unsigned char sig[crypto_sign_BYTES];
    // The length output can be null because a detached signature has the fixed size
    // crypto_sign_BYTES.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), secret_key);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

}  // namespace corvane::test

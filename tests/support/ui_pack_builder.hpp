// Interface packs for tests and benchmarks: gzip tar archives made in memory (pax or GNU headers, so
// long names pass), a publisher key pair from a fixed seed, and the published list's entry
// of a signed pack.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

struct PackEntryFile {
    std::string name;
    std::string bytes = "";
    enum class Kind { file, folder, symlink, hardlink } kind = Kind::file;
    std::string target = "";  // of a link
};

// How the archive's headers are written: pax extended headers, or GNU tar's (long names as
// ././@LongLink entries, name bytes as they are).
enum class PackFormat { pax, gnu };

// The entries in order, as a gzip-compressed tar archive.
std::string make_pack_archive(const std::vector<PackEntryFile>& entries, PackFormat format = PackFormat::pax);
// An archive of index.html and app.js with the given texts, and `more` after them.
std::string make_simple_pack(const std::string& index_html, const std::string& app_js,
                             const std::vector<PackEntryFile>& more = {});

// The test publisher: its public key as a key text line (base64), and signatures.
struct TestPublisher {
    TestPublisher();
    std::string key_text() const;  // one line, the public key in base64
    std::string sign(const std::string& app, uint64_t seq, const std::string& sha256) const;  // base64

    unsigned char public_key[32];
    unsigned char secret_key[64];
};

}  // namespace corvane::test

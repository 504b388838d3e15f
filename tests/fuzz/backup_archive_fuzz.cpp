// Restoring a backup: a sealed backup file opened, then its gzip-compressed tar archive unpacked into
// the account folder. The first byte picks whether the rest is a sealed file (opened under a fixed
// key; a refusal must be one of the opener's own texts, and a file that opens has a header that
// reads on its own, naming an account of 1 to 256 bytes or none), the archive's bytes as they are,
// or a tar archive that is compressed here first (so that the fuzzer's changes reach the tar reader).
// The third bit unpacks as a restore does: into a staging folder, whose files are then swapped in.
//
// The account folder holds a link "out" to a folder beside it. Properties: restoring fails with Error
// or not at all, and nothing is ever written outside the account folder (neither beside it nor
// through the link); after a swap, every file the staging folder held is in its place in the
// account folder with the same bytes, but those whose place lies through the link.
#include <map>

#include <zlib.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/restore.hpp"
#include "core/backup/sealed_file.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

std::string gzip(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Entries of a folder, none followed.
size_t entries(const fs::path& folder) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// The regular files below a folder, by their path relative to it, with their bytes; no link followed.
std::map<fs::path, std::string> files_below(const fs::path& folder) {
    std::map<fs::path, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) out[it->path().lexically_relative(folder)] = read_file(it->path());
    return out;
}

// Unpacks into a staging folder and swaps its files in, as a restore does.
void restore_through_staging(const fs::path& account, std::string_view archive) {
    const fs::path staging = make_restore_staging(account);
    try {
        unpack_backup_archive(staging / "new", archive);
    } catch (const Error&) {
        return;
    }
    const std::map<fs::path, std::string> staged = files_below(staging / "new");
    try {
        swap_in_restored(account, staging);
    } catch (const Error& e) {
        broken("swapping in unpacked files failed", e.what());
    }
    for (const auto& [relative, bytes] : staged) {
        if (*relative.begin() == "out") continue;  // through the link: passed over
        const fs::path placed = account / relative;
        if (fs::is_symlink(placed) || !fs::is_regular_file(placed) || read_file(placed) != bytes)
            broken("a staged file is not in its place after the swap", relative.string());
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const fs::path root = scratch_path();
    const fs::path account = root / "account";
    const fs::path outside = root / "outside";
    fs::remove_all(account);
    fs::create_directories(account);
    fs::create_directories(outside);
    fs::create_directory_symlink("../outside", account / "out");

    if (choice & 2) {
        AccountKey key;
        key.fill(0x42);
        try {
            const std::string archive = read_backup_file(key, rest);
            if (archive.size() > rest.size()) broken("an opened backup is longer than its sealed file");
            const std::optional<BackupHeader> header = parse_backup_header(rest);
            if (!header || header->size > rest.size()) broken("an opened backup has no header of its own");
            if (header->account_id && (header->account_id->empty() || header->account_id->size() > kMaxBackupAccountId ||
                                       header->size != 7 + header->account_id->size()))
                broken("an opened backup names an account id it cannot hold", *header->account_id);
        } catch (const Error& e) {
            const std::string_view text = e.what();
            if (text != "not a Corvane backup" && text != "backup is cut short" &&
                text != "the key does not open this backup (wrong password?)")
                broken("opening a backup failed with a text of its own", text);
        }
        return;
    }
    const std::string archive = (choice & 1) ? gzip(rest) : std::string(rest);
    try {
        if (choice & 4) restore_through_staging(account, archive);
        else unpack_backup_archive(account, archive);
    } catch (const Error&) {
    } catch (const std::exception& e) {
        broken("restoring failed with something other than Error", e.what());
    }
    if (entries(outside) != 0) broken("a file was written through a link out of the account folder");
    if (entries(root) != entries(account) + 2) broken("a file was written beside the account folder");
}

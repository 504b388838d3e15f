/*
 * Recognises archives by their first bytes, unpacks zips through libarchive and the other formats
 * through the tar program, reads chosen zip members into memory, hashes files and estimates
 * package download progress. unpack_into_empty_folder wraps unpack_archive, which sends its file
 * work for zips to the blocking pool; there the stated sizes are totalled before entries are
 * checked and written one by one. Failures to unpack come out as exceptions. For progress,
 * package_tracker_new has to run before the download starts, because later counter readings are
 * measured from its own; package_tracker_line then fills the tracker and package_tracker_progress
 * reads it.
 */
#include "core/runtime/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/process.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/runtime/copies.hpp"

namespace corvane {

namespace {

// "Zip", "Gzip", "Xz", "Bzip2", "Zstd", "Tar", "Unknown".
const char* archive_kind_name(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::Zip: return "Zip";
        case ArchiveKind::Gzip: return "Gzip";
        case ArchiveKind::Xz: return "Xz";
        case ArchiveKind::Bzip2: return "Bzip2";
        case ArchiveKind::Zstd: return "Zstd";
        case ArchiveKind::Tar: return "Tar";
        case ArchiveKind::Unknown: return "Unknown";
    }
    return "Unknown";
}

}  // namespace

// Goes by content and ignores the file's extension. A file that cannot be read gives Unknown, the
// same as one with a foreign beginning. Gzip, Xz, Bzip2 and Zstd describe only the compression:
// whether a tar lies inside is found out by tar itself.
ArchiveKind archive_kind(const fs::path& path) {
    std::string head;
    try {
        // 262 bytes are just enough for the furthest mark: "ustar" takes bytes 257 to 261 of a tar
        // header.
        head = read_file_head(path, 262);
    } catch (const std::exception&) {
        return ArchiveKind::Unknown;
    }
    auto starts = [&](std::string_view magic) { return head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0; };
    // The second mark is the end record, with which a zip holding no entries begins.
    if (head.size() >= 4 && (starts(std::string_view("PK\x03\x04", 4)) || starts(std::string_view("PK\x05\x06", 4))))
        return ArchiveKind::Zip;
    if (starts("\x1f\x8b")) return ArchiveKind::Gzip;
    if (head.size() >= 6 && starts(std::string_view("\xfd\x37\x7a\x58\x5a", 5))) return ArchiveKind::Xz;
    if (starts("BZh")) return ArchiveKind::Bzip2;
    if (starts(std::string_view("\x28\xb5\x2f\xfd", 4))) return ArchiveKind::Zstd;
    if (head.size() == 262 && head.compare(257, 5, "ustar") == 0) return ArchiveKind::Tar;
    return ArchiveKind::Unknown;
}

namespace {

// Used for messages and for the growth ratio, where a file that cannot be examined may count as
// empty instead of failing.
uint64_t size_or_zero(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Hands each part of a relative name to `each`, in order, leaving out empty and "." parts; stops at
// the first part `each` refuses (false), and gives whether none was refused.
template <class Each>
bool each_part(std::string_view name, Each each) {
    // The parts are views into name, so they last only as long as it does. For "a//b" the callback
    // gets "a" and "b"; an empty name gives no parts and true.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!each(part)) return false;
    }
    return true;
}

// A relative name with its empty and "." parts left out ("./a//b/" is "a/b").
std::string normal_name(std::string_view name) {
    std::string out;
    each_part(name, [&out](std::string_view part) {
        if (!out.empty()) out += '/';
        out += part;
        return true;
    });
    return out;
}

// Whether a link stored at `entry` (a relative name) with this target stays below the folder. The
// target is read as text, so it may not go through a link met before (`links`, by their names below
// the folder) as a folder: "q" -> "." then "p" -> "q/.." would climb out one folder per link.
bool link_stays_inside(std::string_view entry, std::string_view target, const std::unordered_set<std::string>& links) {
    if (target.empty() || target.front() == '/') return false;
    // The folder reached so far, as parts below the destination; empty means the destination
    // itself. Both walks share it, so the target is followed from where the entry's parent ended.
    std::vector<std::string_view> parts;
    auto through_link = [&] {
        std::string path;
        for (std::string_view part : parts) {
            if (!path.empty()) path += '/';
            path += part;
        }
        return links.contains(path);
    };
    auto walk = [&](std::string_view path, bool last_may_be_link) {
        const bool inside = each_part(path, [&](std::string_view part) {
            // A link here is gone through as a folder unless nothing but "." and "/" follows it.
            if (!parts.empty() && through_link()) return false;
            if (part == "..") {
                // Going up from the destination itself would leave it. For an entry "lib/a" the
                // target "../bin/x" goes lib, nothing, bin, bin/x and passes, while "../../x" is
                // refused at its second "..".
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
            return true;
        });
        // The test inside the loop looks at a part only when another follows, so the last one is
        // tested here. A link may point to another link, but an entry's parent folder may not be
        // one.
        return inside && (last_may_be_link || parts.empty() || !through_link());
    };
    size_t slash = entry.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash);
    // The order matters: the first walk leaves parts at the entry's folder, and the second starts
    // from there.
    return walk(parent, false) && walk(target, true);
}

// Frees the libarchive handle on every way out, exceptions included. It must not be copied, as
// both copies would free the same handle; the same goes for DiskWriter.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// The size the archive states for a member; `otherwise` when it states none.
uint64_t stated_size(archive_entry* entry, uint64_t otherwise) {
    if (!archive_entry_size_is_set(entry)) return otherwise;
    // A negative size counts as 0, since the cast would otherwise turn it into a huge number.
    return static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
}

std::string too_large_to_unpack() {
    return fmt::format("its files would take more than {}, more than an archive may hold here", human_size(kMaxUnpackedBytes));
}

std::string grows_past_its_size(std::string_view member) {
    return fmt::format("{} holds more than the archive states for it; the archive is damaged", utf8_lossy(member));
}

// Refuses a zip archive whose members would take more than kMaxUnpackedBytes together, or grow more
// than kMaxUnpackRatio times the archive's size, by the sizes its directory states; nothing is
// written yet. An archive that does not read is left to the unpack, which reports it.
template <class Failed>
void check_stated_sizes(const fs::path& path, const Failed& failed) {
    ArchiveReader reader;
    archive_read_support_format_zip_seekable(reader.a);
    if (archive_read_open_filename(reader.a, path.c_str(), 1 << 16) != ARCHIVE_OK) return;
    uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.a, &entry) >= ARCHIVE_WARN) {
        // Each size is cut to one over the limit before it is added. The total is at most the
        // limit at that point, so the sum cannot wrap round, yet a single oversized member still
        // takes it over. A member without a stated size adds nothing here.
        total += std::min(stated_size(entry, 0), kMaxUnpackedBytes + 1);
        if (total > kMaxUnpackedBytes) break;
    }
    if (total > kMaxUnpackedBytes) throw failed(too_large_to_unpack());
    // At least 1, so that the division below works even when the size could not be read.
    const uint64_t packed = std::max<uint64_t>(size_or_zero(path), 1);
    // Small totals are let through whatever their ratio, as a tiny file of repeated bytes may well
    // shrink a great deal. The division rounds down: 5,000,000 bytes out of a 3,000-byte archive
    // count as 1666 times.
    if (total > 1'000'000 && total / packed > kMaxUnpackRatio)
        throw failed(fmt::format("it would grow {} times its size when unpacked, which only a damaged or hostile "
                                 "archive does",
                                 total / packed));
}

// Entries are handled in one pass, each checked before its header goes to the disk writer. On
// failure the entries written earlier stay in the destination; unpack_into_empty_folder is what
// clears them.
void unpack_zip(const fs::path& path, const fs::path& destination, const std::string& name) {
    // Declared before the reader so that it is closed after it: the reader keeps using this
    // descriptor and does not own it.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_os_error(errno);

    auto failed = [&name](const std::string& error) { return Error(fmt::format("could not unpack {}: {}", name, error)); };
    // An archive that begins with its end record holds no entries (libarchive does not read it).
    if (read_file_head(path, 4) == std::string_view("PK\x05\x06", 4)) {
        try {
            create_dirs(destination);
        } catch (const Error& e) {
            throw failed(e.what());
        }
        return;
    }

    ArchiveReader reader;
    archive_read_support_format_zip_seekable(reader.a);
    if (archive_read_open_fd(reader.a, fd.get(), 1 << 16) != ARCHIVE_OK) throw Error(archive_text(reader.a));
    // Has to come before the destination is created, so that an archive refused for its sizes
    // leaves nothing on disk.
    check_stated_sizes(path, failed);

    try {
        create_dirs(destination);
    } catch (const Error& e) {
        throw failed(e.what());
    }
    // Real path, so that the secure-symlink check never trips over a link above the destination.
    fs::path root;
    try {
        root = resolve_real_path(destination);
    } catch (const Error& e) {
        throw failed(e.what());
    }

    DiskWriter writer;
    // Keeps the stored permissions and times, and has libarchive refuse to write through links or
    // ".." as a second check behind the ones below. Its option against absolute paths cannot be
    // added, because every entry is given an absolute path under root.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    bool first = true;
    uint64_t written = 0;  // the stated sizes of the members so far
    std::unordered_set<std::string> links;  // the link entries so far, by their normal names
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            // The directory is read with the first header: its failure is the reader's text alone.
            if (first) throw Error(archive_text(reader.a));
            throw failed(archive_text(reader.a));
        }
        first = false;
        const char* raw = archive_entry_pathname(entry);
        std::string entry_name = raw ? raw : "";
        // Checked on the name as stored, before it is joined to root: joining an absolute name
        // would drop root altogether.
        if (!is_safe_relative_name(entry_name)) throw failed("an entry points outside the folder");
        if (const char* link = archive_entry_symlink(entry)) {
            if (!link_stays_inside(entry_name, link, links)) throw failed("an entry points outside the folder");
            // Recorded only after its own check, and in normal form, so that "./a//b" is found
            // when a later entry goes through "a/b".
            links.insert(normal_name(entry_name));
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            if (!is_safe_relative_name(hard)) throw failed("an entry points outside the folder");
            // A hard link names another member of the archive, but the disk writer would look it
            // up from the process's working directory, so it is given its full path under root.
            archive_entry_copy_hardlink(entry, (root / hard).c_str());
        }
        // A device, a pipe or a type of no name has no place in a runtime (and the disk writer
        // would stretch it to its stated size).
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            throw failed(fmt::format("{} is neither a file, a folder nor a link", utf8_lossy(entry_name)));
        const fs::path target = root / entry_name;
        archive_entry_copy_pathname(entry, target.c_str());
        // A member without a stated size may use whatever is left of the allowance. The
        // subtraction cannot wrap round, because the next line keeps the sum of the stated sizes
        // within the limit.
        const uint64_t stated = stated_size(entry, kMaxUnpackedBytes - written);
        if (stated > kMaxUnpackedBytes - written) throw failed(too_large_to_unpack());
        if (archive_write_header(writer.a, entry) < ARCHIVE_WARN) throw failed(archive_text(writer.a));
        try {
            if (archive_entry_size(entry) > 0) {
                const void* block;
                size_t size;
                la_int64_t offset;
                uint64_t end = 0;
                for (;;) {
                    int rr = archive_read_data_block(reader.a, &block, &size, &offset);
                    if (rr == ARCHIVE_EOF) break;
                    if (rr < ARCHIVE_WARN) throw failed(archive_text(reader.a));
                    // Never past the stated size, wherever a block claims to go.
                    if (offset < 0 || static_cast<uint64_t>(offset) > stated || size > stated - static_cast<uint64_t>(offset))
                        throw failed(grows_past_its_size(entry_name));
                    if (archive_write_data_block(writer.a, block, size, offset) < ARCHIVE_WARN)
                        throw failed(archive_text(writer.a));
                    // The furthest byte reached, not a sum of block sizes, because blocks carry
                    // their own offsets and a sparse file may have gaps between them.
                    end = std::max(end, static_cast<uint64_t>(offset) + size);
                }
                // Short of it, the disk writer would fill the rest with nothing.
                if (type == AE_IFREG && end < stated)
                    throw failed(fmt::format("{} holds less than the archive states for it; the archive is damaged",
                                             utf8_lossy(entry_name)));
            }
            if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN) throw failed(archive_text(writer.a));
        } catch (const Error&) {
            // Removes the half-written file, so that it cannot be taken for a complete one.
            // Folders and links are left alone.
            if (type == AE_IFREG) ::unlink(target.c_str());
            throw;
        }
        written += stated;
    }
    // Closing is when libarchive sets the permissions and times it held back for folders. The
    // destructor would close too, but its result would be lost.
    if (archive_write_close(writer.a) < ARCHIVE_WARN) throw failed(archive_text(writer.a));
}

// The last line of tar's complaints that is not blank, without its line end.
std::string last_complaint(std::string_view err) {
    std::string_view rest = err;
    while (!rest.empty()) {
        size_t end = rest.find_last_of('\n', rest.size() - 1);
        std::string_view line = end == std::string_view::npos ? rest : rest.substr(end + 1);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim_whitespace(line).empty()) return utf8_lossy(line);
    }
    return "";
}

// The destination has to exist already, since tar's -C only changes into it. The parameters are
// taken by value because the coroutine may outlive the caller's temporaries.
boost::asio::awaitable<void> unpack_tar(fs::path archive, fs::path destination, ArchiveKind kind, std::string name) {
    RunOptions options;
    options.argv = {"tar"};
    // Zstd has no letter of its own in tar, so it takes a long option together with the plain -xf.
    if (kind == ArchiveKind::Zstd) options.argv.push_back("--zstd");
    switch (kind) {
        case ArchiveKind::Gzip: options.argv.push_back("-xzf"); break;
        case ArchiveKind::Xz: options.argv.push_back("-xJf"); break;
        case ArchiveKind::Bzip2: options.argv.push_back("-xjf"); break;
        default: options.argv.push_back("-xf"); break;
    }
    options.argv.push_back(archive.string());
    options.argv.push_back("-C");
    options.argv.push_back(destination.string());
    options.max_output = 64 * 1024;
    std::optional<RunResult> result;
    std::string start_error;
    try {
        result = co_await run_process(std::move(options));
    } catch (const std::exception& e) {
        start_error = e.what();
    }
    if (!result) throw Error(fmt::format("could not start tar to unpack {}: {}", name, start_error));
    // A tar killed by a signal has failed as well, even if its exit code reads 0.
    if (result->status.code != 0 || result->status.signal != 0) {
        std::string detail = last_complaint(result->err);
        throw Error(fmt::format("could not unpack {} ({} archive){}", name, archive_kind_name(kind),
                                detail.empty() ? "" : ": " + detail));
    }
}

}  // namespace

// Whatever was in the folder before is deleted. After a failure the folder is removed too, so a
// caller does not find a half-unpacked one; the original exception is then passed on.
boost::asio::awaitable<void> unpack_into_empty_folder(fs::path archive, fs::path folder, BlockingPool& blocking) {
    auto fresh = [folder] {
        remove_all_quietly(folder);
        create_dirs(folder);
    };
    co_await run_blocking(blocking, std::move(fresh));
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the clearing has to be awaited.
    std::exception_ptr failure;
    try {
        co_await unpack_archive(std::move(archive), folder, blocking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    auto clear = [folder] { remove_all_quietly(folder); };
    co_await run_blocking(blocking, std::move(clear));
    std::rethrow_exception(failure);
}

boost::asio::awaitable<void> unpack_archive(fs::path archive, fs::path destination, BlockingPool& blocking) {
    // Type and size are read in one job on the pool, since both touch the disk. The size is only
    // for the message about an unknown type, where a small number hints at an error page.
    auto look = [archive] { return std::pair(archive_kind(archive), size_or_zero(archive)); };
    auto [kind, size] = co_await run_blocking(blocking, std::move(look));
    const std::string name = path_file_name(archive);
    if (kind == ArchiveKind::Unknown)
        throw Error(fmt::format("{} is not an archive ({} bytes). The download may have been replaced by an error page "
                                "or cut short; try again.",
                                name, size));
    if (kind == ArchiveKind::Zip) {
        // The job has its own copies of the paths and the name, so it does not depend on this
        // coroutine's variables while it runs elsewhere.
        auto job = [archive, destination, name] { unpack_zip(archive, destination, name); };
        co_await run_blocking(blocking, std::move(job));
        co_return;
    }
    co_await unpack_tar(std::move(archive), std::move(destination), kind, name);
}

// Gives the chosen members in archive order; if two share a name, both are returned. Members that
// are not wanted are passed over without reading their data. One bad member fails the whole call,
// and nothing read so far is returned.
std::vector<std::pair<std::string, std::string>> read_zip_members(
    const fs::path& zip, const std::function<bool(std::string_view name)>& wanted) {
    ArchiveReader reader;
    archive_read_support_format_zip_seekable(reader.a);
    if (archive_read_open_filename(reader.a, zip.c_str(), 1 << 16) != ARCHIVE_OK) throw Error(archive_text(reader.a));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw Error(archive_text(reader.a));
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (!wanted(name)) continue;
        // A member without a stated size is held to the largest size allowed, so the loop below
        // has a bound either way.
        const uint64_t stated = stated_size(entry, kMaxZipMemberInMemory);
        if (stated > kMaxZipMemberInMemory)
            throw Error(fmt::format("{} of {} is too large to read ({})", utf8_lossy(name), path_file_name(zip),
                                    human_size(stated)));
        std::string bytes;
        char block[1 << 16];
        for (;;) {
            la_ssize_t n = archive_read_data(reader.a, block, sizeof block);
            if (n < 0) throw Error(archive_text(reader.a));
            if (n == 0) break;
            // Compared with the room that is left, which cannot be negative because bytes never
            // grows past stated. The block is refused before it is appended, so memory use stays
            // within the stated size.
            if (static_cast<uint64_t>(n) > stated - bytes.size())
                throw Error(fmt::format("{}: {}", path_file_name(zip), grows_past_its_size(name)));
            bytes.append(block, static_cast<size_t>(n));
        }
        out.emplace_back(std::move(name), std::move(bytes));
    }
    return out;
}

// Reads 1 MiB at a time, so memory use does not grow with the file. Read errors throw, so a
// partial digest is not returned because of one.
std::string file_sha256_hex(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_os_error(errno);
    // Frees the digest context on the throwing paths as well.
    struct Guard {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Guard() { EVP_MD_CTX_free(ctx); }
    } g;
    if (!g.ctx || EVP_DigestInit_ex(g.ctx, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal has consumed nothing and is simply tried again.
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(g.ctx, buffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(g.ctx, digest, &length);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The digests are compared as text, so want has to be in the letter case that hex_encode produces.
// If the file cannot be read, the exception passes through and the file stays.
bool keep_if_sha256(const fs::path& file, std::string_view want) {
    if (file_sha256_hex(file) == want) return true;
    ::unlink(file.c_str());
    return false;
}

// Judges by the file name alone and does not open the file.
// "uv-0.5.1-py3-none-manylinux_2_17_x86_64.whl" gives "0.5.1"; another platform, another package
// or a version that does not start with a digit gives nothing.
std::optional<std::string> uv_wheel_version(const fs::path& path) {
    std::string name = path_file_name(path);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".whl") != 0) return std::nullopt;
    if (name.find("manylinux_2_17_x86_64") == std::string::npos || name.rfind("uv-", 0) != 0) return std::nullopt;
    // The search starts at 3, just past "uv-", so that it finds the dash that ends the version.
    size_t end = name.find('-', 3);
    std::string version = name.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    if (version.empty() || version[0] < '0' || version[0] > '9') return std::nullopt;
    return version;
}

namespace {

// A decimal number with an optional leading "+".
std::optional<uint64_t> parse_count(std::string_view text) {
    // from_chars does not accept a plus sign, so one is removed first; "++5" is still refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up, so "12a" is refused rather than read as 12, and a number
    // too large for 64 bits is refused as well.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Adds up the bytes received on all interfaces but the loopback one, so other programs' traffic is
// counted too. An unreadable file gives nothing, while a readable one without usable lines gives
// 0.
std::optional<uint64_t> net_bytes_received(const fs::path& proc_net_dev) {
    std::optional<std::string> text;
    try {
        text = read_file(proc_net_dev);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    uint64_t sum = 0;
    size_t start = 0;
    int line_no = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        start = end + 1;
        // The first two lines of this table are column headings.
        if (line_no++ < 2) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim_whitespace(line.substr(0, colon)) == "lo") continue;
        // The first field after the colon is the number of bytes received: "eth0: 1500 12" gives
        // 1500. The number may also follow the colon without a space.
        std::string_view rest = line.substr(colon + 1);
        size_t b = rest.find_first_not_of(" \t");
        if (b == std::string_view::npos) continue;
        size_t e = rest.find_first_of(" \t", b);
        if (auto n = parse_count(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b))) sum += *n;
    }
    return sum;
}

PackageDownloadTracker package_tracker_new(const fs::path& proc_net_dev) {
    PackageDownloadTracker tracker;
    tracker.proc_net_dev = proc_net_dev;
    // Stays empty if the counters cannot be read; progress then counts finished packages only.
    tracker.start_reading = net_bytes_received(proc_net_dev);
    return tracker;
}

// Understands two kinds of lines and ignores others. "Downloading numpy (15.9MiB)" stores 16672358
// bytes under "numpy", and "Downloaded numpy" marks that name as done. The names have to match
// exactly for a size to count as finished. A repeated announcement replaces the size.
void package_tracker_line(PackageDownloadTracker& tracker, std::string_view line) {
    constexpr std::string_view kAnnounce = "Downloading ";
    constexpr std::string_view kDone = "Downloaded ";
    if (line.substr(0, kAnnounce.size()) == kAnnounce) {
        std::string_view rest = line.substr(kAnnounce.size());
        size_t open = rest.find(" (");
        if (open == std::string_view::npos) return;
        std::string name(trim_whitespace(rest.substr(0, open)));
        std::string_view size = rest.substr(open + 2);
        while (!size.empty() && size.back() == ')') size.remove_suffix(1);
        double multiplier;
        auto ends = [&](std::string_view unit) {
            return size.size() >= unit.size() && size.substr(size.size() - unit.size()) == unit;
        };
        // The longer units have to be tried first, as they all end in "B" too. A unit such as "KB"
        // gets to the last case and leaves "K" behind, which the number check then refuses.
        if (ends("GiB")) {
            multiplier = 1073741824.0;
            size.remove_suffix(3);
        } else if (ends("MiB")) {
            multiplier = 1048576.0;
            size.remove_suffix(3);
        } else if (ends("KiB")) {
            multiplier = 1024.0;
            size.remove_suffix(3);
        } else if (ends("B")) {
            multiplier = 1.0;
            size.remove_suffix(1);
        } else {
            return;
        }
        std::string number(trim_whitespace(size));
        double value;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars also reads "nan" and "inf". The first is dropped here; the second goes on and
        // is cut to the largest count below.
        if (number.empty() || ec != std::errc() || end != number.data() + number.size() || std::isnan(value)) return;
        double bytes = value * multiplier;
        uint64_t whole;
        // Converting a double outside the range of uint64_t is undefined in C++, so both ends are
        // handled first. The largest count rounds up to 2^64 as a double, hence >= and not >.
        if (bytes <= 0)
            whole = 0;
        else if (bytes >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
            whole = std::numeric_limits<uint64_t>::max();
        else
            whole = static_cast<uint64_t>(bytes);
        tracker.sizes[name] = whole;
    } else if (line.substr(0, kDone.size()) == kDone) {
        tracker.done.insert(std::string(trim_whitespace(line.substr(kDone.size()))));
    }
}

PackageProgress package_tracker_progress(const PackageDownloadTracker& tracker) {
    // A stated size may be absurd (it is clamped to the largest count), so the sums stop at the top
    // rather than wrap round below what was finished.
    auto add = [](uint64_t a, uint64_t b) { return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b; };
    uint64_t total = 0, finished = 0, fetching = 0;
    // Only announced packages count; a name that is done but was never announced adds nothing.
    // Each finished size goes into total as well, so finished never exceeds total.
    for (const auto& [name, size] : tracker.sizes) {
        total = add(total, size);
        if (tracker.done.count(name))
            finished = add(finished, size);
        else
            ++fetching;
    }
    auto now = net_bytes_received(tracker.proc_net_dev);
    uint64_t extra = 0;
    if (tracker.start_reading && now) {
        // Counters can fall, for instance when an interface goes away, and the difference is then
        // taken as 0 rather than wrapping round.
        uint64_t received = *now >= *tracker.start_reading ? *now - *tracker.start_reading : 0;
        // Bytes beyond the finished packages are credited to those still being fetched.
        if (received >= finished) extra = received - finished;
    }
    // Other traffic must not push progress past the total. With 100 bytes finished of 400,
    // receiving 150 shows 150, receiving 80 shows 100, and receiving 1000 shows 400.
    return PackageProgress{finished + std::min(total - finished, extra), total, fetching};
}

}  // namespace corvane

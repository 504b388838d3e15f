// Archives and checksums of the managed runtimes and models: telling an archive's kind from its
// first bytes, unpacking it below a folder, a file's SHA-256, the version in a uv wheel's name, the
// computer's received network bytes, and the estimate of how far a package install has come.
//
// Zip archives are read with libarchive under its secure-extract flags; an entry that is absolute,
// holds "..", or is a link leading outside the destination is refused before anything of it is
// written. So is an archive whose files would take more than kMaxUnpackedBytes, or that would grow
// more than kMaxUnpackRatio times its own size (a "zip bomb"); a member never grows past the size the
// archive states for it. Every tar kind is unpacked by the system's `tar`. Unpacking never leaves the
// destination: what it already wrote before a failure stays there for the caller to clear (the
// member being written when it failed excepted: that one is removed).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The most the files of one zip archive may take unpacked (the largest runtimes take a few GB).
inline constexpr uint64_t kMaxUnpackedBytes = 16'000'000'000;
// Past 1 MB unpacked, the most a zip archive may grow over its own size. Programs and libraries
// pack to between a half and a tenth; only a hostile or damaged archive comes near this.
inline constexpr uint64_t kMaxUnpackRatio = 200;
// The most one member read into memory may take.
inline constexpr uint64_t kMaxZipMemberInMemory = 512'000'000;

enum class ArchiveKind { Zip, Gzip, Xz, Bzip2, Zstd, Tar, Unknown };

// The kind by the file's first 262 bytes; Unknown when the file cannot be read.
ArchiveKind archive_kind(const fs::path& path);

// Unpacks the archive into `destination`. Fails with "<name> is not an archive (<size> bytes). ...",
// "could not unpack <name>: <error>", "could not start tar to unpack <name>: <error>" or
// "could not unpack <name> (<kind> archive)<: tar's last complaint>". File work runs on the blocking
// pool; tar is awaited. A zip archive too large or packed too densely (see kMaxUnpackedBytes) is
// refused before anything is written: "could not unpack <name>: its files would take more than <size>,
// more than ..." or "could not unpack <name>: it would grow <n> times its size ...".
boost::asio::awaitable<void> unpack_archive(fs::path archive, fs::path destination, BlockingPool& blocking);

// Empties `folder` (made when missing) and unpacks the archive into it, as unpack_archive. When that
// fails the folder is removed again.
boost::asio::awaitable<void> unpack_into_empty_folder(fs::path archive, fs::path folder, BlockingPool& blocking);

// The members of a zip archive whose names `wanted` accepts, in archive order, with their bytes.
// Throws Error with the zip reader's text, or "<member> of <name> is too large to read (<size>)" past
// kMaxZipMemberInMemory; a member never grows past the size the archive states for it. Blocking.
std::vector<std::pair<std::string, std::string>> read_zip_members(
    const fs::path& zip, const std::function<bool(std::string_view name)>& wanted);

// Lower-case hex SHA-256 of the file, read 1 MiB at a time. Throws the read error. Blocking.
std::string file_sha256_hex(const fs::path& path);

// Whether the file's SHA-256 is `want` (lower-case hex); when it is not, the file is deleted (a failed
// delete is no error). A read error is thrown. Blocking.
bool keep_if_sha256(const fs::path& file, std::string_view want);

// The version of a uv wheel for this computer, from its file name: "uv-<version>-...whl" holding
// "manylinux_2_17_x86_64", the version beginning with a digit; else nothing.
std::optional<std::string> uv_wheel_version(const fs::path& path);

// The sum of the received-bytes column of /proc/net/dev over every interface but "lo"; nothing when
// the file cannot be read. `proc_net_dev` is for tests.
std::optional<uint64_t> net_bytes_received(const fs::path& proc_net_dev = "/proc/net/dev");

// How far one package install has come, from the installer's own lines and the network counter.
struct PackageDownloadTracker {
    std::optional<uint64_t> start_reading;  // the network counter at the start
    std::map<std::string, uint64_t> sizes;  // announced package sizes in bytes
    std::set<std::string> done;             // packages announced as finished
    fs::path proc_net_dev = "/proc/net/dev";
};

struct PackageProgress {
    uint64_t completed = 0;
    uint64_t total = 0;
    uint64_t fetching = 0;  // packages announced and not yet finished
    bool operator==(const PackageProgress&) const = default;
};

PackageDownloadTracker package_tracker_new(const fs::path& proc_net_dev = "/proc/net/dev");
// "Downloading <name> (<size> <unit>)" announces a package, "Downloaded <name>" finishes it; other
// lines change nothing.
void package_tracker_line(PackageDownloadTracker& tracker, std::string_view line);
PackageProgress package_tracker_progress(const PackageDownloadTracker& tracker);

}  // namespace corvane

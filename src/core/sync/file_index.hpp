// The files that sync carries: the synced roots of the account folder, the index of what this
// computer holds (one FileEntry per file, with a content hash, and what it keeps of the hashes between
// walks), the plan of what to pull from a peer and push to it, and the merge of memory files by lines.
// Pure apart from file_index, which reads the disk and runs on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/files.hpp"
#include "core/config/synced_roots.hpp"
#include "core/sync/sync_records.hpp"

namespace corvane {
class KeptTombstones;
}

namespace corvane {

// Largest file that travels (64 MiB, itself included).
inline constexpr uint64_t kMaxSyncedFileBytes = 67'108'864;

// A modification time as sync carries it: milliseconds since 1970 (seconds * 1000 + nanoseconds /
// 1,000,000), 0 for a time before 1970.
int64_t file_mtime_ms(int64_t seconds, int64_t nanoseconds);

// "team-memory.md" or a path ending in "/memory.md".
bool is_memory_file(std::string_view relative_path);

// The content hash of a file as the index writes it: 64 lower-case hex digits of SHA-256 over the
// bytes; for a memory file "m" and the first 63 hex digits of SHA-256 over its line-set text (the
// non-blank lines, sorted, each once, joined by "\n"), so copies with the same lines hash alike.
std::string content_hash(std::string_view relative_path, std::string_view bytes);

// What the file index keeps between walks so that a file not changed since it was last read is not
// read again: per path, the file's identity taken just before it was read, and its hash. Only a
// settled identity is kept (core/common/files: a change within the same tick of the file system's
// clock keeps the change time), so a kept hash is used only while the file is the version it was
// made from. Walks may run at once: each uses the map kept when it began and leaves the map of
// what it found; a path no longer found is forgotten.
class FileHashCache {
public:
    struct Kept {
        FileIdentity identity;
        std::string hash;
    };
    using Map = std::unordered_map<std::string, Kept>;

    std::shared_ptr<const Map> kept() const;
    void keep(std::shared_ptr<const Map> map);

private:
    mutable std::mutex mutex_;  // guards map_
    std::shared_ptr<const Map> map_ = std::make_shared<const Map>();
};

// One entry per regular file under the synced roots (no link on any component, at most 64 MiB, not
// ending in "~", no "/." in its path, not covered by a file tombstone), sorted by path bytes.
// A memory file that is not valid UTF-8 is left out. Blocking; never throws: what cannot be read is
// left out. Each file is read and hashed anew.
std::vector<FileEntry> file_index(const std::filesystem::path& account_dir);

// The same index, reading only the files whose identity is not the settled one `cache` kept for
// them; `now` is when the walk begins, on the wall clock (which file times follow).
std::vector<FileEntry> file_index(const std::filesystem::path& account_dir, FileHashCache& cache,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same, with the tombstones' list from what `tombs` holds.
std::vector<FileEntry> file_index(const std::filesystem::path& account_dir, FileHashCache& cache, KeptTombstones& tombs,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The ids of the chats that chat tombstones name.
using DeletedChats = std::unordered_set<std::string>;
DeletedChats deleted_chats(const std::vector<Tombstone>& tombstones);

// Whether a relative path is the folder of one of those chats ("sessions/<id>") or lies below it.
bool in_deleted_chat(std::string_view relative_path, const DeletedChats& chats);

// (pull, push): what to ask the peer for and what it lacks, both with `own.node` as `from`. The
// caller has already removed from `peer.files` what a file tombstone here covers. The files of a
// chat that either side has deleted are neither pulled nor pushed.
std::pair<PullRequest, PullRequest> plan_pull_push(const Manifest& own, const Manifest& peer);

// What merging the incoming memory text into the local one appends to it, the local text staying
// as it is: the incoming text's non-blank lines that the local text lacks (exact lines, each once),
// in their order, each ended by "\n", after a "\n" when the local text lacks a final one; empty
// when there is no such line.
std::string memory_lines_to_append(std::string_view local, std::string_view incoming);

}  // namespace corvane

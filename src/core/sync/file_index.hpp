// The files that sync carries: the synced roots of the account folder, the index of what this
// computer holds (one FileEntry per file, with a content hash), the plan of what to pull from a peer
// and push to it, and the merge of memory files by lines. Pure apart from file_index, which reads the
// disk and runs on the blocking pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sync/sync_records.hpp"

namespace corvane {

// Largest file that travels (64 MiB, itself included).
inline constexpr uint64_t kMaxSyncedFileBytes = 67'108'864;

// The account folder joined with agents, skills, sessions, team-memory.md, tombstones, trash,
// defaults.json, services.json, in that order.
std::vector<std::filesystem::path> synced_roots(const std::filesystem::path& account_dir);

// Whether a relative path ("/"-separated) is one of the synced roots or lies below one, by whole
// components. Purely textual: pair it with is_safe_relative_path and a no-link open.
bool is_synced_path(std::string_view relative_path);

// A modification time as sync carries it: milliseconds since 1970 (seconds * 1000 + nanoseconds /
// 1,000,000), 0 for a time before 1970.
int64_t file_mtime_ms(int64_t seconds, int64_t nanoseconds);

// "team-memory.md" or a path ending in "/memory.md".
bool is_memory_file(std::string_view relative_path);

// The content hash of a file as the index writes it: 64 lower-case hex digits of SHA-256 over the
// bytes; for a memory file "m" and the first 63 hex digits of SHA-256 over its line-set text (the
// non-blank lines, sorted, each once, joined by "\n"), so copies with the same lines hash alike.
std::string content_hash(std::string_view relative_path, std::string_view bytes);

// One entry per regular file under the synced roots (no link on any component, at most 64 MiB, not
// ending in "~", no "/." in its path, not covered by a file tombstone), sorted by path bytes.
// A memory file that is not valid UTF-8 is left out. Blocking; never throws: what cannot be read is
// left out.
std::vector<FileEntry> file_index(const std::filesystem::path& account_dir);

// (pull, push): what to ask the peer for and what it lacks, both with `own.node` as `from`. The
// caller has already removed from `peer.files` what a file tombstone here covers.
std::pair<PullRequest, PullRequest> plan_pull_push(const Manifest& own, const Manifest& peer);

// The local text with the incoming text's new non-blank lines appended in their order, ended by one
// "\n" (empty stays empty).
std::string merge_memory_lines(std::string_view local, std::string_view incoming);

}  // namespace corvane

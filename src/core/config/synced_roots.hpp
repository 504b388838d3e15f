// The synced roots: the parts of an account folder that travel between its computers (peer sync
// carries them; the tombstones and the clean-up act on nothing else).
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane {

// The synced roots' names in the account folder, in this order.
inline constexpr std::string_view kSyncedRootNames[] = {
    "agents", "skills", "sessions", "team-memory.md", "tombstones", "trash", "defaults.json", "services.json"};

// The account folder joined with agents, skills, sessions, team-memory.md, tombstones, trash,
// defaults.json, services.json, in that order.
std::vector<std::filesystem::path> synced_roots(const std::filesystem::path& account_dir);

// Whether a relative path ("/"-separated) is one of the synced roots or lies below one, by whole
// components. Purely textual: pair it with is_safe_relative_path and a no-link open.
bool is_synced_path(std::string_view relative_path);

}  // namespace corvane

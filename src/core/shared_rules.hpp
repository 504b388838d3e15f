// Small rules that several parts of the node call, each written once: skill grants, the tools of
// the VR office chat, list filters and text rules. All are pure functions that cannot fail.
//
// This file takes no new entries. A rule is built in the folder of its subsystem when that subsystem
// arrives, and each subsystem that arrives moves the rules it owns out of here into its own folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

struct ToolDef;

// ---- skill grants ----
// The grants without "skill:<skill>" (and "skill:<second>" when given); the rest keep their order.
std::vector<std::string> drop_skill_grants(const std::vector<std::string>& grants, std::string_view skill,
                                           const std::optional<std::string>& second = std::nullopt);

// ---- tools of the VR office chat ----
// Removes the time, skill-loading and three file-reading tools that the office chat does without.
void prune_office_chat_tools(std::vector<ToolDef>& tools);

// ---- list filters (each keeps the order of what it keeps) ----
// Removes every object whose `tool_id` member is a text equal to `tool_id`.
std::vector<nlohmann::json> drop_tool_id_entries(const std::vector<nlohmann::json>& entries, std::string_view tool_id);
std::vector<PeerConfig> drop_peer(const std::vector<PeerConfig>& peers, std::string_view id);
std::vector<CustomMedia> drop_custom_media(const std::vector<CustomMedia>& models, std::string_view repo);
std::vector<std::string> drop_text(const std::vector<std::string>& texts, std::string_view text);

// One entry of a file index: a relative path and its time in milliseconds.
struct FileIndexEntry {
    std::string path;
    int64_t mtime_ms = 0;
    bool operator==(const FileIndexEntry&) const = default;
};
// Removes every entry for which `is_tombstoned(path, time)` holds.
std::vector<FileIndexEntry> drop_tombstoned(const std::vector<FileIndexEntry>& entries,
                                            const std::function<bool(const std::string&, int64_t)>& is_tombstoned);

// ---- text rules ----
// The address with every trailing "/" removed; absent stays absent.
std::optional<std::string> trim_address(const std::optional<std::string>& address);
// An empty text counts as absent.
std::optional<std::string> non_empty(const std::optional<std::string>& text);
// The text when it is not empty and differs from `other`; else absent.
std::optional<std::string> other_non_empty(const std::optional<std::string>& text, std::string_view other);
// "<provider>/<model>".
std::string model_reference(std::string_view provider, std::string_view model);

// ---- rules of other parts' operations ----
// The first candidate ("~" expanded) that lies inside one of the allowed folders, judged on real
// paths (path_is_within: links followed, ".." applied, whole components); the candidate comes back
// as written, "~" expanded. Nothing when none does.
std::optional<std::filesystem::path> first_allowed_path(const std::vector<std::string>& candidates,
                                                        const std::vector<std::filesystem::path>& allowed);
// True when one of the texts is exactly "training".
bool lists_training_part(const std::vector<std::string>& parts);

}  // namespace corvane

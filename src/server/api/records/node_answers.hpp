// Answer records of the node-administration, folder, team and local-model routes, each written by
// record_to_json() (members in the order of its field table). Where the answer was always written
// with its members sorted by name, the field table keeps that order; the tables are in
// node_answers.cpp, also for the module records some of these routes answer as they are
// (AttachmentInfo, FoundGguf, RuntimeComponent, SkillText).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

// POST /api/runners/:id/start: {"ok","status"}, the status a moment after the start.
struct RunnerStarted {
    bool ok = true;
    RunnerStatus status;
    bool operator==(const RunnerStarted&) const = default;
};

// POST /api/downloads/pause: {"ok"}, false when there was nothing to pause.
struct OkAnswer {
    bool ok = true;
    bool operator==(const OkAnswer&) const = default;
};

// POST /api/account/feedback: {"local_only","ok","stored_text"}; without an account the rating stays here.
struct FeedbackAnswer {
    bool local_only = true;
    bool ok = true;
    bool stored_text = false;
    bool operator==(const FeedbackAnswer&) const = default;
};

// POST /api/config/server: {"note","ok"}.
struct NoteAnswer {
    std::string note;
    bool ok = true;
    bool operator==(const NoteAnswer&) const = default;
};

// POST /api/trash/:id/restore: {"message","ok"}.
struct RestoredAnswer {
    std::string message;
    bool ok = true;
    bool operator==(const RestoredAnswer&) const = default;
};

// GET /api/auth/check: {"auth_required","ok","require_auth"}: whether callers elsewhere need a key,
// and whether this computer's own callers do too.
struct AuthCheckAnswer {
    bool auth_required = false;
    bool ok = true;
    bool require_auth = false;
    bool operator==(const AuthCheckAnswer&) const = default;
};

// GET /api/auth/keys: {"hint","label"} each.
struct AccessKeyEntry {
    std::string hint;
    std::string label;
    bool operator==(const AccessKeyEntry&) const = default;
};

// POST /api/auth/keys: {"key","label","ok"}; the key is shown this once.
struct AccessKeyMade {
    std::string key;
    std::string label;
    bool ok = true;
    bool operator==(const AccessKeyMade&) const = default;
};

// GET /api/folders: {"folders","home"}.
struct FoldersAnswer {
    std::vector<std::string> folders;
    std::string home;
    bool operator==(const FoldersAnswer&) const = default;
};

// POST /api/folders: {"folders","ok"}, the folders as kept.
struct FoldersSaved {
    std::vector<std::string> folders;
    bool ok = true;
    bool operator==(const FoldersSaved&) const = default;
};

// One file of a folder being browsed: {"name","size"}.
struct DirFile {
    std::string name;
    uint64_t size = 0;
    bool operator==(const DirFile&) const = default;
};

// GET /api/fs/dirs: {"dirs","files","home","parent","path"}; `parent` null at the root.
struct DirListing {
    std::vector<std::string> dirs;
    std::vector<DirFile> files;
    std::string home;
    std::optional<std::string> parent;
    std::string path;
    bool operator==(const DirListing&) const = default;
};

// GET /api/defaults: {"all","devices","in_use","me","own"}.
struct DefaultsAnswer {
    std::vector<std::string> all;
    std::map<std::string, std::vector<std::string>> devices;
    std::vector<std::string> in_use;
    std::string me;
    bool own = false;
    bool operator==(const DefaultsAnswer&) const = default;
};

// 409 of an agent name already taken: {"error","slug"}, `slug` the agent holding it.
struct NameTakenAnswer {
    std::string error;
    std::string slug;
    bool operator==(const NameTakenAnswer&) const = default;
};

// GET /api/skills: {"agents","description","dir","name","scope"} each.
struct SkillListEntry {
    std::vector<std::string> agents;  // slugs of the agents that may use it
    std::string description;
    std::string dir;
    std::string name;
    std::string scope;  // "shared" or "agent"
    bool operator==(const SkillListEntry&) const = default;
};

// POST /api/skills/import: {"names","ok"}.
struct NamesAnswer {
    std::vector<std::string> names;
    bool ok = true;
    bool operator==(const NamesAnswer&) const = default;
};

// POST /api/sessions/:id/skill, a skill written from a chat: {"granted","name","ok","path","text"},
// `granted` telling whether the chat's agent's tools allow the skill afterwards.
struct SkillMadeAnswer {
    std::string name;
    bool ok = true;
    std::string path;
    std::string text;
    bool granted = false;
    bool operator==(const SkillMadeAnswer&) const = default;
};

// POST /api/agents/import-team/starter: {"ok","path"}.
struct PathAnswer {
    bool ok = true;
    std::string path;
    bool operator==(const PathAnswer&) const = default;
};

// POST /api/local/models/import: {"file","ok"}.
struct FileAnswer {
    std::string file;
    bool ok = true;
    bool operator==(const FileAnswer&) const = default;
};

// POST /api/local/variants: {"not_removed","ok"}.
struct NotRemovedAnswer {
    std::vector<std::string> not_removed;
    bool ok = true;
    bool operator==(const NotRemovedAnswer&) const = default;
};

// A model made by the local model service: {"ok","output"}.
struct OutputAnswer {
    bool ok = true;
    std::string output;
    bool operator==(const OutputAnswer&) const = default;
};

// GET /api/tools/groups: {"builtin": [{"group","missing","ready","tools": [{"description","name"}]}],
// "mcp": [<ids of enabled servers>]}, every object's members in order of name.
struct ToolGroupTool {
    std::string description;
    std::string name;
    bool operator==(const ToolGroupTool&) const = default;
};

struct BuiltinToolGroup {
    std::string group;
    std::string missing;  // what the group lacks, in words; "" when nothing can be missing
    bool ready = true;
    std::vector<ToolGroupTool> tools;
    bool operator==(const BuiltinToolGroup&) const = default;
};

struct ToolGroupsAnswer {
    std::vector<BuiltinToolGroup> builtin;
    std::vector<std::string> mcp;
    bool operator==(const ToolGroupsAnswer&) const = default;
};

// GET /api/runtime: the four rows of the runtime overview, the engine's installed parts and whether
// an NVIDIA card answers, {"components","engine_parts","nvidia"}; each row's members in order of name.
struct RuntimeAnswer {
    std::vector<RuntimeComponent> components;
    std::vector<std::string> engine_parts;
    bool nvidia = false;
    bool operator==(const RuntimeAnswer&) const = default;
};

// GET /api/node: what the page shows of this computer and its settings. Every object's members are
// in order of name, as the page has always been given them.
struct NodeIdentity {
    std::string id;
    std::string name;
    bool operator==(const NodeIdentity&) const = default;
};

// A default model choice that could not be used, and why.
struct SkippedChoice {
    std::string choice;
    std::string why;
    bool operator==(const SkippedChoice&) const = default;
};

// A model service without its secrets: `needs_secret` names the secret it reads, if any.
struct ProviderSummary {
    std::string base_url;
    bool enabled = true;
    std::string id;
    std::string kind;
    std::optional<std::string> label;
    std::string locality;  // "local" or "cloud"
    std::vector<std::string> models;
    std::optional<std::string> needs_secret;
    std::optional<std::string> service;
    std::optional<std::string> workspace_id;
    bool operator==(const ProviderSummary&) const = default;
};

struct ToolServerSummary {
    std::string description;
    bool enabled = true;
    std::string id;
    std::string kind;
    bool operator==(const ToolServerSummary&) const = default;
};

struct NodeInfo {
    std::string account_folder;
    uint8_t compact_at = 80;
    std::string data_dir;  // the account's folder
    std::optional<std::string> default_model;
    std::vector<SkippedChoice> default_skipped;
    std::vector<ToolServerSummary> mcp;
    std::optional<int64_t> me_avatar;  // the picture's modification time in seconds; null without one
    std::string media_dir;
    NodeIdentity node;
    std::string os = "linux";
    uint16_t port = 0;  // the sync listener's; 0 when it does not run
    std::vector<ProviderSummary> providers;
    std::string shared_dir;  // the data folder
    std::string store;
    std::vector<std::string> tool_roots;
    std::string version = "1.0.0";
    bool operator==(const NodeInfo&) const = default;
};

}  // namespace corvane

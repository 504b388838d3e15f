// The request bodies of the chat, agent, project, skill, shared-folder and team-import routes.
// Members are in declared order, which is also the order of the JSON array form. Each record reads
// with read_json_body<R>() (record/json_body.hpp); SendBody and CreateSession, which are passed on
// to other computers of the account, also write with record_to_json() (record/record_io.hpp).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/housekeeping/trash_items.hpp"  // AgentDelete, the body of POST /api/agents/<slug>/delete

namespace corvane {

// POST /api/sessions/<id>/send: one message of the person.
struct SendBody {
    std::string text;                      // required
    std::vector<std::string> attachments;  // names of files uploaded to the chat
    std::string agent;                     // "" or the chat's own agent: the chat's own agent answers
    bool operator==(const SendBody&) const = default;
};

// POST /api/sessions: a new chat.
struct CreateSession {
    std::string agent;                   // required
    std::optional<std::string> project;  // optional
    std::optional<std::string> model;    // optional
    std::optional<std::string> title;    // optional; none: "New chat"
    bool operator==(const CreateSession&) const = default;
};

// POST /api/sessions/<id>/title
struct TitleBody {
    std::string title;  // required
    bool operator==(const TitleBody&) const = default;
};

// POST /api/sessions/<id>/move
struct MoveBody {
    std::string agent;                   // required
    std::optional<std::string> project;  // optional
    bool operator==(const MoveBody&) const = default;
};

// POST /api/sessions/<id>/participants
struct Participants {
    std::vector<std::string> agents;  // required
    bool operator==(const Participants&) const = default;
};

// POST /api/sessions/<id>/files-on
struct FilesOn {
    std::string where;  // required: "here", anything else means "origin"
    bool operator==(const FilesOn&) const = default;
};

// POST /api/sessions/<id>/interview
struct InterviewBody {
    bool on = false;  // required
    bool operator==(const InterviewBody&) const = default;
};

// POST /api/sessions/<id>/model
struct SwitchModel {
    std::string model;  // required
    bool operator==(const SwitchModel&) const = default;
};

// POST /api/sessions/<id>/skill
struct SkillFromChat {
    std::string name;                  // required
    bool shared = false;
    std::optional<std::string> notes;  // optional
    bool operator==(const SkillFromChat&) const = default;
};

// POST /api/agents
struct CreateAgent {
    std::string slug;                   // required
    AgentSpec spec;                     // required
    std::optional<std::string> prompt;  // optional
    bool operator==(const CreateAgent&) const = default;
};

// POST /api/agents/<slug>/projects
struct CreateProject {
    std::string name;  // required
    std::string description;
    std::optional<std::string> default_model;  // optional
    std::optional<std::string> instructions;   // optional
    bool operator==(const CreateProject&) const = default;
};

// POST /api/agents/<slug>/projects/<proj>/delete: chat id -> keep (true) or delete (false).
struct ProjectDelete {
    std::map<std::string, bool> keep;
    bool operator==(const ProjectDelete&) const = default;
};

// POST /api/folders
struct FoldersSet {
    std::vector<std::string> folders;  // required
    bool operator==(const FoldersSet&) const = default;
};

// POST /api/skills
struct SkillSave {
    std::optional<std::string> original;  // optional, may be left off the array form
    std::string name;                     // required
    std::string description;              // required
    std::string body;                     // required
    std::vector<std::string> agents;
    bool operator==(const SkillSave&) const = default;
};

// POST /api/skills/import
struct ImportFolder {
    std::string path;  // required
    bool operator==(const ImportFolder&) const = default;
};

// POST /api/agents/import-team/scan, /skipped and /starter
struct ScanBody {
    std::string root;  // required
    bool operator==(const ScanBody&) const = default;
};

// POST /api/agents/import-team
struct ImportTeamBody {
    std::string root;  // required
    std::vector<std::string> slugs;             // empty: every agent found
    bool triggers = true;                       // make the inbox automations
    std::optional<std::string> default_model;  // optional
    bool operator==(const ImportTeamBody&) const = default;
};

}  // namespace corvane

// The data folder's ComfyUI workflows: the starter files written when missing, and the listing of
// the workflows with their placeholders and descriptions. Nothing here reports an error: a folder
// that cannot be written leaves the starter files missing, and an unreadable file is left out of
// the list. Blocking file work.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"

namespace corvane {

// One listed workflow.
struct WorkflowInfo {
    std::string name;                       // the file name without ".json"
    std::vector<std::string> placeholders;  // each once, in the order of their first appearance
    std::string description;                // the top-level "_description", or empty
    bool operator==(const WorkflowInfo&) const = default;
};

// <data folder>/workflows
fs::path workflows_dir(const AppPaths& paths);

// Writes "image.json", "music.json" and "README.md" into the workflows folder, each only when
// nothing is at its path: an edited or emptied file is never replaced.
void write_default_workflows(const AppPaths& paths);

// The workflows of the folder (files whose extension is exactly "json" and that read as UTF-8),
// sorted by name in byte order; empty when the folder cannot be listed.
std::vector<WorkflowInfo> list_comfy_workflows(const AppPaths& paths);

// The placeholder names of a workflow text: each "{{ ... }}" trimmed, each name once, in order; the
// scan stops at a "{{" without a later "}}".
std::vector<std::string> workflow_placeholders(std::string_view text);

// {"name", "placeholders", "description"} in this order.
nlohmann::ordered_json workflow_info_to_json(const WorkflowInfo& info);

// The starter files' texts.
std::string_view starter_image_workflow();
std::string_view starter_music_workflow();
std::string_view starter_workflows_readme();

}  // namespace corvane

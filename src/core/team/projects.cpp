#include "core/team/projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/records_codec.hpp"
#include "core/record/path_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {

CVN_RECORD(ProjectEntry, required("slug", &ProjectEntry::slug), required("agent", &ProjectEntry::agent),
           required("spec", &ProjectEntry::spec), required("dir", &ProjectEntry::dir),
           required("file_count", &ProjectEntry::file_count))

}  // namespace corvane::rec

namespace corvane {

namespace {

std::vector<ProjectFile> files_in(const fs::path& project_dir) {
    std::vector<ProjectFile> files;
    std::vector<fs::path> entries;
    try {
        entries = list_dir_sorted(project_dir / "files");
    } catch (const Error& e) {
        // A project without a files folder has no files; one that cannot be listed shows none.
        if (exists_following_links(project_dir / "files"))
            spdlog::warn("cannot list the files of project {}: {}", project_dir.string(), e.what());
        return files;
    }
    for (const fs::path& entry : entries) {
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.emplace_back(utf8_lossy(entry.filename().native()), static_cast<uint64_t>(st.st_size));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The folder of the project `name` after checking that it is one.
fs::path existing_project_dir(const AgentEntry& agent, std::string_view name) {
    const std::string slug = slugify(name);
    const fs::path dir = agent.dir / "projects" / slug;
    if (slug.empty() || !exists_following_links(dir / "project.toml"))
        throw Error(fmt::format("no such project: {}", name));
    return dir;
}

// The ProjectEntry of one project folder of the agent.
ProjectEntry read_project_spec(const AgentEntry& agent, const fs::path& dir) {
    std::string text = read_file(dir / "project.toml");
    ProjectEntry entry;
    entry.spec = project_spec_from_toml(text);
    entry.slug = utf8_lossy(last_component(dir).native());
    entry.agent = agent.slug;
    entry.dir = dir;
    entry.file_count = files_in(dir).size();
    return entry;
}

}  // namespace

ProjectEntry load_project(const AgentEntry& agent, std::string_view name) {
    return read_project_spec(agent, existing_project_dir(agent, name));
}

std::vector<ProjectEntry> list_projects(const AgentEntry& agent) {
    const fs::path root = agent.dir / "projects";
    if (!exists_following_links(root)) return {};
    std::error_code ec;
    std::vector<ProjectEntry> projects;
    for (const fs::path& entry : list_dir_sorted(root)) {
        if (!fs::is_directory(entry, ec) || !exists_following_links(entry / "project.toml")) continue;
        try {
            projects.push_back(read_project_spec(agent, entry));
        } catch (const std::exception& e) {
            // A project that does not read is not listed; the others still are.
            spdlog::warn("skipping project at {}: {}", entry.string(), e.what());
        }
    }
    return projects;
}

namespace {

// Writes the project into projects/<slug> of the agent (the name's new_name_slug, or the first free
// "project", "project-2", ...), over the project there when `over_one_there`, else refusing one that
// exists; refuses an agent whose folder is gone. The caller holds agent_files_mutex, so the free
// short name is never taken meanwhile and the agent is never deleted meanwhile.
ProjectEntry write_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec,
                           const std::optional<std::string>& instructions, bool over_one_there) {
    // The agent was loaded before the lock was taken: one deleted meanwhile (its folder moved to
    // Recently deleted) is refused as a missing agent is, and no agents/<slug> folder is made again
    // holding only this project.
    if (!exists_itself(agent.dir / "agent.toml")) throw no_such_agent_error(agent.slug);
    if (trim_whitespace(name).empty()) throw Error("project name is empty");
    // A name whose slug cannot stand for it (one in Cyrillic or Chinese, say, or "Звіт 2026" whose
    // slug would be its digits alone) still makes a project, in the first free "project",
    // "project-2", ...: never over one that exists.
    std::string slug = new_name_slug(name);
    const fs::path projects = agent.dir / "projects";
    if (slug.empty())
        slug = first_free_slug("project", [&](const std::string& s) { return exists_itself(projects / s); });
    else if (!over_one_there && exists_itself(projects / slug))
        // A project already there keeps its settings, instructions, files and chats.
        throw Error("A project with that short name already exists. Edit it instead.", 409);
    const fs::path dir = projects / slug;
    create_dirs(dir / "files");
    write_project_spec_file(dir / "project.toml", spec);
    if (instructions)
        write_file_atomic_fresh(dir / "instructions.md", *instructions, 0644);
    else
        create_file_if_missing(dir / "instructions.md", "");
    return read_project_spec(agent, dir);
}

}  // namespace

ProjectEntry create_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec,
                            const std::optional<std::string>& instructions) {
    std::lock_guard lock(agent_files_mutex());
    return write_project(agent, name, spec, instructions, true);
}

ProjectEntry create_new_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec,
                                const std::optional<std::string>& instructions) {
    // The look and the writing are one step under the lock: of two projects made with one short name
    // at the same moment, the second is refused, never written over the first.
    std::lock_guard lock(agent_files_mutex());
    return write_project(agent, name, spec, instructions, false);
}

ProjectEntry save_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec) {
    const fs::path dir = load_project(agent, name).dir;
    write_project_spec_file(dir / "project.toml", spec);
    return read_project_spec(agent, dir);
}

void project_instructions(const AgentEntry& agent, std::string_view name, std::string_view text) {
    const fs::path dir = load_project(agent, name).dir;
    write_file_atomic_fresh(dir / "instructions.md", text, 0644);
}

std::vector<ProjectFile> list_project_files(const ProjectEntry& project) {
    return files_in(project.dir);
}

std::string read_project_instructions(const ProjectEntry& project) {
    const fs::path file = project.dir / "instructions.md";
    try {
        std::string text = read_file_if_exists(file).value_or(std::string());
        if (utf8_valid(text)) return text;
        spdlog::warn("{} is not UTF-8 text; the project works without instructions", file.string());
    } catch (const Error& e) {
        spdlog::warn("cannot read {}: {}; the project works without instructions", file.string(), e.what());
    }
    return {};
}

nlohmann::ordered_json project_entry_to_json(const ProjectEntry& project) { return record_to_json(project); }

nlohmann::ordered_json project_files_to_json(const std::vector<ProjectFile>& files) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [name, size] : files) out.push_back(nlohmann::ordered_json::array({name, size}));
    return out;
}

}  // namespace corvane

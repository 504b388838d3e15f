#include "core/team/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/team/kept_files.hpp"

namespace corvane {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// True when a grant is exactly "*", "skill:*" or "skill:<name>" (case-sensitive, no trimming).
bool grants_allow_skill(const std::vector<std::string>& grants, std::string_view skill) {
    return std::any_of(grants.begin(), grants.end(), [&](const std::string& g) {
        return g == "*" || g == "skill:*" || (g.size() == 6 + skill.size() && g.rfind("skill:", 0) == 0 &&
                                              std::string_view(g).substr(6) == skill);
    });
}

// The file as UTF-8 text; a file that is not UTF-8 fails like one that cannot be read.
std::string read_utf8(const fs::path& path) {
    std::string text = read_file(path);
    if (!utf8_valid(text)) throw Error("the file is not valid UTF-8 text");
    return text;
}

// A front-matter value: the rest of the line, trimmed, then stripped of double quotes at both ends.
std::string front_matter_value(std::string_view rest) {
    std::string_view v = trim_whitespace(rest);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

struct ParsedSkill {
    std::string name;  // empty when the front matter gives none
    std::string description;
    std::string body;
};

ParsedSkill parse_skill_text(std::string_view text) {
    ParsedSkill out;
    if (text.size() > 2 && text.substr(0, 3) == "---") {
        std::string_view rest = text.substr(3);
        size_t close = rest.find("\n---");
        if (close != std::string_view::npos) {
            std::string_view front = rest.substr(0, close);
            while (!front.empty()) {
                size_t end = front.find('\n');
                std::string_view line = front.substr(0, end);
                front = end == std::string_view::npos ? std::string_view() : front.substr(end + 1);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.substr(0, 5) == "name:")
                    out.name = front_matter_value(line.substr(5));
                else if (line.substr(0, 12) == "description:")
                    out.description = front_matter_value(line.substr(12));
            }
            std::string_view body = rest.substr(close + 4);
            while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
            out.body = std::string(body);
            return out;
        }
    }
    out.body = std::string(text);
    return out;
}

fs::path shared_skills_dir(const AppPaths& paths) {
    return paths.account_dir / "skills";
}

// A one-line value: every line feed becomes a blank.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// `ancestors` are the source folders being copied (a link back to one is skipped); `made` are the
// target folders written so far (a source folder that is one of them is the copy itself).
void copy_tree(const fs::path& from, const fs::path& to, std::set<FileId>& ancestors, std::set<FileId>& made) {
    create_dirs(to);
    if (auto id = file_id(to)) made.insert(*id);

    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) throw Error(ec.message());
    std::vector<fs::path> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());

    for (const fs::path& entry : entries) {
        struct stat st;
        if (::stat(entry.c_str(), &st) != 0) continue;  // a broken link
        const fs::path target = to / entry.filename();
        if (S_ISDIR(st.st_mode)) {
            const FileId id{st.st_dev, st.st_ino};
            if (ancestors.count(id) || made.count(id)) continue;
            ancestors.insert(id);
            copy_tree(entry, target, ancestors, made);
            ancestors.erase(id);
        } else if (S_ISREG(st.st_mode)) {
            fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
            if (ec) throw Error(ec.message());
            fs::permissions(target, static_cast<fs::perms>(st.st_mode & 07777), ec);
            if (ec) throw Error(ec.message());
        }
    }
}

// The skill folders (folders holding SKILL.md) directly inside `folder`, in byte order of their
// names, tagged with `source`; the folder's listing and each SKILL.md come through `kept`. A missing
// or unreadable folder gives an empty list.
std::vector<SkillEntry> parse_skill_file(KeptFiles* kept, const fs::path& folder, std::string_view source) {
    std::vector<SkillEntry> skills;
    std::vector<fs::path> entries;
    try {
        entries = list_kept(kept, folder);
    } catch (const Error& e) {
        // A missing skills folder holds no skills; one that cannot be listed shows none.
        if (exists_following_links(folder)) spdlog::warn("cannot list the skills in {}: {}", folder.string(), e.what());
        return skills;
    }
    for (const fs::path& entry : entries) {
        const fs::path file = entry / kSkillFile;
        if (!is_dir_following_links(entry) || !exists_following_links(file)) continue;
        std::string text;
        try {
            std::optional<std::string> read = read_kept(kept, file);
            if (!read) throw_os_error(ENOENT);
            if (!utf8_valid(*read)) throw Error("the file is not valid UTF-8 text");
            text = std::move(*read);
        } catch (const Error& e) {
            // Still listed, under its folder's name.
            spdlog::warn("cannot read {}: {}", file.string(), e.what());
        }
        ParsedSkill parsed = parse_skill_text(text);
        SkillEntry skill;
        skill.name = parsed.name.empty() ? utf8_lossy(entry.filename().native()) : parsed.name;
        skill.description = std::move(parsed.description);
        skill.dir = entry;
        skill.source = std::string(source);
        skills.push_back(std::move(skill));
    }
    return skills;
}

}  // namespace

std::vector<SkillEntry> list_shared_skills(const AppPaths& paths) {
    return parse_skill_file(paths.kept_files.get(), shared_skills_dir(paths), "shared");
}

std::vector<SkillEntry> collect_skills(const AppPaths& paths, const AgentEntry& agent) {
    std::vector<SkillEntry> skills = list_shared_skills(paths);
    std::vector<SkillEntry> own = parse_skill_file(paths.kept_files.get(), agent.dir / "skills", "agent");
    skills.insert(skills.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return skills;
}

std::vector<SkillEntry> skills_for_agent(const AppPaths& paths, const AgentEntry& agent) {
    std::vector<SkillEntry> out;
    for (SkillEntry& skill : collect_skills(paths, agent)) {
        if (skill.source == "agent" || grants_allow_skill(agent.spec.tools, skill.name)) out.push_back(std::move(skill));
    }
    return out;
}

bool give_agent_skill(const AppPaths& paths, std::string_view slug, const std::string& name) {
    try {
        const bool found = update_agent_spec(paths, slug, [&name](AgentSpec& spec) {
            if (grants_allow_skill(spec.tools, name)) return false;
            spec.tools.push_back("skill:" + name);
            return true;
        });
        if (!found) spdlog::warn("giving skill {} to {}: no such agent", name, slug);
        return found;
    } catch (const std::exception& e) {
        // The skill is saved all the same; the agent can be given it in its settings.
        spdlog::warn("giving skill {} to {}: {}", name, slug, e.what());
        return false;
    }
}

SkillText read_skill(const AppPaths& paths, std::string_view name) {
    for (const SkillEntry& skill : list_shared_skills(paths)) {
        if (skill.name != name) continue;
        ParsedSkill parsed = parse_skill_text(read_utf8(skill.dir / kSkillFile));
        return SkillText{skill.name, skill.description, std::move(parsed.body)};
    }
    throw Error(fmt::format("There is no shared skill named {}.", name));
}

std::string quote_front_matter_value(std::string_view value) {
    if (value.empty()) return {};
    // A value ending in a double quote would lose it on reading, as one starting with one would.
    const bool needs_quotes = value.find_first_of(":#") != std::string_view::npos || value.front() == '"' ||
                              value.front() == '\'' || value.back() == '"';
    if (!needs_quotes) return std::string(value);
    std::string out = "\"";
    for (char c : value) out += c == '"' ? '\'' : c;
    out += '"';
    return out;
}

void save_skill(const AppPaths& paths, const std::optional<std::string>& original, std::string_view name_in,
                std::string_view description_in, std::string_view body_in) {
    // A line end inside the name would end its front-matter line early; it becomes a blank like
    // the description's.
    const std::string name = one_line(trim_whitespace(name_in));
    if (name.empty()) throw Error("Give the skill a name.");
    std::string_view description_trimmed = trim_whitespace(description_in);
    if (description_trimmed.empty())
        throw Error("Say in one line what the skill is for; agents choose skills by this line.");
    const std::string description = one_line(description_trimmed);
    const std::string_view body = trim_whitespace(body_in);
    if (body.empty()) throw Error("Write the steps the agent should follow.");
    const std::vector<SkillEntry> shared = list_shared_skills(paths);
    const bool edits_itself = original && *original == name;
    for (const SkillEntry& skill : shared) {
        if (skill.name == name && !edits_itself) throw Error(fmt::format("A skill named {} already exists.", name));
    }

    const SkillEntry* edited = nullptr;
    if (original) {
        for (const SkillEntry& skill : shared) {
            if (skill.name == *original) {
                edited = &skill;
                break;
            }
        }
    }
    // The folder is named by the name's slug when it can stand for the name; a name with none (one
    // in Cyrillic, or "Звіт 2026" whose slug would be its digits) keeps the folder of the skill
    // edited, and a new one takes the first free "skill", "skill-2", ... A slug that another
    // skill's folder has takes the first free "<slug>-2", ... as well: the skill edited counts its
    // own folder as free, so saving it again never moves it.
    const fs::path dir = shared_skills_dir(paths);
    // A skill edited keeps a folder named by its whole slug, made before slugs were bounded.
    const std::string whole = name_slug(name);
    const std::string slug = edited && !whole.empty() && edited->dir.filename() == whole ? whole : new_name_slug(name);
    const fs::path target = slug.empty() && edited
                                ? edited->dir
                                : dir / first_free_slug(slug.empty() ? "skill" : slug, [&](const std::string& s) {
                                      return exists_itself(dir / s) && !(edited && edited->dir.filename() == s);
                                  });
    if (edited && edited->dir != target) {
        std::error_code ec;
        fs::rename(edited->dir, target, ec);
        if (ec) throw Error(ec.message());
    }

    create_dirs(target);
    write_file_atomic(target / kSkillFile,
                      fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", quote_front_matter_value(name),
                                  quote_front_matter_value(description), body));
}

std::vector<std::string> import_skills(const AppPaths& paths, const fs::path& path) {
    if (!is_dir_following_links(path)) throw Error("That is not a folder.");

    std::vector<fs::path> found;
    if (is_file_following_links(path / kSkillFile)) {
        found.push_back(path);
    } else {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            if (is_dir_following_links(entry) && is_file_following_links(entry / kSkillFile)) found.push_back(entry);
        }
    }
    if (found.empty())
        throw Error(
            "No skill was found there. A skill is a folder holding a SKILL.md file; pick that folder, or a folder "
            "of such folders.");

    std::vector<std::string> names;
    for (const fs::path& folder : found) {
        const fs::path last = last_component(folder);
        const std::string name = (last == "." || last == "..") ? std::string() : utf8_lossy(last.native());
        // The folder takes the slug of its own name, or else of the name its SKILL.md gives, when
        // that can stand for the name. A skill named only in another script keeps its folder's name
        // when that is its name (its SKILL.md names none), else takes the first free "skill",
        // "skill-2", ... A folder that is taken stops the import: the same skill brought in twice.
        std::string slug = new_name_slug(name);
        std::string named;
        try {
            named = parse_skill_text(read_utf8(folder / kSkillFile)).name;
        } catch (const std::exception&) {
            // A SKILL.md that does not read names nothing; the skill still comes in.
        }
        if (slug.empty()) slug = new_name_slug(named);
        const fs::path dir = shared_skills_dir(paths);
        if (slug.empty() && named.empty() && !name.empty()) slug = last.native();
        if (slug.empty()) slug = first_free_slug("skill", [&](const std::string& s) { return exists_itself(dir / s); });
        const fs::path target = dir / slug;
        if (exists_itself(target))
            throw Error(fmt::format("A skill folder named {} is already here. Rename one of them first.",
                                    utf8_lossy(slug)));
        copy_folder_tree(folder, target);
        std::string imported = slug;
        for (const SkillEntry& skill : list_shared_skills(paths)) {
            if (skill.dir == target) {
                imported = skill.name;
                break;
            }
        }
        names.push_back(std::move(imported));
    }
    return names;
}

void copy_folder_tree(const fs::path& from, const fs::path& to) {
    std::set<FileId> ancestors;
    std::set<FileId> made;
    if (auto id = file_id(from)) ancestors.insert(*id);
    copy_tree(from, to, ancestors, made);
}

std::string skills_prompt_section(const std::vector<SkillEntry>& skills) {
    if (skills.empty()) return {};
    std::string out =
        "\n\n# Skills available\nCall builtin__skills__load with the skill name to read its full instructions "
        "before using it.\n";
    for (const SkillEntry& skill : skills) out += fmt::format("- {}: {}\n", skill.name, skill.description);
    return out;
}

std::string load_skill_tool(const AppPaths& paths, const AgentEntry& agent, std::string_view name) {
    for (const SkillEntry& skill : skills_for_agent(paths, agent)) {
        if (skill.name != name) continue;
        std::string text = read_utf8(skill.dir / kSkillFile);
        std::vector<std::string> others;
        try {
            for (const fs::path& entry : list_dir_sorted(skill.dir)) {
                std::string entry_name = utf8_lossy(entry.filename().native());
                if (entry_name != kSkillFile) others.push_back(std::move(entry_name));
            }
        } catch (const Error&) {
            // An unlistable folder names no companions.
        }
        if (others.empty()) return text;
        std::sort(others.begin(), others.end());
        return fmt::format("{}\n\n[Skill folder {} also contains: {}]", text, utf8_lossy(skill.dir.native()),
                           fmt::join(others, ", "));
    }
    throw Error(fmt::format("no skill named '{}' is available to this agent", name));
}

}  // namespace corvane

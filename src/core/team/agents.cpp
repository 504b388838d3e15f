#include "core/team/agents.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/small_cache.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/config/records_codec.hpp"
#include "core/record/path_codec.hpp"
#include "core/record/record_io.hpp"
#include "core/team/kept_files.hpp"

namespace corvane::rec {

// An agent as the node API answers it; the picture's version is left out when there is no picture.
CVN_RECORD(AgentEntry, required("slug", &AgentEntry::slug), required("spec", &AgentEntry::spec),
           required("dir", &AgentEntry::dir), required("has_avatar", &AgentEntry::has_avatar),
           omit_in_json("avatar_v", &AgentEntry::avatar_v))

}  // namespace corvane::rec

namespace corvane {

namespace {

std::optional<uint64_t> mtime_millis(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// "avatar.<ext>" with an extension that holds no further dot: the names a picture may have.
bool is_avatar_name(const std::string& name) {
    static constexpr std::string_view prefix = "avatar.";
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find('.', prefix.size()) == std::string::npos;
}

// Removes the agent's avatar.* files other than `keep`. Every file is tried; the first failure is
// reported afterwards.
void remove_avatars_except(const fs::path& dir, const std::string& keep) {
    std::optional<std::string> failure;
    std::vector<fs::path> entries;
    try {
        entries = list_dir_sorted(dir);
    } catch (const Error& e) {
        // The picture just written stands; only older ones may linger beside it.
        spdlog::warn("cannot list {} to remove old pictures: {}", dir.string(), e.what());
        return;
    }
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().native();
        if (name == keep || !is_avatar_name(name)) continue;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(entry, ec))) continue;
        fs::remove(entry, ec);
        if (ec && !failure) failure = ec.message();
    }
    if (failure) throw Error(*failure);
}

// Writes agent.toml (keeping the settings a newer copy of the program wrote there that AgentSpec does
// not know), prompt.md (replaced when `prompt` is given, else made only when missing) and memory.md
// (made only when missing) into the folder.
void write_agent_files(const fs::path& dir, const AgentSpec& spec, const std::optional<std::string>& prompt) {
    write_agent_spec_file(dir / "agent.toml", spec);
    if (prompt)
        write_file_atomic_fresh(dir / "prompt.md", *prompt, 0644);
    else
        create_file_if_missing(dir / "prompt.md", fmt::format("You are {}, {}.\n", spec.name, spec.role));
    create_file_if_missing(dir / "memory.md", "");
}

// The settings parsed from an agent.toml holding `text`. The agents are listed often (each chat list,
// the VR office's supervisor every few seconds) and their files seldom change, so the settings last
// parsed from each file are kept with the text they came from: parsing depends on the text alone, so
// the same text gives them again. A text that does not parse is not kept.
AgentSpec parsed_spec(const fs::path& file, const std::string& text) {
    struct Parsed {
        std::string text;
        AgentSpec spec;
    };
    static SmallCache<std::string, Parsed> kept(1024);
    auto same_text = [&text](const Parsed& parsed) { return parsed.text == text; };
    if (auto parsed = kept.find(file.native(), same_text)) return std::move(parsed->spec);
    AgentSpec spec = agent_spec_from_toml(text);
    kept.put(file.native(), Parsed{text, spec});
    return spec;
}

// The AgentEntry of the agent folder whose agent.toml holds `text`.
AgentEntry agent_entry_of(const AppPaths& paths, const fs::path& dir, const std::string& text) {
    AgentEntry entry;
    entry.kept_files = paths.kept_files;
    entry.spec = parsed_spec(dir / "agent.toml", text);
    entry.slug = utf8_lossy(last_component(dir).native());
    entry.dir = dir;
    if (auto avatar = find_agent_avatar(entry)) {
        entry.has_avatar = true;
        entry.avatar_v = mtime_millis(*avatar);
    }
    return entry;
}

// The AgentEntry of one agent folder (its agent.toml read and parsed).
AgentEntry read_agent_spec(const AppPaths& paths, const fs::path& dir) {
    std::optional<std::string> text = read_agent_file(paths.kept_files.get(), dir / "agent.toml");
    if (!text) throw_os_error(ENOENT);
    return agent_entry_of(paths, dir, *text);
}

}  // namespace

std::optional<std::string> read_agent_file(KeptFiles* kept, const fs::path& path) { return read_kept(kept, path); }

AgentEntry load_agent(const AppPaths& paths, std::string_view name_or_slug) {
    const std::string slug = slugify(name_or_slug);
    // An empty slug would name the agents folder itself.
    if (slug.empty()) throw no_such_agent_error(slug);
    const fs::path dir = agent_dir(paths, slug);
    std::optional<std::string> text = read_agent_file(paths.kept_files.get(), dir / "agent.toml");
    if (!text) throw no_such_agent_error(slug);
    return agent_entry_of(paths, dir, *text);
}

Error no_such_agent_error(std::string_view slug) { return Error(fmt::format("no such agent: {}", slug)); }

std::optional<AgentEntry> agent_if_loads(const AppPaths& paths, std::string_view name_or_slug) {
    try {
        return load_agent(paths, name_or_slug);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<fs::path> agent_spec_files(const AppPaths& paths) {
    const fs::path root = paths.account_dir / "agents";
    if (!exists_following_links(root)) return {};
    std::vector<fs::path> files;
    for (const fs::path& entry : list_dir_sorted(root)) {
        // Hidden names are never agents: slugs do not begin with ".", and an agent being made
        // lies in ".<slug>.cvn-tmp-<random>" until it is whole.
        if (entry.filename().native().starts_with('.')) continue;
        files.push_back(entry / "agent.toml");
    }
    return files;
}

std::vector<AgentEntry> scan_agents(const AppPaths& paths) {
    std::vector<AgentEntry> agents;
    for (const fs::path& file : agent_spec_files(paths)) {
        // A name that is not a folder has no agent.toml under it either.
        if (!exists_following_links(file)) continue;
        const fs::path entry = file.parent_path();
        try {
            agents.push_back(read_agent_spec(paths, entry));
        } catch (const std::exception& e) {
            spdlog::warn("skipping agent at {}: {}", entry.string(), e.what());
        }
    }
    return agents;
}

std::mutex& agent_files_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool update_agent_spec(const AppPaths& paths, std::string_view slug, const std::function<bool(AgentSpec&)>& change) {
    std::lock_guard lock(agent_files_mutex());
    std::optional<AgentEntry> agent = agent_if_loads(paths, slug);
    if (!agent) return false;
    if (change(agent->spec)) write_agent_files(agent->dir, agent->spec, std::nullopt);
    return true;
}

namespace {

// An agent that exists (or a broken folder written over) changes file by file, each file replaced
// whole. The caller holds agent_files_mutex.
AgentEntry rewrite_agent_files(const AppPaths& paths, const fs::path& dir, const AgentSpec& spec,
                               const std::optional<std::string>& prompt) {
    write_agent_files(dir, spec, prompt);
    return read_agent_spec(paths, dir);
}

// The free "agent", "agent-2", ...: the folder of a new agent whose name has no short name of its
// own. Chosen under agent_files_mutex, so it is never another agent's.
std::string first_free_agent_slug(const AppPaths& paths) {
    return first_free_slug("agent", [&](const std::string& s) { return exists_itself(agent_dir(paths, s)); });
}

// Writes the agent into agents/<slug>: over the folder there, or as a new folder made whole in a
// hidden one beside the others and then renamed into place, so that a failure part-way (a full
// disk) leaves no half-made agent behind. The caller holds agent_files_mutex.
AgentEntry write_agent_folder(const AppPaths& paths, const std::string& slug, const AgentSpec& spec,
                              const std::optional<std::string>& prompt) {
    const fs::path dir = agent_dir(paths, slug);
    if (exists_itself(dir)) return rewrite_agent_files(paths, dir, spec, prompt);
    const fs::path agents = dir.parent_path();
    create_dirs(agents);
    const fs::path staging = agents / fmt::format(".{}.cvn-tmp-{}", slug, new_uuid_v4_hex());
    if (::mkdir(staging.c_str(), 0777) != 0) throw_os_error(errno);
    try {
        write_agent_files(staging, spec, prompt);
        sync_dir(staging);
        // Fails (the folder is left as it is) when a non-empty folder of that name appeared meanwhile.
        if (::rename(staging.c_str(), dir.c_str()) != 0) throw_os_error(errno);
    } catch (...) {
        remove_all_quietly(staging);
        throw;
    }
    sync_dir(agents);
    return read_agent_spec(paths, dir);
}

}  // namespace

std::optional<AgentEntry> save_existing_agent(const AppPaths& paths, std::string_view slug_in, const AgentSpec& spec,
                                              const std::function<bool()>& refused) {
    const std::string slug = slugify(slug_in);
    if (slug.empty()) throw Error("agent slug is empty");
    const fs::path dir = agent_dir(paths, slug);
    std::lock_guard lock(agent_files_mutex());
    // Asked under the lock that every agent's writing holds: of two agents renamed to one name at the
    // same moment, the second is refused when the first is already written.
    if (refused && refused()) return std::nullopt;
    if (!exists_itself(dir)) return std::nullopt;
    return rewrite_agent_files(paths, dir, spec, std::nullopt);
}

AgentEntry create_agent(const AppPaths& paths, std::string_view slug_in, const AgentSpec& spec,
                        const std::optional<std::string>& prompt) {
    std::lock_guard lock(agent_files_mutex());
    // A name with no ASCII letter or digit (one in Cyrillic or Chinese, say) still makes an agent.
    std::string slug = slugify(slug_in);
    if (slug.empty()) slug = first_free_agent_slug(paths);
    return write_agent_folder(paths, slug, spec, prompt);
}

std::optional<AgentEntry> create_new_agent(const AppPaths& paths, std::string_view typed, const AgentSpec& spec,
                                           const std::optional<std::string>& prompt,
                                           const std::function<bool()>& refused) {
    std::lock_guard lock(agent_files_mutex());
    // Asked under the lock that the writing holds too: of two agents made with one name at the same
    // moment, the second is refused when the first is already written.
    if (refused && refused()) return std::nullopt;
    std::string slug = new_name_slug(typed);
    if (slug.empty()) {
        slug = first_free_agent_slug(paths);
    } else if (agent_if_loads(paths, slug)) {
        // Looked at under the lock that the writing holds too: of two agents made with one short
        // name at the same moment, the second is refused, never written over the first.
        throw Error("An agent with that short name already exists. Edit it instead.", 409);
    }
    return write_agent_folder(paths, slug, spec, prompt);
}

std::optional<fs::path> find_agent_avatar(const AgentEntry& agent) {
    if (!agent.kept_files) return find_avatar_in(agent.dir);
    // The folder's kept listing answers with one look at the folder instead of one per extension.
    std::vector<fs::path> entries;
    try {
        entries = agent.kept_files->list(agent.dir);
    } catch (const Error&) {
        // a folder that cannot be listed holds no picture
        return std::nullopt;
    }
    for (const char* ext : avatar_extensions) {
        const std::string name = fmt::format("avatar.{}", ext);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const fs::path& entry) { return entry.filename().native() == name; });
        if (it != entries.end() && exists_following_links(*it)) return *it;
    }
    return std::nullopt;
}

std::optional<fs::path> find_avatar_in(const fs::path& dir) {
    std::error_code missing;
    if (!fs::is_directory(dir, missing)) return std::nullopt;  // the usual case for the person: one look, not five
    for (const char* ext : avatar_extensions) {
        fs::path candidate = dir / fmt::format("avatar.{}", ext);
        if (exists_following_links(candidate)) return candidate;
    }
    return std::nullopt;
}

fs::path person_dir(const fs::path& account_dir) { return account_dir / "me"; }

bool list_admits(const AgentEntry& agent, std::string_view model_ref) {
    const Texts& allowed = agent.spec.allowed_models;
    if (allowed.empty()) return true;
    for (const std::string& entry : allowed) {
        if (entry.size() >= 2 && entry.compare(entry.size() - 2, 2, "/*") == 0) {
            std::string_view prefix(entry.data(), entry.size() - 1);  // keeps the "/"
            if (model_ref.substr(0, prefix.size()) == prefix) return true;
        } else if (model_ref == entry) {
            return true;
        }
    }
    return false;
}

fs::path write_agent_avatar(const AgentEntry& agent, std::string_view ext, std::string_view bytes) {
    return write_avatar_in(agent.dir, ext, bytes);
}

fs::path write_avatar_in(const fs::path& dir, std::string_view ext_in, std::string_view bytes) {
    std::string ext = utf8_lower(utf8_lossy(ext_in));
    if (ext.empty()) ext = "png";
    bool known = false;
    for (const char* candidate : avatar_extensions) known = known || ext == candidate;
    if (!known) throw Error(fmt::format("a picture must be a png, jpg, jpeg, webp or svg file, not {}", ext));
    const std::string name = "avatar." + ext;
    const fs::path target = dir / name;
    write_file_atomic_fresh(target, bytes, 0644);
    remove_avatars_except(dir, name);
    return target;
}

void remove_avatars_in(const fs::path& dir) { remove_avatars_except(dir, std::string()); }

void write_agent_prompt(const AgentEntry& agent, std::string_view text) {
    write_file_atomic_fresh(agent.dir / "prompt.md", text, 0644);
}

void write_agent_memory(const AgentEntry& agent, std::string_view text) {
    write_file_atomic_fresh(agent.dir / "memory.md", text, 0644);
}

nlohmann::ordered_json agent_entry_to_json(const AgentEntry& agent) { return record_to_json(agent); }

}  // namespace corvane

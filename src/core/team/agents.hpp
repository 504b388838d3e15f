// Agent folders: <account>/agents/<slug>/ holding agent.toml (the AgentSpec), prompt.md, memory.md,
// an optional picture "avatar.<ext>", and the agent's own projects/ and skills/.
//
// The agents' files are read through read_agent_file, which keeps each file's content with its
// identity (device, inode, size, change time) in the account's KeptFiles (core/team/kept_files.hpp)
// and reads it again whenever that identity moved, so edits made by hand, by peer sync or by another
// request are seen at the next call; the agents folder's listing is never kept. All functions are plain blocking file work and throw corvane::Error on failure
// (file-system failures carry the operating system's text).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/error.hpp"
#include "core/config/records.hpp"
#include "core/config/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

// An agent as the rest of the program passes it around.
struct AgentEntry {
    std::string slug;  // the folder's name, invalid UTF-8 replaced by U+FFFD
    AgentSpec spec;    // the parsed agent.toml
    fs::path dir;      // the agent folder
    bool has_avatar = false;
    std::optional<uint64_t> avatar_v;  // the picture's modification time in ms since the epoch
    // The account's kept files, from the AppPaths the entry was loaded with; its files are read
    // through them.
    std::shared_ptr<KeptFiles> kept_files;
};

// The picture extensions looked for, in order of preference.
inline constexpr std::array<const char*, 5> avatar_extensions = {"png", "jpg", "jpeg", "webp", "svg"};

// The content of one of the agents' (or the team's) files, nothing when it is missing; as read_file
// reads it, but with `kept` a file whose settled identity is unchanged since its last read is not
// opened again.
std::optional<std::string> read_agent_file(KeptFiles* kept, const fs::path& path);

// The agent named `name_or_slug` (slugified first). Throws no_such_agent_error(<slug>).
AgentEntry load_agent(const AppPaths& paths, std::string_view name_or_slug);

// The error for an agent that is not there: "no such agent: <slug>", with no status of its own.
Error no_such_agent_error(std::string_view slug);

// The same, or nothing when it does not load (missing or broken folder), for callers that treat both
// alike.
std::optional<AgentEntry> agent_if_loads(const AppPaths& paths, std::string_view name_or_slug);

// The agent.toml of every folder name scan_agents looks at (all but hidden names), whether it exists
// or not, in byte order of the names; nothing when the agents folder is missing. While their
// identities and the agents folder's own have not moved, scan_agents reads the same settings.
std::vector<fs::path> agent_spec_files(const AppPaths& paths);

// Every agent of the account in byte order of the folder names. Hidden folders (".name") are left
// out, and so is a folder whose agent.toml does not read, with a warning in the log; a missing agents
// folder gives an empty list.
std::vector<AgentEntry> scan_agents(const AppPaths& paths);

// Creates the agent, or rewrites the settings of an existing one: agent.toml is replaced, keeping
// the top-level keys of the old one that AgentSpec does not know (write_agent_spec_file); prompt.md
// is replaced when `prompt` is given, else written as "You are <name>, <role>.\n" only when missing;
// memory.md is created empty when missing and never touched otherwise. A slug with no ASCII letter
// or digit (a name in another script) gives a new agent in the first of "agent", "agent-2", ... that
// names no folder in agents/. A new agent is written in ".<slug>.cvn-tmp-<random>" beside the other
// agents and renamed into place only when whole; on failure that folder is removed and no
// agents/<slug> is left. Takes agent_files_mutex.
AgentEntry create_agent(const AppPaths& paths, std::string_view slug, const AgentSpec& spec,
                        const std::optional<std::string>& prompt = std::nullopt);

// A new agent from the short name a person typed (or the name itself): its folder is the name's
// new_name_slug (name_slug cut to kMaxSlugLength), so "Mail Helper" gives "mail-helper"; a name
// whose slug cannot stand for it ("Мария", or "Звіт 2026" whose slug would be its digits alone)
// takes the first free "agent", "agent-2", ... Written as create_agent writes a new agent, with a
// broken folder of that name written over. Throws Error "An agent with that short name already
// exists. Edit it instead." (409) when an agent loads there: the look and the writing are one step
// under agent_files_mutex, so two agents made at once never share a folder. `refused`, when given,
// is asked first under the same lock (a check of the new agent against the others, its name, say);
// when it answers true nothing is written and nothing is given. It must not take agent_files_mutex.
std::optional<AgentEntry> create_new_agent(const AppPaths& paths, std::string_view typed, const AgentSpec& spec,
                                           const std::optional<std::string>& prompt = std::nullopt,
                                           const std::function<bool()>& refused = {});

// Rewrites the settings of the agent `slug` as create_agent rewrites an existing one (prompt.md and
// memory.md kept; a present but broken folder written over), under agent_files_mutex. Gives nothing,
// with nothing written, when agents/<slug> does not exist: an agent deleted meanwhile stays deleted.
// `refused`, when given, is asked first under the same lock, as create_new_agent asks it (a check of
// the agent against the others, its new name, say): of two agents renamed at once to one name, the
// second sees the first's name. When it answers true nothing is written and nothing is given. It
// must not take agent_files_mutex. Throws "agent slug is empty".
std::optional<AgentEntry> save_existing_agent(const AppPaths& paths, std::string_view slug, const AgentSpec& spec,
                                              const std::function<bool()>& refused = {});

// One change of an agent's agent.toml at a time in this process: every writer of an agent's
// settings (create_agent, update_agent_spec, peer sync's writes into agent folders), the making of a
// project in an agent's folder (create_project, create_new_project) and the move of
// an agent's folder to the trash and back hold it, so a reading, change and save of one agent never
// writes back over another's saved change, and never makes again an agent deleted meanwhile. Held
// only within blocking work, never across an await; where the trash lock is also wanted, the trash
// lock is taken first. Not recursive: nothing done under it takes it again.
std::mutex& agent_files_mutex();

// Under agent_files_mutex: loads the agent `slug`, lets `change` alter its settings and, when `change`
// answers true, writes them as create_agent writes an existing agent's (prompt.md and memory.md kept).
// Gives false, with nothing done, when the agent is missing or does not load; true otherwise, whether
// `change` wrote or not. `change` must not touch the agents' files itself.
bool update_agent_spec(const AppPaths& paths, std::string_view slug, const std::function<bool(AgentSpec&)>& change);

// The agent's picture: the first of avatar.png, .jpg, .jpeg, .webp, .svg that exists.
std::optional<fs::path> find_agent_avatar(const AgentEntry& agent);

// The same for any folder that keeps one picture: an agent's, or the person's own (person_dir).
std::optional<fs::path> find_avatar_in(const fs::path& dir);
// <account>/me, where the person's own picture lives.
fs::path person_dir(const fs::path& account_dir);

// Whether the agent may use the model reference "provider/model": an empty allowed_models list
// admits all; an entry ending in "/*" admits every reference under that provider; any other entry
// admits only the reference equal to it.
bool list_admits(const AgentEntry& agent, std::string_view model_ref);

// Stores the agent's picture as "avatar.<ext>" with the extension in lower case, then removes every
// other avatar.* file of the agent, so that the new picture is the one found. The new file is
// written completely before anything old is removed. `ext` must be one of avatar_extensions (in any
// letter case); an empty one counts as "png". Gives the written path.
fs::path write_agent_avatar(const AgentEntry& agent, std::string_view ext, std::string_view bytes);
// The same in any picture folder (which must exist).
fs::path write_avatar_in(const fs::path& dir, std::string_view ext, std::string_view bytes);

// Removes every avatar.* file in the folder; nothing when there is none.
void remove_avatars_in(const fs::path& dir);

// Replaces prompt.md / memory.md whole (written beside and renamed over the old file).
void write_agent_prompt(const AgentEntry& agent, std::string_view text);
void write_agent_memory(const AgentEntry& agent, std::string_view text);

// JSON form: slug, spec, dir, has_avatar, avatar_v (left out when absent), in this order.
nlohmann::ordered_json agent_entry_to_json(const AgentEntry& agent);

}  // namespace corvane

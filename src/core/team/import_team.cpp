#include "core/team/import_team.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/team/agents.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/config/shared_folders.hpp"
#include "core/common/text.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {

// An agent folder as the scan answers it; the optional files are null when missing.
CVN_RECORD(FoundAgent, required("folder", &FoundAgent::folder), required("name", &FoundAgent::name),
           required("role", &FoundAgent::role), required("slug", &FoundAgent::slug),
           required("sysp", &FoundAgent::sysp), optional("memories", &FoundAgent::memories),
           optional("inbox", &FoundAgent::inbox), optional("avatar", &FoundAgent::avatar),
           required("exists", &FoundAgent::exists))
CVN_RECORD(SkippedFolder, required("folder", &SkippedFolder::folder), required("why", &SkippedFolder::why))
CVN_RECORD(TeamImportResult, required("created", &TeamImportResult::created),
           required("updated", &TeamImportResult::updated), required("triggers", &TeamImportResult::triggers),
           required("roots_added", &TeamImportResult::roots_added), required("notes", &TeamImportResult::notes),
           required("skipped", &TeamImportResult::skipped))

}  // namespace corvane::rec

namespace corvane {

// ---- the starter team ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kStarterInstructions =
    "# Wren\n"
    "\n"
    "You are Wren, the assistant. You keep track of what the person is working on, answer plainly, and write "
    "anything that will be needed again into your working folder.\n"
    "\n"
    "When a file lands in your Inbox folder, read it and do what it asks; put your answer in the Shared folder.\n";

constexpr std::string_view kStarterMemories =
    "# Memories\n"
    "\n"
    "What Wren has learned, one line each. The app copies this file in on the first import only; after that "
    "Wren keeps her own memory in the app.\n";

constexpr std::string_view kStarterReadMe =
    "This folder is a team the app can import (Settings > Agents > Import from a folder, then pick this folder and press Scan).\n"
    "\n"
    "Each agent is a sub-folder named NAME - Role, for example \"WREN - Assistant\".\n"
    "Inside it:\n"
    "  SYSP - Wren.md      the agent's instructions (any file whose name starts with SYSP and ends with .md)\n"
    "  Wren_Memories.md    what the agent remembers (any .md file with \"memories\" in its name; optional)\n"
    "  Inbox/               a folder the agent watches: a file dropped here starts the agent (optional)\n"
    "  avatar.png           a picture for the agent (optional; any image with avatar, portrait or headshot in its name)\n"
    "\n"
    "Folders without \" - \" in their name, such as Shared, are not agents; every agent may read and write in the whole team folder.\n"
    "\n"
    "Add an agent by copying the WREN folder, renaming it, and changing the files inside. Then import again: new agents are added, and changed instructions are refreshed.\n";

}  // namespace

fs::path make_starter_team(std::string_view root) {
    const fs::path base = expand_home(root);
    const std::string base_text = utf8_lossy(base.native());
    std::error_code ec;
    if (!fs::is_directory(base, ec)) throw Error(base_text + " is not a folder.");
    const fs::path team = base / "My Team";
    if (fs::exists(fs::status(team, ec)))
        throw Error("There is already a folder named My Team in " + base_text + ". Rename it or pick another place.");
    const fs::path agent = team / "WREN - Assistant";
    create_dirs(agent / "Inbox");
    create_dirs(team / "Shared");
    write_file(agent / "instructions.md", kStarterInstructions);
    write_file(agent / "Wren_Memories.md", kStarterMemories);
    write_file(team / "READ ME FIRST.txt", kStarterReadMe);
    return team;
}

// ---- reading a team folder -------------------------------------------------------------------------

namespace {

constexpr std::string_view kSeparator = " - ";
constexpr const char* kNoSeparator =
    "its name has no \" - \" between a name and a role, so it counts as a shared folder";
constexpr const char* kNothingBefore = "nothing stands before the \" - \" in its name";
constexpr const char* kNotAName = "the part before \" - \" does not look like a name";
constexpr const char* kNoInstructions =
    "it has no instructions file (any .md file; one named instructions.md or starting with SYSP is taken first)";
constexpr const char* kNoShortName =
    "no short name can be made of the part before \" - \" (it needs a letter or a digit)";


std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The folder's entries in byte order of their names; empty when it cannot be listed.
std::vector<fs::path> entries_or_none(const fs::path& folder) {
    try {
        return list_dir_sorted(folder);
    } catch (const std::exception&) {
        // An unreadable folder offers nothing to import; the scan shows what it did find.
        return {};
    }
}

// The first regular file (links followed) of the folder whose name passes `test`.
template <class Test>
std::optional<fs::path> first_file(const fs::path& folder, Test test) {
    for (const fs::path& entry : entries_or_none(folder))
        if (test(entry.filename().native()) && is_file(entry)) return entry;
    return std::nullopt;
}

// Valid UTF-8 text (the parts of a folder name always are: they come from a lossy conversion).
bool has_lowercase_letter(std::string_view text) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(text.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE)) return true;
    }
    return false;
}

size_t word_count(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    int32_t i = 0;
    const auto len = static_cast<int32_t>(text.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// Fully lower-cased, then the first character replaced by its upper-case form.
std::string capitalise(std::string_view text) {
    const std::string lower = utf8_lower(text);
    if (lower.empty()) return lower;
    int32_t i = 0;
    UChar32 first;
    U8_NEXT(lower.data(), i, static_cast<int32_t>(lower.size()), first);
    std::string out;
    icu::UnicodeString(first).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    out.append(lower, static_cast<size_t>(i), std::string::npos);
    return out;
}

// What the folder-name rule makes of a sub-folder.
struct FolderVerdict {
    const char* why = nullptr;  // set when it is not an agent
    std::string before;         // the trimmed part before " - "
    std::string role;           // the trimmed part after it
    fs::path sysp;
};

FolderVerdict judge_folder(const fs::path& folder) {
    FolderVerdict verdict;
    const std::string name = path_text(folder.filename());
    const size_t cut = name.find(kSeparator);
    if (cut == std::string::npos) {
        verdict.why = kNoSeparator;
        return verdict;
    }
    verdict.before = std::string(trim_whitespace(std::string_view(name).substr(0, cut)));
    verdict.role = std::string(trim_whitespace(std::string_view(name).substr(cut + kSeparator.size())));
    if (verdict.before.empty()) {
        verdict.why = kNothingBefore;
        return verdict;
    }
    if (has_lowercase_letter(verdict.before) && word_count(verdict.before) >= 3) {
        verdict.why = kNotAName;
        return verdict;
    }
    // The agent's folder is named by the short name made of its name, or by a fallback when the
    // name is in another script; a name of signs alone names no one.
    if (slugify_keeping_scripts(capitalise(verdict.before)).empty()) {
        verdict.why = kNoShortName;
        return verdict;
    }
    std::optional<fs::path> sysp = find_instructions_file(folder);
    if (!sysp) {
        verdict.why = kNoInstructions;
        return verdict;
    }
    verdict.sysp = std::move(*sysp);
    return verdict;
}

// The sub-folders of a team folder (links followed) in byte order of their names. Throws Error.
std::vector<fs::path> sub_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    for (const fs::path& entry : list_dir_sorted(root))
        if (is_dir(entry)) folders.push_back(entry);
    return folders;
}

// A found agent with its real paths beside the texts shown.
struct Found {
    FoundAgent card;
    fs::path folder;
    fs::path sysp;
    std::optional<fs::path> memories;
    std::optional<fs::path> inbox;
    std::optional<fs::path> avatar;
};

std::optional<std::string> text_of(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    return path_text(*path);
}

std::vector<Found> scan(const AppPaths& paths, std::string_view root_text) {
    const fs::path root = expand_home(root_text);
    if (!is_dir(root)) throw Error(path_text(root) + " is not a folder");
    std::vector<std::string> known;
    std::vector<std::pair<std::string, std::string>> known_names;  // name, slug
    try {
        for (const AgentEntry& agent : scan_agents(paths)) {
            known.push_back(agent.slug);
            known_names.emplace_back(agent.spec.name, agent.slug);
        }
    } catch (const std::exception&) {
        // Only marks which found agents exist already; without it every card reads as new.
        known.clear();
        known_names.clear();
    }
    std::vector<std::string> given;  // the slugs of the cards so far
    auto taken = [&](const std::string& slug) {
        return exists_itself(agent_dir(paths, slug)) || std::find(given.begin(), given.end(), slug) != given.end();
    };
    std::vector<Found> found;
    for (const fs::path& folder : sub_folders(root)) {
        FolderVerdict verdict = judge_folder(folder);
        if (verdict.why) continue;
        Found f;
        f.folder = folder;
        f.sysp = verdict.sysp;
        f.memories = first_file(folder, [](const std::string& name) {
            return utf8_valid(name) && ascii_lower(name).find("memories") != std::string::npos &&
                   name.ends_with(".md");
        });
        for (const char* inbox : {"Inbox", "inbox", "INBOX"}) {
            if (is_dir(folder / inbox)) {
                f.inbox = folder / inbox;
                break;
            }
        }
        f.avatar = first_file(folder, [](const std::string& name) {
            const std::string lower = ascii_lower(name);
            const bool named = lower.find("avatar") != std::string::npos ||
                               lower.find("portrait") != std::string::npos ||
                               lower.find("headshot") != std::string::npos;
            return named && (lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg") ||
                             lower.ends_with(".webp"));
        });
        FoundAgent& card = f.card;
        card.folder = path_text(folder);
        card.name = capitalise(verdict.before);
        card.role = verdict.role;
        // A name with a slug that stands for it gives the agent's short name, as a new agent's does.
        // One in another script ("Марія") is the agent of that name imported before, else a new
        // agent in the first free "agent", "agent-2", ...
        card.slug = new_name_slug(card.name);
        if (card.slug.empty()) {
            auto same = std::find_if(known_names.begin(), known_names.end(),
                                     [&](const auto& agent) { return agent.first == card.name; });
            card.slug = same != known_names.end() ? same->second : first_free_slug("agent", taken);
        }
        given.push_back(card.slug);
        card.sysp = path_text(f.sysp);
        card.memories = text_of(f.memories);
        card.inbox = text_of(f.inbox);
        card.avatar = text_of(f.avatar);
        card.exists = std::find(known.begin(), known.end(), card.slug) != known.end();
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace

bool is_instructions_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower.ends_with(".md") && lower.find("memories") == std::string::npos && lower != "readme.md";
}

std::optional<fs::path> find_instructions_file(const fs::path& folder) {
    auto valid = [](const std::string& name) { return utf8_valid(name); };
    if (auto exact = first_file(folder, [&](const std::string& name) {
            return valid(name) && ascii_lower(name) == "instructions.md";
        }))
        return exact;
    if (auto sysp = first_file(folder, [&](const std::string& name) {
            return valid(name) && ascii_lower(name).starts_with("sysp") && is_instructions_name(name);
        }))
        return sysp;
    return first_file(folder, [&](const std::string& name) { return valid(name) && is_instructions_name(name); });
}

std::vector<FoundAgent> scan_team_folder(const AppPaths& paths, std::string_view root) {
    std::vector<FoundAgent> cards;
    for (Found& f : scan(paths, root)) cards.push_back(std::move(f.card));
    return cards;
}

std::vector<SkippedFolder> classify_team_folder(std::string_view root) {
    std::vector<fs::path> folders;
    try {
        folders = sub_folders(expand_home(root));
    } catch (const std::exception&) {
        // A folder that cannot be listed has nothing skipped to report.
        return {};
    }
    std::vector<SkippedFolder> skipped;
    for (const fs::path& folder : folders) {
        const std::string name = path_text(folder.filename());
        if (name.starts_with(".")) continue;
        FolderVerdict verdict = judge_folder(folder);
        if (verdict.why) skipped.push_back(SkippedFolder{name, verdict.why});
    }
    return skipped;
}

// ---- importing -------------------------------------------------------------------------------------

namespace {

// A path's parts as the comparison of folders sees them: repeated and trailing "/" and inner "."
// parts do not count.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    if (path.starts_with("/")) parts.emplace_back("/");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && !(part == "." && !(parts.empty() && start == 0))) parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

bool same_folder(const std::string& a, const std::string& b) {
    return a == b || path_parts(a) == path_parts(b);
}

// The agent's prompt: the instructions with the working-folder footer. Nothing (logged) when the
// instructions cannot be read or are not UTF-8 text: the agent's prompt.md then stays as it is.
std::optional<std::string> compose_prompt(const Found& f) {
    std::string text;
    try {
        text = read_file(f.sysp);
    } catch (const std::exception& e) {
        spdlog::warn("importing agent {}: cannot read its instructions {}; its prompt is kept: {}", f.card.slug,
                     path_text(f.sysp), e.what());
        return std::nullopt;
    }
    if (!utf8_valid(text)) {
        spdlog::warn("importing agent {}: its instructions {} are not UTF-8 text; its prompt is kept", f.card.slug,
                     path_text(f.sysp));
        return std::nullopt;
    }
    std::string prompt(trim_whitespace(text));
    prompt += "\n\n---\nWorking folder on this machine: ";
    prompt += f.card.folder;
    prompt +=
        "\nYour files, inbox and memories live there; read them with the file tools. The master copy of these "
        "instructions is the SYSP file in that folder.\n";
    return prompt;
}

// The settings of the agent of that slug here; nothing when it has no agent.toml yet. Throws Error
// when one is there but cannot be read or does not load.
std::optional<AgentSpec> existing_spec(const AppPaths& paths, const std::string& slug) {
    if (!read_agent_file(paths.kept_files.get(), agent_dir(paths, slug) / "agent.toml")) return std::nullopt;
    return load_agent(paths, slug).spec;
}

AgentSpec new_agent_spec(const FoundAgent& card, const OptText& default_model) {
    AgentSpec spec;
    spec.name = card.name;
    spec.role = card.role;
    spec.default_model = default_model;
    spec.tools = {"builtin:files", "builtin:memory", "builtin:time", "builtin:browser"};
    spec.can_write_team_memory = true;
    spec.can_read_team_memory = true;
    spec.summary.clear();
    return spec;
}

// Copies the memories file into an agent whose memory.md holds nothing yet. A failure does not stop
// the import (the agent itself is in place); it is logged, naming the agent and the file.
void copy_memories(const AgentEntry& agent, const Found& f) {
    if (!f.memories) return;
    const std::string source = path_text(*f.memories);
    std::string memories;
    try {
        memories = read_file(*f.memories);
    } catch (const std::exception& e) {
        spdlog::warn("importing agent {}: cannot read its memories {}: {}", agent.slug, source, e.what());
        return;
    }
    if (!utf8_valid(memories)) {
        spdlog::warn("importing agent {}: its memories {} are not UTF-8 text; not copied", agent.slug, source);
        return;
    }
    std::optional<std::string> current;
    try {
        current = read_file_if_exists(agent.dir / "memory.md");
    } catch (const std::exception& e) {
        // What it holds is not known, so it is not replaced.
        spdlog::warn("importing agent {}: cannot read memory.md, so its memories {} are not copied: {}", agent.slug,
                     source, e.what());
        return;
    }
    if (current && !trim_whitespace(utf8_lossy(*current)).empty()) return;
    try {
        write_agent_memory(agent, "# Imported from " + *f.card.memories + "\n\n" + memories);
    } catch (const std::exception& e) {
        spdlog::warn("importing agent {}: cannot write memory.md from {}: {}", agent.slug, source, e.what());
    }
}

// Copies the picture as the agent's avatar. A failure does not stop the import; it is logged, naming
// the agent and the file.
void copy_avatar(const AgentEntry& agent, const Found& f) {
    if (!f.avatar) return;
    try {
        const std::string bytes = read_file(*f.avatar);
        const std::string name = f.avatar->filename().native();
        const size_t dot = name.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
        write_agent_avatar(agent, ext.empty() ? "png" : ext, bytes);
    } catch (const std::exception& e) {
        spdlog::warn("importing agent {}: cannot copy its picture {}: {}", agent.slug, path_text(*f.avatar),
                     e.what());
    }
}

}  // namespace

TeamImportResult import_team_folder(const AppPaths& paths, AppConfig& config,
                                    const std::function<void(const AppConfig&)>& save,
                                    const std::function<void()>& reload, std::string_view root,
                                    const Texts& slugs, bool triggers, const OptText& default_model) {
    // The team folder joins the shared folders.
    refuse_data_folder_shares(paths.data_dir, {std::string(root)});
    const std::vector<Found> found = scan(paths, root);
    AppConfig updated = config;
    TeamImportResult result;

    const std::string root_text = path_text(expand_home(root));
    const bool present = std::any_of(updated.tools.roots.begin(), updated.tools.roots.end(), [&](const std::string& r) {
        return same_folder(path_text(expand_home(r)), root_text);
    });
    if (!present) {
        updated.tools.roots.push_back(root_text);
        result.roots_added.push_back(root_text);
    }

    for (const Found& f : found) {
        const FoundAgent& card = f.card;
        if (!slugs.empty() && std::find(slugs.begin(), slugs.end(), card.slug) == slugs.end()) continue;
        std::optional<AgentSpec> existing;
        try {
            existing = existing_spec(paths, card.slug);
        } catch (const std::exception& e) {
            // Writing it anew would lose the agent's tools, models and other settings. The reader's
            // first line tells what is wrong; the lines after it quote the file.
            const std::string_view reason = e.what();
            result.skipped.push_back(SkippedFolder{path_text(f.folder.filename()),
                                                   "the agent " + card.slug + " here has an agent.toml that does not load (" +
                                                       std::string(reason.substr(0, reason.find('\n'))) +
                                                       "), so it is left as it is"});
            continue;
        }
        AgentSpec spec;
        if (existing) {
            spec = std::move(*existing);
            spec.name = card.name;
            spec.role = card.role;
        } else {
            // No agent of that slug here yet: it is made afresh.
            spec = new_agent_spec(card, default_model);
        }
        const AgentEntry agent = create_agent(paths, card.slug, spec, compose_prompt(f));
        copy_memories(agent, f);
        copy_avatar(agent, f);
        if (triggers && f.inbox) {
            const std::string id = card.slug + "-inbox";
            const bool known = std::any_of(updated.triggers.begin(), updated.triggers.end(),
                                           [&](const TriggerConfig& t) { return t.id == id; });
            if (!known) {
                TriggerConfig watch;
                watch.id = id;
                watch.kind = TriggerKind::watch;
                watch.agent = card.slug;
                watch.path = *card.inbox;
                watch.prompt =
                    "A new file arrived in your inbox: {{file}}. Read it, do what it asks, and write your reply where "
                    "your instructions say.";
                watch.description = card.name + " inbox watcher";
                watch.enabled = true;
                watch.via_rendezvous = false;
                updated.triggers.push_back(std::move(watch));
                result.triggers.push_back(id);
            }
        }
        (card.exists ? result.updated : result.created).push_back(card.slug);
    }

    save(updated);
    config = std::move(updated);
    if (reload) reload();
    result.notes.push_back(
        "Instructions were copied from each agent's instructions file; edit that file and import again to refresh. "
        "Memories were copied only into agents that had none yet.");
    return result;
}

// ---- JSON forms ------------------------------------------------------------------------------------

nlohmann::ordered_json found_agent_to_json(const FoundAgent& agent) { return record_to_json(agent); }

nlohmann::ordered_json skipped_folder_to_json(const SkippedFolder& skipped) { return record_to_json(skipped); }

nlohmann::ordered_json team_import_result_to_json(const TeamImportResult& result) { return record_to_json(result); }

}  // namespace corvane

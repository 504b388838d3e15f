/*
 * Holds the operations on the office's shared state and the rules that turn a tool call's
 * arguments into a screen or a file path. Line states and queued actions are changed under their
 * own mutexes. For a file, office_file_roots first builds the list of folders from the reported
 * files folder and the agent's folders; office_file_path then takes that list, reduces the given
 * text to a path relative to the files folder and checks it against the first of them that is a
 * directory.
 */
#include "core/office/office.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/record/members.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/paths.hpp"
#include "core/providers/provider.hpp"
#include "core/store/store.hpp"

namespace corvane {

using nlohmann::json;

namespace {

// The parts of a path between its "/"s, empty ones left out.
std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // "/a//b/" gives a, b. The round with start equal to the size finds nothing and moves start
    // past the end, which ends the loop. A leading "/" leaves no trace, so "/a" and "a" give the
    // same parts.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// With `from` equal to the number of parts the result is empty, which is how the files folder
// itself comes out.
std::string join_parts(const std::vector<std::string>& parts, size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// The folder name of a path: its last component; empty for "/", "." and "..".
std::string folder_name(const std::string& path) {
    const std::string name = last_component(fs::path(path)).string();
    return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

// Defined here so that the header gets by with json's forward declaration; the constructor and
// destructor stand below it because unique_ptr needs the whole type there.
struct OfficeState::Pending {
    std::map<std::string, std::vector<json>> by_chat;
};

OfficeState::OfficeState() : pending(std::make_unique<Pending>()) {}
OfficeState::~OfficeState() = default;

void set_line_state(OfficeState& office, const std::string& slug, const std::string& name, const std::string& state,
                    const std::string& detail) {
    std::lock_guard lock(office.lines_mutex);
    auto it = office.lines.find(slug);
    // A new name alone does not count as a change. OfficeLines::prune drops the entry when an
    // agent's office name changes, so the next state is stored with the new one.
    if (it != office.lines.end() && it->second.state == state && it->second.detail == detail) return;
    // The entry is replaced whole, so `since` starts again even when just the detail differs.
    office.lines[slug] = LineState{name, state, detail, rfc3339(now())};
}

void queue_office_action(OfficeState& office, const std::string& chat_id, json action) {
    std::lock_guard lock(office.pending_mutex);
    office.pending->by_chat[chat_id].push_back(std::move(action));
}

std::vector<json> take_office_actions(OfficeState& office, const std::string& chat_id) {
    std::lock_guard lock(office.pending_mutex);
    auto& by_chat = office.pending->by_chat;
    auto it = by_chat.find(chat_id);
    if (it == by_chat.end()) return {};
    // Moved out before the erase, which destroys the entry. Erasing it makes each action go out
    // once and leaves no empty queue behind for the chat.
    std::vector<json> actions = std::move(it->second);
    by_chat.erase(it);
    return actions;
}

namespace {

// One tool "builtin__office__<short name>" with {"type": "object", "properties", "required"}.
ToolDef office_tool_def(std::string_view short_name, std::string description, json properties, json required) {
    return ToolDef{"builtin__office__" + std::string(short_name), std::move(description),
                   json{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}}};
}

}  // namespace

namespace {

std::vector<ToolDef> make_office_tool_definitions() {
    const json file{{"description", "path inside the office's files folder, e.g. Reports/Quarterly review.docx"},
                    {"type", "string"}};
    const json hand_page{{"description", "first page to show, default 1"}, {"type", "integer"}};
    const json page{{"type", "integer"}};
    const json screen{{"description", "projector (main office) or theater"},
                      {"enum", json::array({"projector", "theater"})},
                      {"type", "string"}};
    // "required" is given as json::array() where nothing is required, because an empty {} would
    // become null instead of an empty list.
    return {
        office_tool_def("hand", "Hand the person a document as paper in the VR Office. Find the file with the file tools first.",
                        json{{"file", file}, {"page", hand_page}}, json::array({"file"})),
        office_tool_def("play", "Play a video from the office's files folder on a screen in the office.",
                        json{{"file", file}, {"screen", screen}}, json::array({"file"})),
        office_tool_def("show_file", "Show one page of a document large on a screen in the office.",
                        json{{"file", file}, {"page", page}, {"screen", screen}}, json::array({"file"})),
        office_tool_def("show_desktop", "Show the office computer's desktop on a screen, refreshed about once a second.",
                        json{{"screen", screen}}, json::array()),
        office_tool_def("stop",
                        "Clear a screen, or everything including the paper in the person's hand when no screen is given.",
                        json{{"screen", screen}}, json::array()),
    };
}

}  // namespace

// Made once: every turn lists them.
std::vector<ToolDef> office_tool_definitions() {
    // The language guards the first call against a second thread. Callers get a copy, so what they
    // change does not reach the next turn.
    static const std::vector<ToolDef> kDefs = make_office_tool_definitions();
    return kDefs;
}

// A missing screen and an unknown word both give "projector", so a caller for whom no screen means
// something else, as in "stop", has to look for the member itself.
std::string office_screen_arg(const json& input) {
    const std::string* screen = json_text(input, "screen");
    const std::string lower = screen ? utf8_lower(*screen) : std::string();
    return lower == "theater" || lower == "theatre" ? "theater" : "projector";
}

std::vector<std::string> office_file_roots(OfficeState& office, const std::vector<std::string>& agent_folders) {
    std::optional<std::string> files_root;
    {
        // Copied out under the lock, since the folder checks below touch the disk.
        std::lock_guard lock(office.files_root_mutex);
        files_root = office.files_root;
    }
    if (!files_root) return {};
    // The office's own folder has to stay at the front: office_file_path takes the folder's name
    // from there.
    std::vector<std::string> roots{expand_home(*files_root).string()};
    const std::string name = folder_name(*files_root);
    if (name.empty()) return roots;
    for (const auto& folder : agent_folders) {
        // With the files folder "/home/x/Office", the agent folder "/mnt/Office" is taken as it
        // is, and "/mnt/share" gives "/mnt/share/Office" when that is a directory.
        if (folder_name(folder) == name)
            roots.push_back(folder);
        else if (is_dir_following_links(fs::path(folder) / name))
            roots.push_back(folder + "/" + name);
    }
    return roots;
}

std::string office_file_path(std::string_view file, const std::vector<std::string>& roots) {
    std::string text(trim_whitespace(file));
    if (text.empty()) throw Error("say which file");
    // Backslashes become "/" so that a path written the Windows way splits into the same parts.
    for (char& c : text)
        if (c == '\\') c = '/';
    const std::string expanded = expand_home(text).string();
    // A colon in second place marks a drive, so "C:/Office/a.docx" counts as absolute.
    const bool absolute = expanded.starts_with("/") || (text.size() > 1 && text[1] == ':');

    std::string relative;
    if (absolute) {
        const auto parts = path_parts(expanded);
        bool found = false;
        for (const auto& root : roots) {
            const auto root_parts = path_parts(root);
            // Whole parts are compared, not characters: the root "/srv/Office" turns
            // "/srv/Office/a.docx" into "a.docx" but does not match "/srv/Office2/a.docx".
            if (root_parts.size() <= parts.size() && std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
                relative = join_parts(parts, root_parts.size());
                found = true;
                break;
            }
        }
        if (!found) throw Error(text + " is outside the office's files folder, which is all the office can show");
    } else {
        relative = text;
        while (relative.starts_with("./")) relative.erase(0, 2);
        if (!roots.empty()) {
            const std::string prefix = folder_name(roots.front()) + "/";
            // A path that begins with the folder's own name loses it: "Office/Reports/a.docx"
            // becomes "Reports/a.docx". A files folder without a name gives the prefix "/", which
            // the size test rules out.
            if (prefix.size() > 1 && relative.starts_with(prefix)) relative.erase(0, prefix.size());
        }
    }
    // Checked after both branches, since an absolute path such as "/srv/Office/../x" passes the
    // comparison above. Parts are tested, so a name like "a..b.docx" is allowed.
    for (const auto& part : path_parts(relative))
        if (part == "..") throw Error("the path cannot leave the office's files folder");
    // The first root that is a directory on this computer decides whether the file exists. When
    // none is, the path is returned without that check.
    for (const auto& root : roots) {
        if (!is_dir_following_links(root)) continue;
        if (!exists_following_links(fs::path(root) / relative) && !exists_itself(fs::path(root) / relative))
            throw Error("there is no file at " + relative +
                        " in the office's files folder; find it with the file tools first");
        break;
    }
    return relative;
}

bool is_office_chat(const ChatStore& store, const std::string& chat_id) {
    try {
        return store.kv_get("office_sid:" + chat_id).has_value();
    } catch (const std::exception&) {
        return false;  // a store that cannot be read counts as an ordinary chat
    }
}

}  // namespace corvane

#include "core/tools/builtin_defs.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/tools/names.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

using nlohmann::json;

namespace {

json typed(const char* type) { return json{{"type", type}}; }

json described(const char* type, const char* description) {
    return json{{"type", type}, {"description", description}};
}

template <class V>
json with_default(const char* type, V value) {
    return json{{"type", type}, {"default", value}};
}

json with_enum(const char* type, std::vector<std::string> values) {
    return json{{"type", type}, {"enum", std::move(values)}};
}

struct Def {
    const char* tool;
    std::string description;
    json properties;
    std::vector<std::string> required;
};

std::vector<ToolDef> build(std::string_view group, std::vector<Def> defs) {
    std::vector<ToolDef> out;
    out.reserve(defs.size());
    for (auto& d : defs) out.push_back(builtin_tool_def(group, d.tool, d.description, d.properties, d.required));
    return out;
}

std::vector<Def> ssh_group() {
    return {{"run",
             "Run a command on another machine over SSH using this user's SSH keys and config (host may be an alias "
             "from ~/.ssh/config).",
             {{"host", typed("string")}, {"command", typed("string")}},
             {"host", "command"}}};
}

std::vector<Def> browser_group() {
    return {
        {"read_page",
         "Open a web page in a real (headless) browser, run its scripts, and return the rendered text. Use for pages "
         "that need JavaScript; for plain pages fetch is cheaper.",
         {{"url", typed("string")}, {"max_chars", with_default("integer", 20000)}},
         {"url"}},
        {"fetch",
         "Fetch a URL directly (no browser) and return the text, HTML stripped.",
         {{"url", typed("string")}, {"max_chars", with_default("integer", 20000)}},
         {"url"}},
        {"screenshot",
         "Render a page in a headless browser and save a screenshot into this chat's files. Returns the file name.",
         {{"url", typed("string")},
          {"width", with_default("integer", 1280)},
          {"height", with_default("integer", 900)},
          {"session_id", described("string", "leave empty")}},
         {"url"}},
    };
}

std::vector<Def> memory_group() {
    return {
        {"remember",
         "Save a durable fact about the user or the work to your own memory (one line).",
         {{"fact", typed("string")}},
         {"fact"}},
        {"remember_team",
         "Save a fact to the shared team memory, visible to every agent allowed to read it. Only if you have "
         "permission.",
         {{"fact", typed("string")}},
         {"fact"}},
        {"search_chats",
         "Look back through earlier chats when the person asks (for example 'what did you tell me about wood stoves "
         "the other day'). Searches your own chats, and the chats of agents you have authority over when the person "
         "names that agent. Returns the matching chats with their dates and the matching lines.",
         {{"query", described("string", "Words to look for")},
          {"days", described("integer", "How far back, in days (default 30)")},
          {"agent", described("string",
                              "Another agent's name, when the person asks about that agent's chats; empty for your "
                              "own")}},
         {"query"}},
        {"read_chat",
         "Read one earlier chat in full (by the id search_chats gave), within the same authority.",
         {{"id", typed("string")}, {"max_chars", typed("integer")}},
         {"id"}},
    };
}

std::vector<Def> desktop_group() {
    return {
        {"screenshot",
         "See the computer's screen. Returns an image of the whole screen (to models that can see images) and its "
         "size. Take one before acting and after each action to check the result. All x/y coordinates for the other "
         "desktop tools are pixels in the most recent screenshot.",
         json::object(),
         {}},
        {"click",
         "Click at a point in the latest screenshot.",
         {{"x", typed("number")},
          {"y", typed("number")},
          {"button", with_enum("string", {"left", "right", "middle"})},
          {"double", described("boolean", "double-click")}},
         {"x", "y"}},
        {"move_mouse",
         "Move the pointer to a point in the latest screenshot (for hover menus and tooltips).",
         {{"x", typed("number")}, {"y", typed("number")}},
         {"x", "y"}},
        {"drag",
         "Press at one point, move to another and release (drag and drop, selecting text, moving a slider).",
         {{"from_x", typed("number")}, {"from_y", typed("number")}, {"to_x", typed("number")}, {"to_y", typed("number")}},
         {"from_x", "from_y", "to_x", "to_y"}},
        {"scroll",
         "Scroll with the mouse wheel at a point in the latest screenshot.",
         {{"x", typed("number")},
          {"y", typed("number")},
          {"direction", with_enum("string", {"up", "down", "left", "right"})},
          {"amount", described("integer", "wheel steps, default 3")}},
         {"x", "y", "direction"}},
        {"type_text",
         "Type text into whatever has keyboard focus. A newline presses Enter.",
         {{"text", typed("string")}},
         {"text"}},
        {"key",
         "Press a key or combination, e.g. ctrl+s, alt+F4, Return, shift+Tab, super.",
         {{"keys", typed("string")}},
         {"keys"}},
        {"list_windows", "List open windows with their titles.", json::object(), {}},
        {"focus_window", "Bring a window to the front by part of its title.", {{"title", typed("string")}}, {"title"}},
    };
}

std::vector<Def> files_group() {
    return {
        {"read_file",
         "Read a file. Text files come back as they are; Word (.docx), OpenDocument (.odt) and PDF files come back as "
         "their text. Returns up to 200 KB.",
         {{"path", typed("string")}},
         {"path"}},
        {"write_file",
         "Write a file (creates parent folders). Overwrites. A path ending in .docx or .odt makes a new Word or "
         "OpenDocument file from the text: one paragraph per line, lines starting with '# ' become headings. To "
         "change an existing .docx or .odt, use edit_document instead, which keeps its formatting.",
         {{"path", typed("string")}, {"content", typed("string")}},
         {"path", "content"}},
        {"append_file",
         "Append text to a file. For .docx and .odt files the text is added as new paragraphs at the end.",
         {{"path", typed("string")}, {"content", typed("string")}},
         {"path", "content"}},
        {"edit_document",
         "Change an existing Word (.docx) or OpenDocument (.odt) file and save it, keeping its formatting. Either "
         "replace text (find must match exactly, inside one paragraph or table cell) or append paragraphs at the "
         "end. PDFs cannot be edited.",
         {{"path", typed("string")},
          {"find", typed("string")},
          {"replace", typed("string")},
          {"all", described("boolean", "replace every match, not just the first")},
          {"append", described("string", "text to add at the end instead of replacing")}},
         {"path"}},
        {"delete_file",
         "Delete a file by moving it to this computer's Trash, where the owner can restore it. Files only, not "
         "folders.",
         {{"path", typed("string")}},
         {"path"}},
        {"list_dir",
         "List a directory: names, sizes, and whether each is a folder.",
         {{"path", typed("string")}},
         {"path"}},
        {"search",
         "Search file contents under a folder for a text pattern (case-insensitive). Returns path:line matches.",
         {{"path", typed("string")}, {"pattern", typed("string")}, {"max_results", typed("integer")}},
         {"path", "pattern"}},
        {"move_file",
         "Move or rename a file. The source is gone afterwards.",
         {{"from", typed("string")}, {"to", typed("string")}},
         {"from", "to"}},
    };
}

std::vector<Def> time_group() {
    return {
        {"now", "Current date and time in UTC and local.", json::object(), {}},
        {"calendar_events",
         "The entries in the person's calendars between two times (local time; a bare date covers the whole day). "
         "Leave calendar empty for all connected calendars.",
         {{"from", described("string", "2026-11-21 or 2026-11-21 09:00")},
          {"to", typed("string")},
          {"calendar", described("string", "A calendar's name, or empty for all")}},
         {"from", "to"}},
        {"calendar_add",
         "Add an entry to the person's calendar. A bare date makes an all-day entry; the end defaults to one hour "
         "after the start. Name the calendar when more than one is connected.",
         {{"title", typed("string")},
          {"start", typed("string")},
          {"end", typed("string")},
          {"description", typed("string")},
          {"location", typed("string")},
          {"calendar", typed("string")}},
         {"title", "start"}},
    };
}

std::vector<Def> shell_group() {
    return {{"run",
             "Run a shell command on this machine (sh on Linux, cmd on Windows). Returns stdout, stderr and exit "
             "code. 120 s limit.",
             {{"command", typed("string")}, {"cwd", typed("string")}},
             {"command"}}};
}

std::vector<Def> email_group(const BuiltinContext& context) {
    std::string accounts;
    for (const auto& [id, account] : context.email_accounts) {
        if (!account.enabled) continue;
        if (!accounts.empty()) accounts += ", ";
        accounts += fmt::format("{} ({})", id, account.address);
    }
    std::string account_text = " Accounts: " + accounts + ".";
    return {
        {"list",
         "List recent messages in a mailbox folder (newest first)." + account_text,
         {{"account", typed("string")},
          {"folder", with_default("string", "INBOX")},
          {"limit", with_default("integer", 20)},
          {"unseen_only", with_default("boolean", false)}},
         {"account"}},
        {"read",
         "Read one message by uid (as returned by list). Marks it read unless mark_seen is false.",
         {{"account", typed("string")},
          {"folder", with_default("string", "INBOX")},
          {"uid", typed("integer")},
          {"mark_seen", with_default("boolean", true)}},
         {"account", "uid"}},
        {"send",
         "Send a plain-text email from an account." + account_text,
         {{"account", typed("string")},
          {"to", typed("string")},
          {"cc", typed("string")},
          {"subject", typed("string")},
          {"body", typed("string")}},
         {"account", "to", "subject", "body"}},
    };
}

}  // namespace

ToolDef builtin_tool_def(std::string_view group, std::string_view tool, std::string_view description,
                         const json& properties, const std::vector<std::string>& required) {
    ToolDef def;
    def.name = builtin_tool_name(group, tool);
    def.description = std::string(description);
    def.parameters = json{{"type", "object"}, {"properties", properties}, {"required", required}};
    return def;
}

std::vector<ToolDef> builtin_tool_group(const BuiltinContext& context, std::string_view group) {
    // The groups that depend on nothing are made once (every turn lists them); email's names the
    // accounts of the moment.
    if (group == "email") return build(group, email_group(context));
    static const std::vector<std::pair<std::string_view, std::vector<ToolDef>>> kFixed = [] {
        std::vector<std::pair<std::string_view, std::vector<ToolDef>>> out;
        out.emplace_back("ssh", build("ssh", ssh_group()));
        out.emplace_back("browser", build("browser", browser_group()));
        out.emplace_back("memory", build("memory", memory_group()));
        out.emplace_back("desktop", build("desktop", desktop_group()));
        out.emplace_back("files", build("files", files_group()));
        out.emplace_back("time", build("time", time_group()));
        out.emplace_back("shell", build("shell", shell_group()));
        return out;
    }();
    for (const auto& [name, defs] : kFixed)
        if (name == group) return defs;
    return {};
}

ToolDef skills_load_tool() {
    static const ToolDef kLoad =
        builtin_tool_def("skills", "load", "Load the full instructions of a skill by name. Do this before using the skill.",
                         json{{"name", typed("string")}}, {"name"});
    return kLoad;
}

std::vector<std::string> available_builtin_groups(const BuiltinContext& context) {
    std::vector<std::string> groups = {"files", "media", "desktop", "time", "browser",
                                       "phone", "email", "shell",   "ssh",  "memory"};
    bool any_enabled = false;
    for (const auto& [id, account] : context.email_accounts)
        if (account.enabled) {
            any_enabled = true;
            break;
        }
    if (!any_enabled) std::erase(groups, "email");
    return groups;
}

EmailAccount email_account_by_id(const BuiltinContext& context, std::string_view id) {
    auto it = context.email_accounts.find(std::string(id));
    if (it != context.email_accounts.end() && it->second.enabled) return it->second;
    std::string ids;
    for (const auto& [name, account] : context.email_accounts) {
        if (!ids.empty()) ids += ", ";
        ids += name;
    }
    throw Error(fmt::format("no enabled email account '{}'; accounts: {}", id, ids));
}

}  // namespace corvane

/*
 * Builds what a turn sends beside its messages: the tool list and the system prompt.
 * turn_tool_list gathers tools by grants and settings, then narrows them by the kind of chat and
 * by the model. turn_system_prompt takes the finished list as input and chooses its question and
 * tool sections from it, so the tools have to be settled first. The prompt's base comes from files
 * and is made separately, which lets the blocking reads run apart from the plain text work.
 */
#include "core/turn/prompt.hpp"

#include <algorithm>

#include "core/common/blocking.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/media/media_tools.hpp"
#include "core/office/office.hpp"
#include "core/phone/phone_tools.hpp"
#include "core/team/hand_off.hpp"
#include "core/team/memory.hpp"
#include "core/team/projects.hpp"
#include "core/team/skills.hpp"
#include "core/tools/catalogue.hpp"
#include "core/tools/grants.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/ask.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Compared as whole names, unlike the prefixes in kToolPhrases. kOfficeSection tells the agent to
// find files with its file tools, so the file entries here have to stay for that advice to work.
constexpr std::string_view kOfficeBaseTools[] = {"builtin__time__now", "builtin__skills__load", "builtin__files__search",
                                                  "builtin__files__list_dir", "builtin__files__read_file"};

// The start of a family's tool names and the words that describe the family in the prompt.
struct Phrase {
    std::string_view prefix;
    std::string_view phrase;
};
// The order here is the order in the prompt. A tool that matches no row is still sent with the
// requests; it just gets no phrase.
constexpr Phrase kToolPhrases[] = {
    {"builtin__desktop__", "see this computer's screen and use its mouse and keyboard"},
    {"builtin__files__", "read and write files in the folders you were given"},
    {"builtin__browser__", "read web pages"},
    {"builtin__shell__", "run commands on this computer"},
    {"builtin__email__", "read and send email"},
    {"builtin__phone__", "place calls and send texts"},
    {"builtin__office__", "hand the person documents, play videos and put things on the screens in the VR Office"},
};

constexpr const char* kOfficeSection =
    "\n\n# You are answering in the VR Office\nSomeone is talking to you in person inside the 3D VR Office, and your "
    "reply is spoken aloud there.\n- Answer in plain spoken sentences: short and natural. No markdown, no lists, no "
    "headings, no links, no code, no emoji.\n- The line in brackets after their words says who is speaking, where "
    "they are standing and who is near.\n- To hand them a document, play a video, or put a document or the desktop "
    "on a screen, call the office tools (office hand, play, show_file, show_desktop, stop). Paths are inside the "
    "office's files folder; find the file with your file tools first. Then say one short sentence about it. Never "
    "say you handed or showed something without calling the tool.\n- Screens are the projector in the main office "
    "and the theater screen.\n- If something will take longer than about two minutes, say so in a sentence; the "
    "office stops waiting after two and a half minutes.";

constexpr const char* kQuestionsSection =
    "\n\n# Questions\nWhen you truly need the person to choose between a few options before you can go on, ask with "
    "builtin__ask__choices instead of writing the options out. Otherwise just answer.";

constexpr const char* kInterviewCardsSection =
    "\n\n# Interview mode is on\nThe person switched on interview mode for this chat. Ask what you need with "
    "builtin__ask__choices instead of writing questions out: one card per turn, usually one question (at most three "
    "closely related ones), two to four choices each, your recommended choice first. Say in one short line why you "
    "are asking, if it is not obvious, then call the tool and stop. When you have what you need, call "
    "builtin__ask__done and carry on with the work.";

// The form for a turn without tools: no card can be called, so the choices are written out as
// numbered text.
constexpr const char* kInterviewPlainSection =
    "\n\n# Interview mode is on\nThe person switched on interview mode for this chat. Ask one question at a time as a "
    "short numbered list of two to four choices, your recommended choice first; they answer with a number or their "
    "own words. When you have what you need, say the interview is done and carry on.";

// Whether the grants give every tool or the built-in family (exact, case-sensitive).
bool grants_family(const ToolGrants& grants, std::string_view family) {
    return grants.all_tools ||
           std::find(grants.builtin_groups.begin(), grants.builtin_groups.end(), family) != grants.builtin_groups.end();
}

}  // namespace

// This filters and adds nothing: an agent whose list lacks one of the names does not gain it in
// the office.
void retain_office_base_tools(std::vector<ToolDef>& tools) {
    std::erase_if(tools, [](const ToolDef& t) {
        return std::find(std::begin(kOfficeBaseTools), std::end(kOfficeBaseTools), t.name) == std::end(kOfficeBaseTools);
    });
}

// `agent` and `blocking` are references used after suspension points, so the caller must keep both
// alive until the coroutine ends. The steps build on each other: gather, then fit to the chat,
// then fit to the model.
asio::awaitable<TurnTools> turn_tool_list(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                          std::shared_ptr<const ToolState> tool_state, const AgentEntry& agent, bool office,
                                          ProviderPtr provider, std::string model, std::optional<bool> has_skills) {
    TurnTools out;
    ToolCatalogue catalogue =
        co_await build_tool_catalogue(tool_state->mcp_hub, tool_state->builtin, agent, blocking, has_skills);
    out.tools = std::move(catalogue.tools);
    out.notes = std::move(catalogue.notes);
    const ToolGrants grants = parse_tool_grants(agent.spec);
    // Taken from the grants, not from the finished list, so it can be true although the office
    // filter or the model check below leaves no desktop tool.
    out.desktop_granted = grants_family(grants, "desktop");
    std::optional<MediaConfig> media;
    {
        // The inner block gives the config back before the next wait. Media settings needed after
        // it are copied out, and `media` stays empty when they are not set up or not granted.
        auto config = co_await engine->config.read();
        if (phone_line_ready(config->phone) && grants_family(grants, "phone")) {
            auto phone = phone_tool_definitions();
            out.tools.insert(out.tools.end(), phone.begin(), phone.end());
        }
        if (media_set_up(config->media) && grants_family(grants, "media")) media = config->media;
    }
    // The media tools that the media settings make usable (the workflows folder is read outside the lock).
    if (media) {
        auto media_tools = [paths = engine->app_paths, settings = std::move(*media)] {
            return media_tool_definitions(settings, paths);
        };
        std::vector<ToolDef> made = co_await run_blocking(blocking, std::move(media_tools));
        out.tools.insert(out.tools.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    }
    // The hand-off tools of an agent that directs others, whatever its grants.
    if (!agent.spec.directs.empty()) {
        // The job gets its own copies of the paths and the agent, so the pool thread does not
        // depend on the caller's reference.
        auto team_tools = [paths = engine->app_paths, agent] { return team_tool_definitions(paths, agent); };
        std::vector<ToolDef> team = co_await run_blocking(blocking, std::move(team_tools));
        out.tools.insert(out.tools.end(), std::make_move_iterator(team.begin()), std::make_move_iterator(team.end()));
    }
    out.office = office;
    if (out.office) {
        // The filter must run before the office tools are added, or it would erase them along with
        // the rest. Tools added above under names outside kOfficeBaseTools go here as well,
        // whatever the grants said.
        retain_office_base_tools(out.tools);
        auto office = office_tool_definitions();
        out.tools.insert(out.tools.end(), office.begin(), office.end());
    } else {
        auto ask = ask_tool_definitions();
        out.tools.insert(out.tools.end(), ask.begin(), ask.end());
    }
    // This comes last so that it covers every source above. The flag is set before the clear; the
    // other way round it would always be false. The notes and desktop_granted stay as they are for
    // a model without tools.
    if (!provider->uses_tools(model)) {
        out.tools_dropped = !out.tools.empty();
        out.tools.clear();
    }
    co_return out;
}

std::string project_prompt_section(const EngineState& engine, const AgentEntry& agent, const Session& chat,
                                   const std::vector<std::string>& notes) {
    return prompt_base_files(engine, agent, chat) + tool_notes_section(notes);
}

std::string prompt_base_files(const EngineState& engine, const AgentEntry& agent, const Session& chat) {
    return prompt_base_files(engine, agent, chat, skills_for_agent(engine.app_paths, agent));
}

std::string prompt_base_files(const EngineState& engine, const AgentEntry& agent, const Session& chat,
                              const std::vector<SkillEntry>& skills) {
    // Memory comes first, then the project, then the skills; tool_notes_section is added after all
    // of them by project_prompt_section.
    std::string out = agent_memory_prompt(agent, read_team_memory(engine.app_paths));
    if (chat.project) {
        try {
            ProjectEntry project = load_project(agent, *chat.project);
            const std::string instructions = read_project_instructions(project);
            // Trimming only decides whether there is anything to add; the instructions go in
            // untrimmed. Both reads are done before `out` is touched, so a throw from either
            // leaves no half-written section.
            if (!trim_whitespace(instructions).empty()) out += "\n\n# Project: " + project.spec.name + "\n" + instructions;
        } catch (const std::exception&) {
            // A project this agent does not have adds no section.
        }
    }
    out += skills_prompt_section(skills);
    return out;
}

// The notes "a" and "b" give the heading followed by "- a" and "- b" on lines of their own; no
// notes give no heading.
std::string tool_notes_section(const std::vector<std::string>& notes) {
    if (notes.empty()) return {};
    std::string out = "\n\n# Tool notes\n";
    for (const auto& note : notes) out += "- " + note + "\n";
    return out;
}

std::string turn_system_prompt(const std::string& base, const std::optional<std::string>& summary,
                               const std::vector<TurnParticipant>& participants, const std::string& agent_name,
                               bool office, bool interview, const std::vector<ToolDef>& tools) {
    std::string out = base;
    if (summary)
        out += "\n\n# Earlier in this chat\nThe conversation before the messages below was summarised, and the summary "
               "stands for it:\n\n" + *summary;
    // turn_participants counts the chat's own agent too, so a list of one means nobody else takes
    // part and the section is left out. Two agents, Writer with the role "drafts" and Coder with
    // none, read "Writer (drafts), Coder".
    if (participants.size() > 1) {
        std::string everyone;
        for (const auto& p : participants) {
            if (!everyone.empty()) everyone += ", ";
            everyone += participant_label(p.name, p.role);
        }
        out += "\n\n# Several agents in this chat\nThe person is talking with " + everyone + " in one chat. You are " +
               agent_name +
               ". A message marked \"(<name> replied:)\" was said by that other agent, not by you: never continue it "
               "as your own words, never speak for the others, and answer as yourself.";
    }
    // At most one of these sections is added, and the office wins over interview mode. Outside the
    // office, a non-empty list from turn_tool_list includes the ask tools, so an empty list must
    // not lead to a text that names them. With no office, no interview and no tools, nothing is
    // added.
    if (office)
        out += kOfficeSection;
    else if (!interview && !tools.empty())
        out += kQuestionsSection;
    else if (interview)
        out += tools.empty() ? kInterviewPlainSection : kInterviewCardsSection;
    if (!tools.empty()) {
        std::string phrases;
        for (const auto& [prefix, phrase] : kToolPhrases) {
            // One matching tool is enough, and a family adds its phrase once however many of its
            // tools are present.
            const bool applies = std::any_of(tools.begin(), tools.end(),
                                             [&p = prefix](const ToolDef& t) { return t.name.starts_with(p); });
            if (!applies) continue;
            if (!phrases.empty()) phrases += "; ";
            phrases += phrase;
        }
        out += "\n\n# Your tools\nYou have working tools and should call them whenever a request needs them";
        // Browser and email tools give "whenever a request needs them: you can read web pages;
        // read and send email." With no phrase the sentence ends right after "needs them".
        if (!phrases.empty()) out += ": you can " + phrases;
        out += ". Act only through a tool call, then report what the tool returned. Never say you did something you "
               "did not do with a tool, and never say you lack a tool you have.";
    }
    return out;
}

}  // namespace corvane

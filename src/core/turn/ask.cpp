#include "core/turn/ask.hpp"

#include <nlohmann/json.hpp>

#include "core/record/members.hpp"
#include "core/common/text.hpp"
#include "core/store/store.hpp"

namespace corvane {

using nlohmann::json;

namespace {

std::string interview_key(const std::string& chat_id) { return "interview." + chat_id; }

bool array_of(const json* value, size_t least, size_t most) {
    return value && value->is_array() && value->size() >= least && value->size() <= most;
}

}  // namespace

namespace {

std::vector<ToolDef> make_ask_tool_definitions() {
    const json option{{"properties",
                       {{"description", {{"description", "optional, one short line on what this choice leads to"}, {"type", "string"}}},
                        {"label", {{"description", "one to five words"}, {"type", "string"}}}}},
                      {"required", json::array({"label"})},
                      {"type", "object"}};
    const json question{{"properties",
                         {{"options", {{"items", option}, {"maxItems", 4}, {"minItems", 2}, {"type", "array"}}},
                          {"question", {{"description", "the full question, standing on its own"}, {"type", "string"}}}}},
                        {"required", json::array({"question", "options"})},
                        {"type", "object"}};
    const json choices{{"properties", {{"questions", {{"items", question}, {"maxItems", 3}, {"minItems", 1}, {"type", "array"}}}}},
                       {"required", json::array({"questions"})},
                       {"type", "object"}};
    return {
        ToolDef{"builtin__ask__choices",
                "Ask the person one to three questions as a card with choices they tap (they can always type their "
                "own answer). Use it when you need a decision or a fact from them before going on. Put your "
                "recommended choice first and end its label with ' (Recommended)'. After calling this, stop: their "
                "answers arrive as their next message.",
                choices},
        ToolDef{"builtin__ask__done", "End interview mode in this chat once you have the answers you needed; then carry on normally.",
                json{{"properties", json::object()}, {"type", "object"}}},
    };
}

}  // namespace

// Made once: every turn lists them.
std::vector<ToolDef> ask_tool_definitions() {
    static const std::vector<ToolDef> kDefs = make_ask_tool_definitions();
    return kDefs;
}

bool interview_mode_on(const ChatStore& store, const std::string& chat_id) {
    try {
        return store.kv_get(interview_key(chat_id)) == "1";
    } catch (const std::exception&) {
        return false;  // a flag that cannot be read counts as off
    }
}

void set_interview_mode(const ChatStore& store, const std::string& chat_id, bool on) {
    store.kv_set(interview_key(chat_id), on ? "1" : "0");
}

ToolOutput ask_choices_call(const ChatStore& store, const std::string& chat_id, const std::string& name,
                            const json& input) {
    if (name == "builtin__ask__done") {
        try {
            set_interview_mode(store, chat_id, false);
        } catch (const std::exception& e) {
            return {e.what(), true};
        }
        return {"Interview mode is off for this chat. Carry on with the work.", false};
    }
    if (name == "builtin__ask__choices") {
        const json* questions = json_member(input, "questions");
        if (!array_of(questions, 1, 3)) return {"Give one to three questions.", true};
        for (const auto& q : *questions) {
            const std::string* text = json_text(q, "question");
            if (!array_of(json_member(q, "options"), 2, 4) || !text || trim_whitespace(*text).empty())
                return {"Each question needs its text and two to four choices.", true};
        }
        return {"The card is in front of the person. Stop here; their answers arrive as their next message.", false};
    }
    return {"unknown tool: " + name, true};
}

}  // namespace corvane

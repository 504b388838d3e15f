/*
 * Flattens a conversation into plain user and assistant turns in three steps that build on each
 * other: tool_turns_as_text rewrites the messages, adapt_chat_for_template moves the leading
 * system text into the request's prompt, and no_tools_system_note also removes the tools. Both
 * request functions change the request in place.
 */
#include "core/providers/shaping.hpp"

#include <map>

#include "core/common/text.hpp"
#include "core/providers/model_ref.hpp"

namespace corvane {

namespace {

// Repairs the text first, so that the cut falls between whole code points; nothing marks the cut.
std::string cut_chars(const std::string& text, size_t count) {
    const std::string valid = utf8_lossy(text);
    return std::string(utf8_prefix(valid, count));
}

// New text goes after the present prompt, past a blank line. An empty prompt counts as none, so no
// blank line opens the result.
void join_system(ChatRequest& request, const std::string& text) {
    if (request.system && !request.system->empty()) request.system = *request.system + "\n\n" + text;
    else request.system = text;
}

}  // namespace

std::vector<ModelMessage> tool_turns_as_text(const std::vector<ModelMessage>& messages) {
    std::vector<ModelMessage> out;
    // Filled as calls are met, so a result finds its tool's name only if the call came earlier;
    // otherwise it reads "[the tool answered: …]".
    std::map<std::string, std::string> tool_names;
    // Once another role has appeared, later system messages become user turns, so system text
    // stays only at the front.
    bool only_system_so_far = true;

    for (const auto& message : messages) {
        Role role = message.role;
        if (role == Role::tool) role = Role::user;
        else if (role == Role::system && !only_system_so_far) role = Role::user;

        std::vector<MessagePart> parts;
        for (const auto& part : message.parts) {
            if (auto call = std::get_if<ToolUsePart>(&part)) {
                tool_names[call->id] = call->name;
                // The replace handler matters: by default dump throws on a string that is not
                // valid UTF-8.
                parts.push_back(TextPart{"[Used the tool " + call->name + " with " + cut_chars(call->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 300) + "]"});
            } else if (auto result = std::get_if<ToolResultPart>(&part)) {
                auto it = tool_names.find(result->tool_use_id);
                const std::string name = it == tool_names.end() ? "the tool" : it->second;
                parts.push_back(TextPart{"[" + name + (result->is_error ? " failed: " : " answered: ") +
                                         cut_chars(result->content, 1500) + "]"});
                // One result turns the whole message into a user turn, whatever its role was.
                role = Role::user;
            } else {
                parts.push_back(part);
            }
        }
        // Skipped before the flag and the folding below, so an empty message neither ends the
        // system run nor separates two turns of one role.
        if (parts.empty()) continue;
        if (role != Role::system) only_system_so_far = false;
        if (!out.empty() && out.back().role == role) {
            auto& into = out.back().parts;
            into.insert(into.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
        } else {
            out.push_back(ModelMessage{role, std::move(parts)});
        }
    }

    // Runs after the folding, since only then do texts from different messages stand side by side.
    // Parts "a", "" and "b" become "a\n\nb"; a part that is not text stays in place and keeps the
    // texts around it apart.
    for (auto& message : out) {
        std::vector<MessagePart> merged;
        for (auto& part : message.parts) {
            auto text = std::get_if<TextPart>(&part);
            auto last = merged.empty() ? nullptr : std::get_if<TextPart>(&merged.back());
            if (text && last) {
                if (!text->text.empty()) {
                    if (!last->text.empty()) last->text += "\n\n";
                    last->text += text->text;
                }
            } else {
                merged.push_back(std::move(part));
            }
        }
        message.parts = std::move(merged);
    }

    for (auto it = out.begin(); it != out.end(); ++it) {
        if (it->role == Role::system) continue;
        // The insertion invalidates `it`, so the loop has to end right after it.
        if (it->role == Role::assistant)
            out.insert(it, ModelMessage{Role::user, {TextPart{"(Earlier in this conversation:)"}}});
        break;
    }
    return out;
}

void adapt_chat_for_template(ChatRequest& request) {
    request.messages = tool_turns_as_text(request.messages);
    std::vector<std::string> texts;
    size_t leading = 0;
    while (leading < request.messages.size() && request.messages[leading].role == Role::system) {
        std::string text = join_text_parts(request.messages[leading]);
        if (!text.empty()) texts.push_back(std::move(text));
        ++leading;
    }
    // The system turns are removed even when their texts were all empty.
    request.messages.erase(request.messages.begin(), request.messages.begin() + static_cast<std::ptrdiff_t>(leading));
    if (texts.empty()) return;
    std::string joined;
    for (const auto& t : texts) {
        if (!joined.empty()) joined += "\n\n";
        joined += t;
    }
    join_system(request, joined);
}

void no_tools_system_note(ChatRequest& request) {
    // Read before the tools are cleared; the note comes last in the prompt, after the moved system
    // text.
    const bool offered = !request.tools.empty();
    adapt_chat_for_template(request);
    request.tools.clear();
    if (offered) join_system(request, kNoToolsSystemNote);
}

}  // namespace corvane

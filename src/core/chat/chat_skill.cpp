/*
 * Builds the text on both sides of a model call that distils a chat into a skill.
 * `chat_transcript` feeds `skill_request`; the model's answer then goes through
 * `clean_skill_answer` before `skill_file_text`, which looks for front matter at the very first
 * character.
 */
#include "core/chat/chat_skill.hpp"

#include "core/common/text.hpp"

namespace corvane {

namespace {

constexpr size_t kMessageChars = 4000;
constexpr size_t kTranscriptChars = 60000;

constexpr std::string_view kDistilPrompt =
    "You write SKILL.md files: reusable procedures an AI agent loads before doing a task of that kind. Output ONLY "
    "the file, starting with a YAML front matter block containing `name` and `description` (one line, when to use "
    "it), then Markdown with: Purpose, When to use, Inputs to ask the user for (the variables), Steps (numbered, "
    "concrete, with the exact tools, commands, file paths and formats that worked), Checks (how to verify the "
    "result), Pitfalls (what went wrong in the transcript and how it was fixed). Write it generically so it works "
    "next time with different inputs; do not include this conversation's private values, keys or personal details.";

// Without a default case, a compiler that checks enum switches can point out a new role; until
// handled, it would read as USER.
std::string_view role_word(Role role) {
    switch (role) {
        case Role::system: return "SYSTEM";
        case Role::assistant: return "AGENT";
        case Role::tool: return "TOOL";
        case Role::user: break;
    }
    return "USER";
}

// Removes every leading repetition of `fence`.
void strip_leading(std::string_view& text, std::string_view fence) {
    while (text.starts_with(fence)) text.remove_prefix(fence.size());
}

}  // namespace

std::string chat_transcript(const std::vector<ChatMessage>& messages) {
    std::string all;
    for (const ChatMessage& m : messages) {
        all += '[';
        all += role_word(m.role);
        all += "] ";
        all += utf8_prefix(utf8_lossy(m.content), kMessageChars);
        all += "\n\n";
    }
    // Cut after joining, so the oldest text goes first and the result may begin inside a message.
    // Twenty user messages of 4,000 characters take 4,009 each with tag and blank line, leaving
    // the last 14 whole and part of a fifteenth.
    return std::string(utf8_suffix(all, kTranscriptChars));
}

ChatRequest skill_request(const std::string& model, const std::string& name, const std::optional<std::string>& notes,
                          const std::string& transcript) {
    std::string text = "Skill name: " + name + "\n";
    if (notes) text += "Owner's notes on what the skill should cover: " + *notes + "\n";
    text += "\nHere is the chat to distil:\n\n" + transcript;
    ChatRequest request;
    request.model = model;
    request.system = std::string(kDistilPrompt);
    // The whole chat travels inside one user message, so its roles reach the model only as the
    // transcript's tags.
    request.messages.push_back(ModelMessage{Role::user, {TextPart{std::move(text)}}});
    request.max_tokens = 4096;
    return request;
}

std::string clean_skill_answer(std::string_view answer) {
    std::string_view text = trim_whitespace(answer);
    strip_leading(text, "```markdown");
    strip_leading(text, "```md");
    // The bare fence comes last: removed first, it would leave the word "markdown" or "md" at the
    // start of the file.
    strip_leading(text, "```");
    while (text.ends_with("```")) text.remove_suffix(3);
    // Trims again, because removing the fences exposes the line breaks next to them.
    return std::string(trim_whitespace(text));
}

std::string skill_file_text(const std::string& cleaned, const std::string& name, const std::string& agent_name) {
    if (cleaned.starts_with("---")) return cleaned;
    return "---\nname: " + name + "\ndescription: Procedure distilled from a chat with " + agent_name + ".\n---\n\n" +
           cleaned;
}

}  // namespace corvane

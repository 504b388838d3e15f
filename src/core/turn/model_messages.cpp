/*
 * Builds the message list a model receives from the stored chat, and shortens what would take up
 * too much of its window. history_for_model converts stored messages in order, reading attachments
 * again through the blocking pool. trim_history_for_model then edits such a list in place, using
 * non_text_result_note for tool results. tool_result_budget gives a separate, larger limit for a
 * single result.
 */
#include "core/turn/model_messages.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/file_kinds.hpp"
#include "core/common/json_strict.hpp"
#include "core/record/members.hpp"
#include "core/common/text.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/compact.hpp"
#include "core/turn/tool_event.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The names of the attachments a stored person's message names, when its data reads as such.
std::optional<std::vector<std::string>> attachment_names(const std::optional<nlohmann::json>& data) {
    if (!data) return std::nullopt;
    const nlohmann::json* list = json_member(*data, "attachments");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *list) {
        const std::string* name = json_text(item, "name");
        const nlohmann::json* size = json_member(item, "size");
        // One item without a text name, an unsigned size or a text mime discards the whole list,
        // so the message goes out with its text alone rather than with some of its files.
        if (!name || !size || !size->is_number_unsigned() || !json_text(item, "mime")) return std::nullopt;
        names.push_back(*name);
    }
    return names;
}

// A message of one text part, its text moved in: a part in braces would be copied out of its
// initializer list, a second copy of every text of the chat on every send.
ModelMessage text_message(Role role, std::string text) {
    ModelMessage message{role, {}};
    message.parts.emplace_back(TextPart{std::move(text)});
    return message;
}

}  // namespace

asio::awaitable<std::vector<ModelMessage>> history_for_model(AppPaths paths, BlockingPool& blocking, std::string chat_id,
                                                             std::span<const ChatMessage> history, bool sees_images,
                                                             std::string answering_slug, std::string own_slug,
                                                             std::map<std::string, std::string> names) {
    std::vector<ModelMessage> out;
    // These point into the caller's history, which is why it must outlive the awaits below.
    const std::vector<const ChatMessage*> kept_messages = without_summaries(history);
    out.reserve(kept_messages.size() + 1);  // the person's new message follows
    for (const ChatMessage* kept : kept_messages) {
        const ChatMessage& m = *kept;
        // An empty answering slug turns this relabelling off, and all assistant messages stay the
        // model's own.
        if (m.role == Role::assistant && !answering_slug.empty()) {
            const std::string* agent = m.data ? json_text(*m.data, "agent") : nullptr;
            // An answer that records no agent is taken as written by the chat's own agent. An
            // author missing from names is shown by its slug.
            const std::string& author = agent ? *agent : own_slug;
            if (author != answering_slug) {
                auto named = names.find(author);
                const std::string& name = named != names.end() ? named->second : author;
                out.push_back(text_message(Role::user, "(" + name + " replied:)\n" + m.content));
                continue;
            }
        }
        switch (m.role) {
            case Role::system:
                break;
            case Role::user: {
                ModelMessage message = text_message(Role::user, m.content);
                if (auto attached = attachment_names(m.data)) {
                    std::vector<MessagePart> parts =
                        co_await attachment_text_for_model(paths, blocking, chat_id, std::move(*attached), sees_images);
                    message.parts.insert(message.parts.end(), std::make_move_iterator(parts.begin()),
                                         std::make_move_iterator(parts.end()));
                }
                out.push_back(std::move(message));
                break;
            }
            case Role::assistant:
                out.push_back(text_message(Role::assistant, m.content));
                break;
            case Role::tool: {
                if (!m.data) break;
                ToolEvent event;
                nlohmann::json input;
                // Both reads happen before anything is added, so a bad record leaves neither a
                // call without a result nor a result without a call.
                try {
                    event = read_tool_event(*m.data);
                    input = parse_json_strict(event.input);
                } catch (const std::exception&) {
                    break;  // a record that cannot be read is left out
                }
                ToolUsePart call{event.id, event.name, std::move(input)};
                // The call joins the assistant message just before it. After another tool record
                // the last message is a tool result, so the second call opens an assistant message
                // of its own. Either way the result follows its call directly, with the same id.
                if (!out.empty() && out.back().role == Role::assistant)
                    out.back().parts.push_back(std::move(call));
                else
                    out.push_back(ModelMessage{Role::assistant, {std::move(call)}});
                out.push_back(ModelMessage{Role::tool, {ToolResultPart{event.id, event.output, event.is_error}}});
                break;
            }
        }
    }
    co_return out;
}

// The window's number is used directly as a count of bytes: 128000 gives 128000, 500 is raised to
// 2000, and an unknown window (0) gives 204800.
uint64_t tool_result_budget(uint64_t window) {
    if (window == 0) return 204800;
    return std::max<uint64_t>(window, 2000);
}

std::string non_text_result_note(std::string_view text, uint64_t limit) {
    // Tested before the length, so binary data is replaced by the note even when it would fit the
    // limit.
    if (text.size() > 200 && looks_binary(text)) return "[This result was not text, so it is left out.]";
    if (text.size() <= limit) return std::string(text);
    // The note comes on top of the limit, so the returned text can be longer than it. Its size is
    // in whole KB, rounded down: 5000 bytes read as 4 KB.
    return std::string(utf8_cut(text, static_cast<size_t>(limit))) +
           fmt::format("\n…[Cut here to fit the model's window: the full result was {} KB. Ask for a smaller part if "
                       "more is needed.]",
                       text.size() / 1024);
}

void trim_history_for_model(std::vector<ModelMessage>& messages, uint64_t window) {
    // A window of 6000 gives 3000 bytes, 1500 is raised to 1000, and 100000 is held at 4000.
    const uint64_t limit = window == 0 ? 4000 : std::clamp<uint64_t>(window / 2, 1000, 4000);
    auto has_picture = [](const ModelMessage& m) {
        return std::any_of(m.parts.begin(), m.parts.end(),
                           [](const MessagePart& p) { return std::holds_alternative<ImagePart>(p); });
    };
    // Stays valid through the loop below, which removes parts inside messages but never a message
    // itself.
    const ModelMessage* newest = nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == Role::user && has_picture(*it)) {
            newest = &*it;
            break;
        }
    for (auto& m : messages) {
        if (m.role == Role::user && &m != newest)
            std::erase_if(m.parts, [](const MessagePart& p) { return std::holds_alternative<ImagePart>(p); });
        if (m.role == Role::tool)
            for (auto& part : m.parts)
                if (auto* result = std::get_if<ToolResultPart>(&part))
                    result->content = non_text_result_note(result->content, limit);
    }
}

}  // namespace corvane

// The messages a turn sends its model: the stored messages since the latest summary turned into
// provider messages (other agents' answers shown as said to the answering agent, tool messages as
// calls and results), the shortening of tool results for the model, and the trimming of earlier
// pictures and tool results before the first request of a turn.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/paths.hpp"
#include "core/providers/provider.hpp"
#include "core/store/store_records.hpp"

namespace corvane {

// Stored messages (oldest first) as provider messages. Summaries and system messages are left out;
// a tool message whose record cannot be read is left out. The attached files are read again. The
// messages are read in place: the caller keeps them until the call is done (await it directly).
class BlockingPool;

boost::asio::awaitable<std::vector<ModelMessage>> history_for_model(AppPaths paths, BlockingPool& blocking,
                                                                    std::string chat_id,
                                                                    std::span<const ChatMessage> history, bool sees_images,
                                                                    std::string answering_slug, std::string own_slug,
                                                                    std::map<std::string, std::string> names);

// The most bytes of one tool result that the model is shown in a turn with this context window.
uint64_t tool_result_budget(uint64_t window);

// What the model is shown for a result: a note for a result over 200 bytes that is not text; the
// text cut before a character at `limit` bytes with a note naming its size; else the text itself.
std::string non_text_result_note(std::string_view text, uint64_t limit);

// Before a turn's first request: only the newest user message with pictures keeps them, and every
// tool result is shortened to 1000-4000 bytes (half the window; 4000 when no window is known).
void trim_history_for_model(std::vector<ModelMessage>& messages, uint64_t window);

}  // namespace corvane

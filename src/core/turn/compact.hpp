// History and compaction: which stored messages of a chat still count (those after the messages
// that the newest summary stands for), their estimated size, the context window of each provider
// and model, the decision of a turn to compact, and the compaction itself, which asks the chat's own
// model to summarise the older part of the chat and stores the answer as a message of kind
// "summary". Tokens are estimated, never counted: UTF-8 bytes / 4, rounded down.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/store/store_records.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// The newest summary of a chat and where the history after it starts.
struct LatestSummary {
    size_t index = 0;  // position of the summary message
    size_t start = 0;  // one past the message its `covers` names; 0 when no message has that id
};

// Nothing when no message has kind "summary".
std::optional<LatestSummary> find_latest_summary(const std::vector<ChatMessage>& messages);

// The kind of a message that tells the person why a reply failed (role assistant, the failure's
// text as content): it is for the person only, never part of what a model reads.
inline constexpr std::string_view kFailureKind = "error";

// The messages in order without those whose kind is exactly "summary" and without the failure notes
// (kFailureKind): what a turn gathers as its history and what a summary is made of.
std::vector<const ChatMessage*> without_summaries(std::span<const ChatMessage> messages);

// The messages that still count: all of them without a summary, else those from the summary's start.
std::span<const ChatMessage> history_since_summary(const std::vector<ChatMessage>& messages,
                                                   const std::optional<LatestSummary>& summary);

// (content bytes + at most 4000 bytes of data as compact JSON) of every message that is neither a
// summary nor a failure note, / 4 rounded down on the total.
uint64_t estimate_tokens(std::span<const ChatMessage> messages);

// The context window of a model in tokens; 0 when none is known.
uint64_t context_window(const EngineState& engine, const std::string& provider, const std::string& model);

// Whether a turn compacts first: (base + text + history) x 100 >= window x compact_at (80 when
// unset); never when compact_at is 0 or the window is 0. The three sizes are in tokens.
bool compaction_due(std::optional<uint8_t> compact_at, uint64_t window, uint64_t base_tokens, uint64_t text_tokens,
                    uint64_t history_tokens);

// Summarises the older part of the chat with the chat's own model and stores the summary. Nothing
// (no value) when there is nothing to fold. `force` keeps only the four newest messages. Throws
// "That chat was not found.", "provider '<id>' is not enabled", "The model returned no summary.",
// the model's error or the store's.
boost::asio::awaitable<std::optional<ChatMessage>> compact_chat(std::shared_ptr<EngineState> engine,
                                                                BlockingPool& blocking, std::string chat_id,
                                                                bool force);

}  // namespace corvane

#include "core/turn/compact.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/store/missing_chat.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/providers/registry.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/turn/model_choice.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kDataCap = 4000;
constexpr size_t kFewestCandidates = 6;
constexpr size_t kAlwaysKept = 4;
constexpr size_t kFewestFolded = 2;
constexpr size_t kContentChars = 6000;
constexpr uint32_t kSummaryTokens = 2048;

constexpr const char* kSummarySystem =
    "You keep the memory of a long conversation for the assistant that is in it. Write a summary of the "
    "conversation below, for that assistant's own later use: what the person wants, decisions taken, facts and "
    "figures stated, names of files, folders, people and places, what was tried and what came of it, and what is "
    "still open. Plain prose and short lists, no preamble, no commentary, under 600 words. Keep exact names, "
    "numbers and quotes that matter.";

uint64_t data_bytes(const ChatMessage& m) {
    if (!m.data) return 0;
    const std::string text = m.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return std::min<uint64_t>(text.size(), kDataCap);
}

const char* role_label(Role role) {
    switch (role) {
        case Role::system: return "Note";
        case Role::user: return "Person";
        case Role::assistant: return "Agent";
        case Role::tool: return "Tool result";
    }
    return "Note";
}

}  // namespace

std::optional<LatestSummary> find_latest_summary(const std::vector<ChatMessage>& messages) {
    for (size_t i = messages.size(); i-- > 0;) {
        if (messages[i].kind != "summary") continue;
        LatestSummary found{i, 0};
        std::string covers;
        if (messages[i].data && messages[i].data->is_object()) {
            auto it = messages[i].data->find("covers");
            if (it != messages[i].data->end() && it->is_string()) covers = it->get<std::string>();
        }
        for (size_t j = 0; j < messages.size(); ++j)
            if (messages[j].id == covers) {
                found.start = j + 1;
                break;
            }
        return found;
    }
    return std::nullopt;
}

std::vector<const ChatMessage*> without_summaries(std::span<const ChatMessage> messages) {
    std::vector<const ChatMessage*> out;
    out.reserve(messages.size());
    for (const ChatMessage& m : messages)
        if (m.kind != "summary" && m.kind != kFailureKind) out.push_back(&m);
    return out;
}

std::span<const ChatMessage> history_since_summary(const std::vector<ChatMessage>& messages,
                                                   const std::optional<LatestSummary>& summary) {
    const size_t start = summary ? std::min(summary->start, messages.size()) : 0;
    return std::span<const ChatMessage>(messages).subspan(start);
}

uint64_t estimate_tokens(std::span<const ChatMessage> messages) {
    uint64_t bytes = 0;
    for (const ChatMessage* m : without_summaries(messages)) bytes += m->content.size() + data_bytes(*m);
    return bytes / 4;
}

uint64_t context_window(const EngineState&, const std::string& provider, const std::string& model) {
    // Local models resolve their context size with the installed models; until then a local model
    // counts as unresolved.
    if (provider == "local") return 8192;
    if (provider == "openai") return 128000;
    if (provider == "ollama") return 8192;
    if (provider == "starter") return 32000;
    if (provider == "anthropic") return 200000;
    if (provider.starts_with("pc-")) return 0;
    if (model.starts_with("@")) return 0;
    return 32000;
}

bool compaction_due(std::optional<uint8_t> compact_at, uint64_t window, uint64_t base_tokens, uint64_t text_tokens,
                    uint64_t history_tokens) {
    const uint64_t percent = compact_at.value_or(80);
    if (percent == 0 || window == 0) return false;
    return (base_tokens + text_tokens + history_tokens) * 100 >= window * percent;
}

asio::awaitable<std::optional<ChatMessage>> compact_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                         std::string chat_id, bool force) {
    auto store = engine->chat_store;
    auto read = [store, chat_id] {
        auto chat = store.get_session(chat_id);
        if (!chat) throw Error(kChatNotFound);
        return std::make_pair(*chat, store.list_messages(chat_id));
    };
    auto [chat, messages] = co_await run_blocking(blocking, std::move(read));

    const auto summary = find_latest_summary(messages);
    std::optional<std::string> earlier;
    if (summary) earlier = messages[summary->index].content;
    std::vector<const ChatMessage*> candidates = without_summaries(history_since_summary(messages, summary));
    if (candidates.size() < kFewestCandidates) co_return std::nullopt;

    const uint64_t window = context_window(*engine, chat.model.provider, chat.model.model);
    const uint64_t budget = force ? 0 : window == 0 ? 4000 : window / 4;
    size_t kept = candidates.size();
    uint64_t sum = 0;
    for (size_t count = 0; count < candidates.size(); ++count) {
        const ChatMessage& m = *candidates[candidates.size() - 1 - count];
        sum += (m.content.size() + data_bytes(m)) / 4;
        if (count >= kAlwaysKept && sum > budget) {
            kept = count;
            break;
        }
    }
    const size_t folded = candidates.size() - kept;
    if (folded < kFewestFolded) co_return std::nullopt;

    std::string conversation;
    for (size_t i = 0; i < folded; ++i) {
        conversation += role_label(candidates[i]->role);
        conversation += ": ";
        conversation += utf8_prefix(candidates[i]->content, kContentChars);
        conversation += "\n\n";
    }
    const size_t cut = window == 0 ? 120000 : std::min<uint64_t>(std::max<uint64_t>(2 * window, 20000), 300000);
    conversation = std::string(utf8_suffix(conversation, cut));

    ProviderPtr provider;
    {
        auto guard = co_await engine->provider_registry.read();
        if (*guard) provider = find_provider(**guard, chat.model.provider);
    }
    if (!provider) throw provider_disabled_error(chat.model.provider);

    std::string earlier_part;
    if (earlier) earlier_part = "An earlier summary of this conversation, to be folded into the new one:\n\n" + *earlier + "\n\n";
    ChatRequest request;
    request.model = chat.model.model;
    request.system = kSummarySystem;
    request.messages.push_back(ModelMessage{Role::user, {TextPart{earlier_part + "Conversation to summarise:\n\n" + conversation}}});
    request.max_tokens = kSummaryTokens;
    ChatStreamPtr stream = co_await provider->chat(std::move(request));
    std::string text;
    while (auto event = co_await stream->next()) {
        if (const auto* piece = std::get_if<TextEvent>(&*event)) {
            if (piece->text.size() > kReplyTextLimit - text.size()) throw Error(reply_too_long_text());
            text += piece->text;
        } else if (const auto* error = std::get_if<ErrorEvent>(&*event)) throw Error(error->message);
    }
    const std::string summary_text(trim_whitespace(text));
    if (summary_text.empty()) throw Error("The model returned no summary.");

    nlohmann::json data{{"covers", candidates[folded - 1]->id},
                        {"folded", folded},
                        {"made", rfc3339(now())},
                        {"model", chat.model.provider + "/" + chat.model.model}};
    auto save = [store, chat_id, summary_text, data] {
        return store.add_message(chat_id, Role::system, summary_text, std::nullopt, "summary", data);
    };
    co_return co_await run_blocking(blocking, std::move(save));
}

}  // namespace corvane

// The client of OpenAI-compatible chat-completion services: hosted services, self-hosted servers,
// the /v1 route of an Ollama server and the local model runner.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/http_client.hpp"
#include "core/providers/caches.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/service_failure.hpp"
#include "core/providers/sse.hpp"

namespace corvane {

// One tool call being received in pieces.
struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the JSON text of the call's input as received so far
};

// The state of one streamed answer.
struct OpenAiStreamState {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    std::map<uint64_t, PartialToolCall> pending_calls;  // by index, ascending
    bool finished = false;                              // "[DONE]" has been handled
};

// Reads one item of the answer stream (one event's data, or a read error). Never fails: problems
// become error events or are ignored.
std::vector<ChatEvent> openai_stream_chunk(OpenAiStreamState& state, const FramedItem& item);

// Judges from a model's name whether it sees pictures (a provider first asks its picture refusals).
Ability sees_images_by_name(const std::string& model);

// The chat-completion body of a request (members in byte order when written). `documents` holds
// the text that stands for each attached PDF, in the order the request holds them.
nlohmann::json openai_chat_body(const ChatRequest& request, const std::vector<std::string>& documents);

// The written bodies of recent requests, kept so that the next request of a chat writes only what
// is new: each kept request's messages with the text each one is in the body, and the last list of
// tools with its text. A request takes the texts of the longest run of its first messages that is
// equal, message by message, to a kept request's first messages, and writes the rest; any change
// to what a text was made from (an edit, a deletion, a summary) is a difference there, so its text
// is written anew. Used by many tasks at once.
class OpenAiBodyPieces {
public:
    // Byte for byte openai_chat_body(request, {}) written compactly, for a request that carries no
    // documents. The request's messages are kept: they are moved out of it.
    std::string body_text(ChatRequest& request);

private:
    struct Kept {
        std::vector<ModelMessage> messages;
        std::vector<std::string> texts;  // one for each message: its elements of "messages", joined by ","
        size_t bytes = 0;
    };
    std::mutex mutex_;  // guards what follows, held only to take or give back a kept request
    std::list<Kept> kept_;  // the most recent first
    std::vector<ToolDef> tools_;
    std::string tools_text_;
};

class OpenAiProvider final : public Provider {
public:
    OpenAiProvider(std::string id, const ProviderConfig& config, std::optional<std::string> key,
                   std::shared_ptr<HttpClient> client, std::shared_ptr<ProviderCaches> caches);

    const std::string& id() const override { return id_; }
    Locality locality() const override { return locality_; }
    bool sees_images(const std::string& model) const override;
    Ability sees_images_known(const std::string& model) const override;
    bool uses_tools(const std::string&) const override { return true; }
    boost::asio::awaitable<std::vector<ProviderModel>> models() const override;
    boost::asio::awaitable<std::vector<ProviderModel>> test() const override;
    boost::asio::awaitable<ChatStreamPtr> chat(ChatRequest request) const override;

    // The service's base address, without trailing slashes.
    const std::string& base_url() const { return base_url_; }

private:
    boost::asio::awaitable<HttpResponse> fetch_models() const;
    std::vector<ProviderModel> read_model_list(const std::string& body) const;
    boost::asio::awaitable<HttpResponse> post_chat(std::string body) const;

    std::string id_;
    std::string base_url_;
    std::vector<std::string> models_;
    std::optional<std::string> key_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<ProviderCaches> caches_;  // the models that refused pictures, process-wide
    Locality locality_;
    ServiceFailures failures_;  // what the person reads when a chat request fails
    std::shared_ptr<OpenAiBodyPieces> pieces_ = std::make_shared<OpenAiBodyPieces>();
};

std::shared_ptr<OpenAiProvider> new_openai_provider(const std::string& id, const ProviderConfig& config,
                                                    std::optional<std::string> key,
                                                    std::shared_ptr<HttpClient> client,
                                                    std::shared_ptr<ProviderCaches> caches);

}  // namespace corvane

// The client of Anthropic's Messages API.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/http_client.hpp"
#include "core/providers/caches.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/service_failure.hpp"

namespace corvane {

// The state of one streamed reply.
struct AnthropicStreamState {
    std::optional<uint64_t> input_tokens;              // of the latest "message_start"
    std::map<uint64_t, PartialToolCall> pending_tools;  // by content-block index
};

// Reads one item of the reply stream (one event's data, or a read error).
std::vector<ChatEvent> anthropic_stream_event(AnthropicStreamState& state, const FramedItem& item);

// The one- and two-digit numbers in a model name, in order ("claude-sonnet-4-5" gives 4 and 5).
std::vector<unsigned> model_version_numbers(std::string_view model);

class AnthropicProvider final : public Provider {
public:
    AnthropicProvider(std::string id, const ProviderConfig& config, std::optional<std::string> key,
                      std::shared_ptr<HttpClient> client, std::shared_ptr<ProviderCaches> caches);

    const std::string& id() const override { return id_; }
    Locality locality() const override { return locality_; }
    bool sees_images(const std::string&) const override { return true; }
    Ability sees_images_known(const std::string&) const override { return Ability::yes; }
    bool uses_tools(const std::string&) const override { return true; }
    // With a key: the service's list, remembered for this provider id in the caches; when it cannot
    // be had, the last list remembered, else the configured names. Never fails.
    boost::asio::awaitable<std::vector<ProviderModel>> models() const override;
    // Asks the service (first page of at most 100 models).
    boost::asio::awaitable<std::vector<ProviderModel>> test() const override;
    boost::asio::awaitable<ChatStreamPtr> chat(ChatRequest request) const override;

    // The request body of a chat request (members in byte order when written).
    nlohmann::json request_body(const ChatRequest& request) const;

private:
    void add_headers(HttpRequest& req) const;
    std::vector<ProviderModel> configured_models() const;

    std::string id_;
    std::string base_url_;
    std::vector<std::string> models_;
    std::optional<std::string> key_;
    std::optional<std::string> workspace_id_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<ProviderCaches> caches_;
    Locality locality_;
    ServiceFailures failures_;  // what the person reads when a chat request fails
};

std::shared_ptr<AnthropicProvider> new_anthropic_provider(const std::string& id, const ProviderConfig& config,
                                                          std::optional<std::string> key,
                                                          std::shared_ptr<HttpClient> client,
                                                          std::shared_ptr<ProviderCaches> caches);

}  // namespace corvane

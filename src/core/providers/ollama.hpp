// The client of an Ollama server: plain chats on its native route (JSON lines), chats with tools,
// tool results, pictures or documents on its OpenAI-compatible /v1 route.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/http_client.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/service_failure.hpp"

namespace corvane {

// Reads one reply line (or a read error) of the native route; at most one event.
std::optional<ChatEvent> ollama_reply_line(const FramedItem& item);

// Whether a request goes to the OpenAI-compatible route: it has tools, a tool message, or a
// picture or document part.
bool ollama_uses_compat_route(const ChatRequest& request);

class OllamaProvider final : public Provider {
public:
    OllamaProvider(std::string id, const ProviderConfig& config, std::shared_ptr<HttpClient> client,
                   std::shared_ptr<ProviderCaches> caches);

    const std::string& id() const override { return id_; }
    Locality locality() const override { return locality_; }
    bool sees_images(const std::string&) const override { return true; }
    Ability sees_images_known(const std::string&) const override { return Ability::yes; }
    bool uses_tools(const std::string&) const override { return true; }
    boost::asio::awaitable<std::vector<ProviderModel>> models() const override;
    boost::asio::awaitable<ChatStreamPtr> chat(ChatRequest request) const override;

    const std::string& base_url() const { return base_url_; }
    const OpenAiProvider& compat() const { return *compat_; }

private:
    std::string id_;
    std::string base_url_;
    std::shared_ptr<OpenAiProvider> compat_;
    std::shared_ptr<HttpClient> client_;
    Locality locality_;
    ServiceFailures failures_;  // what the person reads when a chat request fails
};

// Ollama servers take no key.
std::shared_ptr<OllamaProvider> new_ollama_provider(const std::string& id, const ProviderConfig& config,
                                                    std::shared_ptr<HttpClient> client,
                                                    std::shared_ptr<ProviderCaches> caches);

}  // namespace corvane

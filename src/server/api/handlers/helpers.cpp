#include "server/api/handlers/helpers.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "core/team/agents.hpp"
#include "core/engine/engine.hpp"
#include "core/common/text.hpp"
#include "server/api/answers.hpp"

namespace corvane {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> chat_home_node(const EngineState& state, const std::string& chat_id) {
    try {
        auto value = state.chat_store.kv_get("chat.home." + chat_id);
        if (value && !value->empty()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string normalized_agent_name(std::string_view name) { return lower(trim_whitespace(name)); }

std::optional<http::Response> check_agent_name(const EngineState& state, std::string_view name,
                                               const std::optional<std::string>& own_slug) {
    const std::string wanted = normalized_agent_name(name);
    if (wanted.empty()) return http::bad_request("Give the agent a name.");
    std::vector<AgentEntry> agents;
    try {
        agents = scan_agents(state.app_paths);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const auto& agent : agents) {
        if (normalized_agent_name(agent.spec.name) != wanted) continue;
        if (own_slug && *own_slug == agent.slug) continue;
        std::string stored(trim_whitespace(agent.spec.name));
        std::string text = "You already have an agent named \u201c" + stored + "\u201d. Choose a different name, or edit " +
                           stored + " instead.";
        return http::json_response(409, nlohmann::json{{"error", text}, {"slug", agent.slug}});
    }
    return std::nullopt;
}

http::Response friendly_provider_error(const std::vector<ProviderModel>& models) {
    if (models.empty())
        return http::json_response(
            nlohmann::json{{"error", "The service answered but offered no models to this key."}, {"ok", false}});
    nlohmann::json names = nlohmann::json::array();
    for (const auto& m : models) names.push_back(m.label ? *m.label : m.model);
    return http::json_response(nlohmann::json{{"models", names}, {"ok", true}});
}

http::Response friendly_provider_error(std::string_view error_text) {
    std::string text(error_text);
    std::string lowered = lower(text);
    const bool coded = text.size() >= 3;
    auto begins = [&](std::string_view code) { return coded && text.starts_with(code); };
    const char* sentence;
    if (lowered.find("workspace") != std::string::npos && (begins("400") || begins("401") || begins("403")))
        sentence = "This key is for a whole organization. Add the workspace ID under Advanced, or make a key for one "
                   "workspace (Default is fine).";
    else if (begins("401") || begins("403"))
        sentence = "The key was refused. Check the API key.";
    else if (begins("404"))
        sentence = "Nothing answers at that address. Check the address under Advanced.";
    else if (begins("429"))
        sentence = "The service says too many requests or no credit left on this key.";
    else if (lowered.find("dns") != std::string::npos || lowered.find("connect") != std::string::npos ||
             lowered.find("timed out") != std::string::npos)
        sentence = "The service could not be reached. Check the internet connection.";
    else
        sentence = "The service refused the test.";
    return http::json_response(nlohmann::json{{"detail", text}, {"error", sentence}, {"ok", false}});
}

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return valid_utf8(bytes);
}

}  // namespace corvane

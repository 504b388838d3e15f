/*
 * Holds what the clients of the model services have in common: model-list entries, message content
 * flattened to text, and helpers that parse answers, write JSON and log refusals. The functions
 * keep no state of their own, so they can be called from many tasks at once.
 */
#include "core/providers/provider.hpp"

#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/http_client.hpp"
#include "core/providers/detail.hpp"

namespace corvane {

void to_json(nlohmann::ordered_json& j, const ProviderModel& m) {
    j = nlohmann::ordered_json::object();
    j["provider"] = m.provider;
    j["model"] = m.model;
    j["key"] = m.key;
    j["locality"] = to_text(m.locality);
    // An absent size or label leaves its member out instead of writing null. `tools` and `vision`
    // are not written at all.
    if (m.size_bytes) j["size_bytes"] = *m.size_bytes;
    if (m.label) j["label"] = *m.label;
}

ProviderModel make_provider_model(const std::string& provider, const std::string& model, Locality locality) {
    return ProviderModel{provider, model, provider + "/" + model, locality, std::nullopt, std::nullopt};
}

// The call is virtual, so the concrete provider's listing serves as the check, and an Error it
// throws reaches the caller unchanged.
boost::asio::awaitable<std::vector<ProviderModel>> Provider::test() const {
    co_return co_await models();
}

// ---- message content ----------------------------------------------------------------------------

std::string join_text_parts(const ModelMessage& message) {
    std::string out;
    for (const auto& part : message.parts)
        if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
    return out;
}

// The type is looked at first: an "image_url" element gives the placeholder even if it also has a
// "text" member.
std::string picture_placeholder_text(const nlohmann::json& element) {
    if (!element.is_object()) return {};
    auto type = element.find("type");
    if (type != element.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url")
        return std::string(kPicturePlaceholder);
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) return text->get<std::string>();
    return {};
}


namespace providers_detail {

constexpr size_t kLoggedAnswerChars = 300;

nlohmann::json parse_answer(const std::string& body) {
    try {
        return parse_json_strict(body);
    } catch (const Error& e) {
        throw Error(json_decode_error_text(e.what()));
    }
}

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string dump_compact(const nlohmann::json& j) {
    // With the `replace` handler, invalid UTF-8 is written as U+FFFD; the default handler would
    // throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log_service_failure(std::string_view provider, int status, std::string_view answer,
                         const std::optional<std::string>& key) {
    std::string shown(utf8_prefix(answer, kLoggedAnswerChars));
    // The key is looked for in the whole answer, so that a key cut by the prefix is not shown in part.
    if (key && !key->empty() && answer.find(*key) != std::string_view::npos) {
        std::string whole(answer);
        // The search goes on behind the three stars just written. Starting again at `at` would
        // never end for a key such as "*".
        for (size_t at = whole.find(*key); at != std::string::npos; at = whole.find(*key, at + 3))
            whole.replace(at, key->size(), "***");
        shown = utf8_prefix(whole, kLoggedAnswerChars);
    }
    // Line breaks become spaces so that one answer stays on one log line.
    for (char& c : shown)
        if (c == '\n' || c == '\r') c = ' ';
    spdlog::warn("model service {} answered {}: {}", provider, status, shown);
}

nlohmann::json temperature_value(float t) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(t)) return nullptr;
    // Widening keeps the float's exact value: 0.7f is written as 0.699999988079071.
    return static_cast<double>(t);
}

}  // namespace providers_detail
}  // namespace corvane

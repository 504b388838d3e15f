/*
 * Cuts model reference text at slashes into a provider id and a model name. The two split
 * functions take the text as it stands, while the remote parser trims it first and builds on both.
 * A reference pinned elsewhere gets a provider id made from its node id, so the result has the
 * same shape as an ordinary one.
 */
#include "core/providers/model_ref.hpp"

#include "core/common/text.hpp"

namespace corvane {

std::optional<ModelRef> split_model_ref(std::string_view ref) {
    auto slash = ref.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return ModelRef{std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

std::optional<PinnedModelRef> split_pinned_model_ref(std::string_view ref) {
    if (!ref.starts_with('@')) return std::nullopt;
    auto slash = ref.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    return PinnedModelRef{std::string(ref.substr(1, slash - 1)), std::string(ref.substr(slash + 1))};
}

std::optional<ModelRef> parse_remote_model_ref(std::string_view ref, std::string_view node_id) {
    std::string_view text = trim_whitespace(ref);
    if (text.empty()) return std::nullopt;
    if (text.front() != '@') return split_model_ref(text);
    auto pinned = split_pinned_model_ref(text);
    if (!pinned) return std::nullopt;
    // "@n1/openai/gpt-5" gives provider "openai" and model "gpt-5" when node_id is "n1"; on
    // another computer it gives provider "pc-n1" and model "openai/gpt-5".
    if (pinned->node_id == node_id) return split_model_ref(pinned->rest);
    return ModelRef{computer_provider_id(pinned->node_id), std::move(pinned->rest)};
}

std::string computer_provider_id(std::string_view node_id) {
    std::string out = "pc-";
    int taken = 0;
    for (char c : node_id) {
        if (taken == 10) break;
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
            out += ascii_lower(c);
            ++taken;
        }
    }
    return out;
}

}  // namespace corvane

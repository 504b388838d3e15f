#include "core/providers/model_ref.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane {

std::optional<ModelRef> split_model_ref(std::string_view ref) {
    auto slash = ref.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return ModelRef{std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

std::optional<ModelRef> parse_remote_model_ref(std::string_view ref, std::string_view node_id) {
    std::string_view text = trim_whitespace(ref);
    if (text.empty()) return std::nullopt;
    if (text.front() != '@') return split_model_ref(text);
    auto slash = text.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view node = text.substr(1, slash - 1);
    std::string_view rest = text.substr(slash + 1);
    if (node == node_id) return split_model_ref(rest);
    return ModelRef{computer_provider_id(node), std::string(rest)};
}

std::string computer_provider_id(std::string_view node_id) {
    std::string out = "pc-";
    int taken = 0;
    for (char c : node_id) {
        if (taken == 10) break;
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
            out += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
            ++taken;
        }
    }
    return out;
}

std::string join_text_parts(const ModelMessage& message) {
    std::string out;
    for (const auto& part : message.parts)
        if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
    return out;
}

std::string picture_placeholder_text(const nlohmann::json& element) {
    if (!element.is_object()) return {};
    auto type = element.find("type");
    if (type != element.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url")
        return std::string(kPicturePlaceholder);
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) return text->get<std::string>();
    return {};
}

}  // namespace corvane

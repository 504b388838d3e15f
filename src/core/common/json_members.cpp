#include "core/common/json_members.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

const nlohmann::json* json_member(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

const std::string* json_text(const nlohmann::json& j, std::string_view key) {
    const auto* m = json_member(j, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> json_str_field(const nlohmann::json& j, std::string_view key) {
    if (const std::string* text = json_text(j, key)) return *text;
    return std::nullopt;
}

}  // namespace corvane

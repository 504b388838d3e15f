#include "core/turn/node_map.hpp"

#include <nlohmann/json.hpp>

#include "core/common/json_members.hpp"

namespace corvane {

namespace {

std::string text_or_empty(const nlohmann::json& item, const char* name) {
    const std::string* text = json_text(item, name);
    return text ? *text : std::string();
}

}  // namespace

void add_nodes_to_map(NodeMap& map, const std::vector<nlohmann::json>& items) {
    for (const auto& item : items) {
        const nlohmann::json* online = json_member(item, "online");
        map[text_or_empty(item, "node_id")] =
            NodePresence{text_or_empty(item, "name"), online && online->is_boolean() && online->get<bool>()};
    }
}

}  // namespace corvane

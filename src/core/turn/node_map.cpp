#include "core/turn/node_map.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

namespace {

std::string text_member(const nlohmann::json& item, const char* name) {
    if (!item.is_object()) return {};
    auto it = item.find(name);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void add_nodes_to_map(NodeMap& map, const std::vector<nlohmann::json>& items) {
    for (const auto& item : items) {
        bool online = false;
        if (item.is_object())
            if (auto it = item.find("online"); it != item.end() && it->is_boolean()) online = it->get<bool>();
        map[text_member(item, "node_id")] = NodePresence{text_member(item, "name"), online};
    }
}

}  // namespace corvane

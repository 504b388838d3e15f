/*
 * Merges listed computers into the caller's map by node id; entries that the items do not name
 * stay as they were, so lists can be added in turn.
 */
#include "core/record/members.hpp"
#include "core/turn/node_map.hpp"

#include <nlohmann/json.hpp>


namespace corvane {

namespace {


}  // namespace

void add_nodes_to_map(NodeMap& map, const std::vector<nlohmann::json>& items) {
    for (const auto& item : items) {
        const nlohmann::json* online = json_member(item, "online");
        map[member_text(item, "node_id")] =
            NodePresence{member_text(item, "name"), online && online->is_boolean() && online->get<bool>()};
    }
}

}  // namespace corvane

// The account's computers as the account service lists them, read into a map from node id to the
// computer's name and presence. Reading never fails: members that are missing or of the wrong type
// count as empty texts and as not online.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct NodePresence {
    std::string name;
    bool online = false;
    bool operator==(const NodePresence&) const = default;
};

using NodeMap = std::map<std::string, NodePresence>;

// One entry per item, in order: "node_id" and "name" when they are texts (else ""), "online" when it
// is a boolean (else false). A later item with the same node id replaces the earlier entry.
void add_nodes_to_map(NodeMap& map, const std::vector<nlohmann::json>& items);

}  // namespace corvane

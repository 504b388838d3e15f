/*
 * Feeds a prefilled map five JSON items and checks what remains, since entries are keyed by node
 * id and a later item overwrites an earlier one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/turn/node_map.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(NodeMap, LaterItemsReplaceAndOddMembersCountAsEmpty) {
    NodeMap map{{"old", {"Old", true}}};
    add_nodes_to_map(map, {json{{"node_id", "a"}, {"name", "Desk"}, {"online", true}},
                           json{{"node_id", "a"}, {"name", "Desk 2"}, {"online", false}},
                           json{{"name", "No id"}, {"online", "yes"}},
                           json{{"node_id", 7}, {"name", 8}},
                           json::array({1})});
    // Item three gives "" -> {"No id", false}, as "yes" is no boolean; item four's numeric id and
    // name then replace it with {"", false}.
    const NodeMap want{{"old", {"Old", true}}, {"a", {"Desk 2", false}}, {"", {"", false}}};
    EXPECT_EQ(map, want);
}

}  // namespace
}  // namespace corvane

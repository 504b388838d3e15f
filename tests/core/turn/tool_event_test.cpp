#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/turn/tool_event.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(ToolEvent, ReadsItsFiveMembersAndIgnoresOthers) {
    const json stored = {{"id", "c1"}, {"name", "builtin__files__read"}, {"input", {{"path", "/x"}}},
                         {"output", "text"}, {"is_error", false}, {"extra", 1}};
    ToolEvent event = read_tool_event(stored);
    EXPECT_EQ(event, (ToolEvent{"c1", "builtin__files__read", R"({"path":"/x"})", "text", false}));
    EXPECT_EQ(tool_event_to_json(event).dump(),
              R"({"id":"c1","name":"builtin__files__read","input":{"path":"/x"},"output":"text","is_error":false})");

    json wrong = stored;
    wrong.erase("input");
    EXPECT_THROW(read_tool_event(wrong), Error);
    wrong = stored;
    wrong["is_error"] = "no";
    EXPECT_THROW(read_tool_event(wrong), Error);
    wrong = stored;
    wrong["output"] = nullptr;
    EXPECT_THROW(read_tool_event(wrong), Error);
    EXPECT_THROW(read_tool_event(json::array()), Error);
}

}  // namespace
}  // namespace corvane

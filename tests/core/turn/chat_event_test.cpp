/*
 * Fixes the exact JSON text of chat events and the helpers that build approvals. Events are
 * compared as whole strings, so key order, escaping and nulls are part of what is checked.
 * files_elsewhere_input() supplies the input of an approval event, and new_approval() gives such
 * an event its id.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "core/turn/chat_event.hpp"

namespace corvane {
namespace {

TEST(ChatEventJson, EveryKindHasItsShape) {
    // Keys are given out of order on purpose: b, a and z, y come out as a, b and y, z in the tool
    // call's input. The event's own keys are not sorted; "type" leads, then "id", "name" and
    // "input".
    const nlohmann::json args = nlohmann::json::parse(R"({"b":1,"a":{"z":null,"y":[2,1]}})");
    struct {
        api::ChatEvent event;
        const char* text;
    } cases[] = {
        {TextEvent{"say \"hi\"\\\n\x01 é"}, R"({"type":"text","text":"say \"hi\"\\\n\u0001 é"})"},
        {ToolCallEvent{"c1", "builtin__files__read", args},
         R"({"type":"tool_call","id":"c1","name":"builtin__files__read","input":{"a":{"y":[2,1],"z":null},"b":1}})"},
        {ToolCallEvent{"c2", "mcp__s__t", nlohmann::json::object()}, R"({"type":"tool_call","id":"c2","name":"mcp__s__t","input":{}})"},
        {ToolResultEvent{"c1", "builtin__files__read", "done", true},
         R"({"type":"tool_result","id":"c1","name":"builtin__files__read","output":"done","is_error":true})"},
        {DoneEvent{}, R"({"type":"done","input_tokens":null,"output_tokens":null})"},
        {DoneEvent{12, 3}, R"({"type":"done","input_tokens":12,"output_tokens":3})"},
        {ErrorEvent{"stopped after 30 tool rounds"}, R"({"type":"error","message":"stopped after 30 tool rounds"})"},
        {ApprovalEvent{"ap", "c1", "files_elsewhere", files_elsewhere_input("Desk", {{"from", "/a"}}, "builtin__files__move")},
         R"({"type":"approval","id":"ap","tool_id":"c1","name":"files_elsewhere","input":{"computer":"Desk","path":"/a","tool":"builtin__files__move"}})"},
    };
    // A DoneEvent without counts still writes both token keys, as null, so a reader finds the same
    // keys in either case.
    for (const auto& c : cases) EXPECT_EQ(chat_event_json(c.event), c.text);
    // "path" wins when both are present; "from" is used when it stands alone, as in the move
    // approval above. With neither, the path is null.
    EXPECT_EQ(files_elsewhere_input("D", {{"path", "/p"}, {"from", "/f"}}, "t").dump(), R"({"computer":"D","path":"/p","tool":"t"})");
    EXPECT_EQ(files_elsewhere_input("D", nlohmann::json::object(), "t").dump(), R"({"computer":"D","path":null,"tool":"t"})");
    // Text that reads back to the same text.
    const std::string odd = "tab\t quote\" nul";
    EXPECT_EQ(nlohmann::json::parse(chat_event_json(TextEvent{odd}))["text"], odd);
}

TEST(ChatEventJson, ApprovalsGetFreshIds) {
    // Both approvals have the same arguments, so a differing id can't come from their content.
    const ApprovalEvent a = new_approval("c1", "builtin__desktop__click", {{"x", 1}});
    const ApprovalEvent b = new_approval("c1", "builtin__desktop__click", {{"x", 1}});
    EXPECT_NE(a.id, b.id);
    // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    for (const auto& id : {a.id, b.id})
        EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
}

}  // namespace
}  // namespace corvane

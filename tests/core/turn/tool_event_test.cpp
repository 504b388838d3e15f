#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/store/store.hpp"
#include "core/turn/tool_event.hpp"
#include "support/temp_dir.hpp"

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

// The chat's tool message keeps the event as written: members in declared order (never sorted by
// name), the input's own members as the model gave them, and it reads back to the same text.
TEST(ToolEvent, StoredAsWrittenAndReadBackByteForByte) {
    const std::string text = R"({"id":"c1","name":"web__fetch","input":{"url":"u","b":[2,1]},"output":"ok","is_error":true})";
    const ToolEvent event = read_tool_event(json::parse(text));
    EXPECT_EQ(event.input, R"({"b":[2,1],"url":"u"})");  // a parsed `json` sorts the input's members

    ToolEvent as_given = event;
    as_given.input = R"({"url":"u","b":[2,1]})";
    EXPECT_EQ(tool_event_to_json(as_given).dump(), text);

    TempDir dir;
    ChatStore store = open_chat_store(dir.path() / kChatDbName, "node-a");
    const Session chat = store.create_session("ada", std::nullopt, "t", {"openai", "gpt-x"});
    store.add_message(chat.id, Role::tool, "ok", std::nullopt, "tool", tool_event_to_json(as_given));
    const std::vector<MessageRow> rows = store.export_session_messages(chat.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data, text);
    EXPECT_EQ(read_tool_event(json::parse(*rows[0].data)), event);
    EXPECT_EQ(read_tool_event(*store.list_messages(chat.id).at(0).data), event);
}

}  // namespace
}  // namespace corvane

// The texts of an ask from the VR office and of its answer: its message, the office blocks of the
// reply and the spoken line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/office/office_turn.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The text is trimmed and a line about the place follows even when it is empty. Names get a
// capital first letter by Unicode rules, so "ßen" becomes "SSen". In the list of people near, the
// number 5 is dropped but an empty name stays, which gives "Émile, , Bo". An empty place or a
// sender that is no text falls back to the default wording.
TEST(OfficeTurnTexts, TheAsksMessage) {
    struct Case {
        json ask;
        const char* message;
    } cases[] = {
        {{{"text", "  Show me the plan "}, {"from", "ana"}, {"where", "the meeting room"}, {"present", {"leo"}}},
         "Show me the plan\n(Ana is in the meeting room; near: Leo.)"},
        {{{"text", "Hi"}}, "Hi\n(The owner is in the office; nobody else is near.)"},
        {{{"from", "ßen"}, {"present", {"émile", 5, "", "bo"}}, {"where", ""}},
         "\n(SSen is in the office; near: Émile, , Bo.)"},
        {{{"text", 7}, {"from", nullptr}, {"present", "leo"}}, "\n(The owner is in the office; nobody else is near.)"},
        {json::array({1}), "\n(The owner is in the office; nobody else is near.)"},
    };
    for (const Case& c : cases) EXPECT_EQ(office_ask_text(c.ask), c.message) << c.ask.dump();
}

// Each line of a block is parsed by itself, and only lines that are JSON objects are kept: prose,
// "[1]", "42" and "{bad" vanish without spoiling their neighbours. The closing fence may end a
// line of JSON, and a block left open runs to the end of the reply. The fence word must be lower
// case, otherwise the text is left as it was.
TEST(OfficeTurnTexts, OfficeBlocks) {
    struct Case {
        const char* reply;
        const char* text;
        std::vector<json> objects;
    } cases[] = {
        {"Sure.\n```office\n{\"do\":\"stop\"}\n```", "Sure.\n", {{{"do", "stop"}}}},
        {"a ```office\r\n {\"do\":\"hand\"} \r\nprose\n[1]\n42\n{bad\n\n{\"x\":1}```b", "a b",
         {{{"do", "hand"}}, {{"x", 1}}}},
        {"before```office\n{\"do\":\"play\"}", "before", {{{"do", "play"}}}},
        {"```Office\n{\"do\":\"stop\"}\n```", "```Office\n{\"do\":\"stop\"}\n```", {}},
        {"one```office```two```office\n{}\n```", "onetwo", {json::object()}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        const OfficeBlocks blocks = split_office_blocks(c.reply);
        EXPECT_EQ(blocks.text, c.text) << c.reply;
        EXPECT_EQ(blocks.objects, c.objects) << c.reply;
    }
}

// A list number goes only when it has at most three digits and a space after its dot: "999. many"
// loses it, while "1000. too many", "2026. A good year" and "3.5 percent" keep theirs. Fenced code
// is left out, to the end of the text if the fence stays open.
TEST(OfficeTurnTexts, SpokenLine) {
    struct Case {
        const char* text;
        const char* spoken;
    } cases[] = {
        {"## Plan\n1. **Open** the `report`\n- then _review_ it\n```\ncode here\n```\n", "Plan Open the report then _review_ it"},
        {"2026. A good year", "2026. A good year"},
        {"12. twelve\n999. many\n1000. too many", "twelve many 1000. too many"},
        {">>*+- quoted\r\n\r\n   spaced    out   ", "quoted spaced out"},
        {"__under__ *star* ***", "under star"},
        {"```\nonly code", ""},
        {"  \n #  \n", ""},
        {"3.5 percent. Fine", "3.5 percent. Fine"},
        // "__" goes before backquotes and single stars, so a pair they leave behind stays.
        {"O_*_ and a_`_b", "O__ and a__b"},
    };
    for (const Case& c : cases) EXPECT_EQ(office_speech_text(c.text), c.spoken) << c.text;
}

}  // namespace
}  // namespace corvane

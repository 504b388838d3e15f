// The texts of one ask from the VR office and of its answer: the turn's message, the office actions
// the agent wrote into "```office" blocks of its reply, and the line to speak. The turn itself, which
// puts the actions the office tools queued during it first, is core/turn/office_chat_turn.hpp.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// The turn's message: the trimmed `text`, a line break, and "(<From> is in <where>; near: <A>, <B>.)"
// with "The owner", "the office" and "nobody else is near" for what the ask does not say; names
// with their first character upper-cased.
std::string office_ask_text(const nlohmann::json& ask);

struct OfficeBlocks {
    std::string text;                  // everything outside the blocks, exactly as written
    std::vector<nlohmann::json> objects;  // the JSON object lines inside them, in order
};
// Takes the "```office" blocks out of a reply; lines in them that are not JSON objects are dropped.
OfficeBlocks split_office_blocks(std::string_view reply);

// The text as one spoken line: code blocks, empty lines, list and heading marks, "1. " numbers,
// "**", "__", backquotes and single "*" removed, white space runs made one space.
std::string office_speech_text(std::string_view text);

struct OfficeTurn {
    std::string text;                      // never empty
    std::vector<nlohmann::json> actions;
};

}  // namespace corvane

// The answer to one ask from the VR office: a turn in the agent's own "VR Office" chat (marked
// "office_chat:<slug>" → chat id and "office_sid:<chat id>" → slug), turned into one line to speak
// and the office actions, those the office tools queued during the turn first, then the objects the
// agent wrote into "```office" blocks of its reply.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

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

// Answers the ask with a turn of the agent (slug) in its VR Office chat, opened on the first ask
// (and again when the chat was deleted). Throws the store's, the chat's or the turn's start error;
// a turn with nothing to say and an error event throws that event's message.
boost::asio::awaitable<OfficeTurn> office_chat_turn(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, std::string agent,
                                                    nlohmann::json ask);

}  // namespace corvane

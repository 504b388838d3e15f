// The chat of a call or of a day's text thread: a new chat of the answering agent whose brief (what
// is happening, on which channel, the rules for speaking on the line and the line's standing
// instructions) is kept under "phone.brief.<chat id>" until the chat's first turn takes it. A chat
// made or fed by an event whose carrier signature was not checked is marked under
// "phone.unverified.<chat id>": the number in its title is then only what that event claimed.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/phone/phone_turns.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
class ChatStore;

// The brief: the situation, two line feeds, the channel's rules and the instructions (nothing when
// none are set).
std::string phone_brief_text(std::string_view situation, std::string_view channel,
                             const std::optional<std::string>& instructions);

// Opens a new chat of the agent with the title (turns.open_chat: the model chosen as for any new
// chat) and stores its brief; gives the chat's id. Throws the error of opening the chat, or of
// storing the brief (the chat then stays, without a brief).
boost::asio::awaitable<std::string> open_phone_chat(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, const PhoneTurns& turns,
                                                    std::string agent, std::string title, std::string channel,
                                                    std::string situation);

// The text with the chat's stored phone brief in front ("<brief>\n\n<text>") the first time; the
// brief is then blanked. Without a brief, or when the store fails, the text unchanged.
std::string take_phone_brief(const ChatStore& store, const std::string& chat_id, const std::string& text);

// Whether the chat is a phone chat (it has a "phone.brief.<chat id>" entry, even an emptied one); a
// store failure counts as yes, so that such a chat's tools still wait for the owner. Blocking.
bool is_phone_chat(const ChatStore& store, const std::string& chat_id);

// Marks the chat's number as unproven: an event nobody proved came from the carrier made or fed it.
// Blocking; throws the store's error.
void mark_phone_number_unproven(const ChatStore& store, const std::string& chat_id);

// Whether the chat is so marked; a store failure counts as yes. Blocking.
bool phone_number_unproven(const ChatStore& store, const std::string& chat_id);

// The tool calls of a phone chat that run without asking the owner: hanging up, and a text to the
// number the chat is with (the number after "[call] ", "[call to] " or "[sms] " in its title) when
// that number is proven. Every other call in a phone chat waits for the owner: the caller is nobody
// the node checked.
bool phone_call_needs_no_owner(std::string_view title, std::string_view tool, const nlohmann::json& input,
                               bool number_proven);

// Whether the title is that of a call's chat ("[call] ..." or "[call to] ..."): someone is waiting on
// the line, so the owner is given less time to answer.
bool is_call_chat_title(std::string_view title);

}  // namespace corvane

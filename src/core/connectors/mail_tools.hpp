// The built-in e-mail tools: builtin__email__list, builtin__email__read and builtin__email__send,
// through the enabled accounts of the tool context, the mailbox and the sending of mail. The server
// work runs on the blocking pool, one connection per call.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct BuiltinContext;
class BlockingPool;
struct MailHeader;

bool is_mail_tool(std::string_view tool);

// One message of a mailbox listing as the list tool shows it:
// "uid <uid> | <date> | <from> | <subject>", then " [unread]" when it has not been seen.
std::string mail_list_line(const MailHeader& message);

// The message the read tool's arguments name: "uid" as a whole number from 1 to 4294967295, given as
// a number (42 or 42.0) or as a text of decimal digits, spaces around it allowed (the list shows it
// as "uid 42"). No message has uid 0, so a missing or unreadable uid is refused (Error) rather than
// read as 0.
uint32_t mail_message_uid(const nlohmann::json& args);

// The tool's result text; throws Error with the failing step's text.
boost::asio::awaitable<std::string> run_mail_tool(std::string tool, nlohmann::json args, const BuiltinContext& context,
                                                  BlockingPool& blocking);

}  // namespace corvane

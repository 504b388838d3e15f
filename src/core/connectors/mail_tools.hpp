// The built-in e-mail tools: builtin__email__list, builtin__email__read and builtin__email__send,
// through the enabled accounts of the tool context, the mailbox and the sending of mail. The server
// work runs on the blocking pool, one connection per call.
#pragma once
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

// The tool's result text; throws Error with the failing step's text.
boost::asio::awaitable<std::string> run_mail_tool(std::string tool, nlohmann::json args, const BuiltinContext& context,
                                                  BlockingPool& blocking);

}  // namespace corvane

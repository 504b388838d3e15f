#include "core/connectors/mail_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mail_send.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/tools/builtin_defs.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

std::string folder_of(const nlohmann::json& args) {
    std::string folder = arg_text(args, "folder");
    return folder.empty() ? "INBOX" : folder;
}

// The node's sign-ins, or (for a context made without them) ones of this call alone.
std::shared_ptr<GoogleSignIns> sign_ins(const BuiltinContext& context) {
    return context.google ? context.google : std::make_shared<GoogleSignIns>();
}

}  // namespace

bool is_mail_tool(std::string_view tool) { return tool == "list" || tool == "read" || tool == "send"; }

std::string mail_list_line(const MailHeader& message) {
    return fmt::format("uid {} | {} | {} | {}{}", message.uid, message.date, message.from, message.subject,
                       message.seen ? "" : " [unread]");
}

asio::awaitable<std::string> run_mail_tool(std::string tool, nlohmann::json args, const BuiltinContext& context,
                                           BlockingPool& blocking) {
    EmailAccount account = email_account_by_id(context, arg_text(args, "account"));
    auto job = [tool, args = std::move(args), account = std::move(account), secrets = context.secrets,
                google = sign_ins(context)]() -> std::string {
        if (tool == "list") {
            const auto rows = list_mail(secrets, account, folder_of(args), arg_count(args, "limit", 20),
                                        arg_flag(args, "unseen_only", false), *google);
            std::string out;
            for (const MailHeader& row : rows) {
                if (!out.empty()) out += '\n';
                out += mail_list_line(row);
            }
            return out;
        }
        if (tool == "read") {
            const auto uid = static_cast<uint32_t>(arg_count(args, "uid", 0));
            const MailMessage m = fetch_mail(secrets, account, folder_of(args), uid, arg_flag(args, "mark_seen", true), *google);
            std::string attachments;
            for (const std::string& name : m.attachments) {
                if (!attachments.empty()) attachments += ", ";
                attachments += name;
            }
            return fmt::format("From: {}\nTo: {}\nDate: {}\nSubject: {}\nAttachments: {}\n\n{}", m.from, m.to, m.date,
                               m.subject, attachments.empty() ? "none" : attachments, m.body);
        }
        OutgoingMail mail{arg_text(args, "to"), arg_text(args, "cc"), arg_text(args, "subject"), arg_text(args, "body")};
        return send_mail(secrets, account, mail, *google, now());
    };
    co_return co_await run_blocking(blocking, std::move(job));
}

}  // namespace corvane

#include "core/connectors/mail_tools.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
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

uint32_t mail_message_uid(const nlohmann::json& args) {
    std::optional<uint64_t> uid;
    if (args.is_object())
        if (auto member = args.find("uid"); member != args.end()) {
            if (member->is_number_unsigned()) {
                uid = member->get<uint64_t>();
            } else if (member->is_number_integer()) {
                if (member->get<int64_t>() > 0) uid = static_cast<uint64_t>(member->get<int64_t>());
            } else if (member->is_number_float()) {
                const double value = member->get<double>();
                if (value >= 1 && value <= 4294967295.0 && value == static_cast<double>(static_cast<uint64_t>(value)))
                    uid = static_cast<uint64_t>(value);
            } else if (member->is_string()) {
                const std::string_view text = trim_whitespace(member->get_ref<const std::string&>());
                uint64_t value = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) uid = value;
            }
        }
    if (!uid || *uid == 0 || *uid > std::numeric_limits<uint32_t>::max())
        throw Error("uid must be the number of a message as the list shows it (\"uid 42\" is 42)");
    return static_cast<uint32_t>(*uid);
}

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
            const uint32_t uid = mail_message_uid(args);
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

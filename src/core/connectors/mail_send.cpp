#include "core/connectors/mail_send.hpp"

#include <curl/curl.h>

#include <cstring>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/connectors/mail_transfer.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/connectors/mime.hpp"

namespace corvane {

namespace {

constexpr uint16_t kSmtpsPort = 465;

std::vector<MailAddress> recipients(std::string_view list) {
    std::vector<MailAddress> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string_view piece = trim_whitespace(list.substr(start, comma == list.npos ? list.npos : comma - start));
        if (!piece.empty()) out.push_back(parse_mailbox(piece));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// The lines of the last whole reply of an SMTP answer ("250-..." lines up to "250 ..."), each
// without its line end, joined with blanks.
std::string last_reply(std::string_view answer) {
    std::vector<std::string_view> lines;
    for_each_line(answer, [&](std::string_view line) {
        lines.push_back(line);
        return true;
    });
    size_t end = lines.size();
    while (end > 0 && !(lines[end - 1].size() >= 4 && lines[end - 1][3] == ' ')) --end;
    if (end == 0) return {};
    size_t begin = end - 1;
    while (begin > 0 && lines[begin - 1].size() >= 4 && lines[begin - 1][3] == '-') --begin;
    std::string out;
    for (size_t i = begin; i < end; ++i) {
        if (!out.empty()) out += ' ';
        out += lines[i];
    }
    return out;
}

struct Upload {
    std::string_view bytes;
    size_t sent = 0;
    static size_t read(char* into, size_t size, size_t n, void* user) {
        auto* self = static_cast<Upload*>(user);
        const size_t take = std::min(size * n, self->bytes.size() - self->sent);
        std::memcpy(into, self->bytes.data() + self->sent, take);
        self->sent += take;
        return take;
    }
};

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string send_mail(const Secrets& secrets, const EmailAccount& account, const OutgoingMail& mail,
                      GoogleSignIns& google, SysTime date) {
    const std::string credential = email_credentials(secrets, account, google);
    // The address must be a mailbox; the display name goes beside it as it is (the message's writer
    // quotes or encodes it), so that a name with a comma or a colon does not spoil the address.
    MailAddress from = parse_mailbox(account.address);
    from.name = account.display_name;
    const std::vector<MailAddress> to = recipients(mail.to);
    const std::vector<MailAddress> cc = recipients(mail.cc);
    if (to.empty() && cc.empty()) throw Error("the message has no recipient");
    const std::string message = build_plain_message(from, to, cc, mail.subject, mail.body, date);
    refuse_line_breaks(account.user, "the user name");
    refuse_line_breaks(credential, "the password");

    MailTransfer smtp(MailTransfer::Protocol::smtp, account.smtp_host, account.smtp_port, kSmtpsPort, "");
    if (account.auth == "google") smtp.bearer(account.user, credential);
    else smtp.password(account.user, credential, "AUTH=PLAIN;AUTH=LOGIN");
    CURL* e = static_cast<CURL*>(smtp.handle());
    const std::string mail_from = "<" + from.address + ">";
    curl_easy_setopt(e, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_slist* list = nullptr;
    for (const auto* group : {&to, &cc})
        for (const MailAddress& a : *group) list = curl_slist_append(list, ("<" + a.address + ">").c_str());
    std::unique_ptr<curl_slist, SlistFree> rcpt(list);
    curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
    Upload upload{message};
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Upload::read);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const int code = smtp.perform();
    if (code == CURLE_OPERATION_TIMEDOUT) throw Error(kMailTimeoutText);
    if (code == CURLE_USE_SSL_FAILED) throw Error("StartTls is not available on the server");
    if (code != CURLE_OK) {
        const std::string what = smtp.error_text(code);
        const std::optional<std::string>& refusal = smtp.refusal();
        if (code == CURLE_LOGIN_DENIED) throw Error(fmt::format("SMTP login failed: {}", refusal.value_or(what)));
        throw Error(refusal ? fmt::format("{} ({})", what, *refusal) : what);
    }
    return "sent: " + last_reply(smtp.answer());
}

}  // namespace corvane

#include "core/connectors/mailbox.hpp"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/imap_answer.hpp"
#include "core/connectors/mail_transfer.hpp"
#include "core/connectors/mime.hpp"

namespace corvane {

namespace {

constexpr uint16_t kImapsPort = 993;

bool signs_in_with_google(const EmailAccount& account) { return account.auth == "google"; }

// The failure of one step as the client words it: the server's refusal when it gave one.
Error imap_failure(const MailTransfer& imap, int code) {
    if (code == CURLE_OPERATION_TIMEDOUT) return Error(kMailTimeoutText);
    if (code == CURLE_USE_SSL_FAILED) return Error("StartTls is not available on the server");
    return Error(imap.refusal().value_or(imap.error_text(code)));
}

// libcurl reports a refused SELECT as a refused login too: the command the server refused tells.
bool sign_in_refused(const MailTransfer& imap, int code) {
    if (code != CURLE_LOGIN_DENIED) return false;
    if (!imap.refusal()) return true;
    const std::string& command = imap.refused_command();
    return command == "login" || command == "authenticate" || command.empty();
}

// Connects, signs in and selects the folder with the first command; gives that command's answer.
std::string open_and_run(MailTransfer& imap, const Secrets& secrets, const EmailAccount& account,
                         GoogleSignIns& google, const std::string& command) {
    const std::string credential = email_credentials(secrets, account, google);
    refuse_line_breaks(account.user, "the user name");
    refuse_line_breaks(credential, "the password");
    if (signs_in_with_google(account)) imap.bearer(account.user, credential);
    else imap.password(account.user, credential);
    curl_easy_setopt(static_cast<CURL*>(imap.handle()), CURLOPT_CUSTOMREQUEST, command.c_str());
    const int code = imap.perform();
    if (sign_in_refused(imap, code)) {
        const std::string why = imap.refusal().value_or(imap.error_text(code));
        throw Error(fmt::format("{}: {}", signs_in_with_google(account) ? "IMAP Google sign-in failed" : "IMAP login failed",
                                why));
    }
    if (code != CURLE_OK) throw imap_failure(imap, code);
    return imap.answer();
}

std::string run(MailTransfer& imap, const std::string& command) {
    curl_easy_setopt(static_cast<CURL*>(imap.handle()), CURLOPT_CUSTOMREQUEST, command.c_str());
    const int code = imap.perform();
    if (code != CURLE_OK) throw imap_failure(imap, code);
    return imap.answer();
}

MailTransfer open_mailbox(const EmailAccount& account, const std::string& mailbox) {
    refuse_line_breaks(mailbox, "the mailbox name");
    return MailTransfer(MailTransfer::Protocol::imap, account.imap_host, account.imap_port, kImapsPort, mailbox);
}

}  // namespace

std::string email_credentials(const Secrets& secrets, const EmailAccount& account, GoogleSignIns& google) {
    const std::string resolved = resolve_secret_ref(secrets, account.password);
    const bool with_google = signs_in_with_google(account);
    if (resolved.empty())
        throw Error(fmt::format("no {} stored for mailbox {}", with_google ? "Google sign-in" : "password", account.address));
    if (with_google) return google.token_request(secrets, resolved);
    return resolved;
}

std::vector<MailHeader> list_mail(const Secrets& secrets, const EmailAccount& account, const std::string& mailbox,
                                  size_t limit, bool unseen_only, GoogleSignIns& google) {
    MailTransfer imap = open_mailbox(account, mailbox);
    const std::string searched = open_and_run(imap, secrets, account, google, unseen_only ? "UID SEARCH UNSEEN" : "UID SEARCH ALL");
    std::vector<uint32_t> uids = imap_search_uids(searched);
    std::sort(uids.begin(), uids.end(), std::greater<>());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > limit) uids.resize(limit);
    std::vector<MailHeader> rows;
    if (uids.empty()) return rows;
    std::string set;
    for (uint32_t uid : uids) {
        if (!set.empty()) set += ',';
        set += std::to_string(uid);
    }
    const std::string answer = run(imap, "UID FETCH " + set + " (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])");
    for (const ImapFetch& fetch : imap_fetches(answer)) {
        MailHeader row;
        row.uid = fetch.uid.value_or(0);
        row.seen = fetch.seen();
        for (const auto& [name, bytes] : fetch.sections) {
            if (!name.starts_with("BODY[HEADER")) continue;
            MailHeaderTexts texts = mail_header_texts(bytes);
            row.from = std::move(texts.from);
            row.subject = std::move(texts.subject);
            row.date = std::move(texts.date);
            break;
        }
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const MailHeader& a, const MailHeader& b) { return a.uid > b.uid; });
    return rows;
}

MailMessage fetch_mail(const Secrets& secrets, const EmailAccount& account, const std::string& mailbox, uint32_t uid,
                       bool mark_seen, GoogleSignIns& google) {
    MailTransfer imap = open_mailbox(account, mailbox);
    const std::string command = fmt::format("UID FETCH {} {}", uid, mark_seen ? "(UID RFC822)" : "(UID BODY.PEEK[])");
    const std::vector<ImapFetch> fetches = imap_fetches(open_and_run(imap, secrets, account, google, command));
    if (fetches.empty()) throw Error(fmt::format("no message with uid {}", uid));
    const ImapFetch& first = fetches.front();
    if (first.cut) throw Error("the mail server's answer was cut short");
    std::string_view content;
    for (const char* name : {"RFC822", "BODY[]", "RFC822.TEXT", "BODY[TEXT]"}) {
        if (auto it = first.sections.find(name); it != first.sections.end()) {
            content = it->second;
            break;
        }
    }
    std::optional<MailTexts> texts = mail_texts(content);
    if (!texts) throw Error("could not parse message");
    MailMessage message;
    message.from = std::move(texts->header.from);
    message.to = std::move(texts->to);
    message.subject = std::move(texts->header.subject);
    message.date = std::move(texts->header.date);
    message.body = std::move(texts->body);
    message.attachments = std::move(texts->attachments);
    message.uid = uid;
    return message;
}

}  // namespace corvane

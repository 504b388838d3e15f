/*
 * Takes a code made elsewhere and gets it to its reader, by mail or by keeping it in memory for
 * the host. deliver chooses by whether the settings name an SMTP host. Only codes that were not
 * mailed enter kept_, where for_host reads them and taken drops them once used. Each method locks
 * mutex_ around kept_ alone, so a slow mail server holds up nobody who reads the list.
 */
#include "account_service/code_desk.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mail_send.hpp"

namespace corvane::account_service {

namespace {

// The 30 minutes are fixed text, not worked out from the expires given to deliver, so a change to
// a code's life must be made here too.
std::string message_text(std::string_view purpose, const std::string& code) {
    return "Your " + std::string(purpose) + " code for Corvane is " + code +
           ".\n\nIt works for 30 minutes. If you did not ask for it, you can ignore this message.\n";
}

}  // namespace

Delivery CodeDesk::deliver(const ServiceSettings& settings, const std::filesystem::path& dir, const std::string& key,
                           const std::string& email, std::string_view purpose, const std::string& code, int64_t expires,
                           int64_t now) {
    const SmtpSettings& smtp = settings.smtp;
    if (smtp.host.empty()) {
        {
            std::lock_guard lock(mutex_);
            // Expired codes leave the list here, at the next delivery; for_host only skips them.
            std::erase_if(kept_, [&](const Kept& k) { return k.code.expires <= now || k.key == key; });
            kept_.push_back(Kept{key, HostCode{email, std::string(purpose), code, expires}});
            // New codes are appended, so the front is the oldest and the 101st pushes it out.
            if (kept_.size() > 100) kept_.erase(kept_.begin());  // the oldest goes first
        }
        spdlog::info("account service: {} code {} (no mail server is set for the account service; the code shows "
                     "on this computer's page)",
                     purpose, code);
        return Delivery::shown_on_host;
    }
    Secrets secrets;
    // Read for each mail, so a changed secrets.toml counts from the next code on.
    if (auto text = read_file_if_exists(dir / "secrets.toml")) secrets = secrets_from_toml(*text, dir / "secrets.toml");
    EmailAccount account;
    account.address = smtp.from.empty() ? smtp.user : smtp.from;
    account.smtp_host = smtp.host;
    account.smtp_port = smtp.port;
    account.user = smtp.user;
    account.password = smtp.password;
    account.display_name = "Corvane";
    OutgoingMail mail;
    mail.to = email;
    mail.subject = "Your Corvane " + std::string(purpose) + " code";
    mail.body = message_text(purpose, code);
    GoogleSignIns no_google;
    try {
        send_mail(secrets, account, mail, no_google, corvane::now());
    } catch (const std::exception& e) {
        spdlog::warn("account service: a {} code could not be e-mailed: {}", purpose, e.what());
        // A failed mail does not fall back to the host's list: the caller gets 502.
        throw Error(std::string("The code could not be e-mailed: ") + e.what(), 502);
    }
    return Delivery::emailed;
}

void CodeDesk::taken(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& k) { return k.key == key; });
}

std::vector<HostCode> CodeDesk::for_host(int64_t now) const {
    std::vector<HostCode> out;
    {
        std::lock_guard lock(mutex_);
        for (const Kept& k : kept_)
            if (k.code.expires > now) out.push_back(k.code);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace corvane::account_service

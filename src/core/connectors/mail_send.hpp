// Sending a plain-text message over SMTP from an e-mail account: TLS from the first byte on port 465,
// else STARTTLS, which is required; signed in with the account's password (PLAIN or LOGIN) or, for
// Google sign-in, by XOAUTH2 only; 20 s to connect, 60 s in all.
//
// Blocking: for the pool of blocking workers.
#pragma once
#include <string>

#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

class GoogleSignIns;

struct OutgoingMail {
    std::string to;  // addresses separated by ","; empty pieces passed over
    std::string cc;
    std::string subject;
    std::string body;
};

// Sends the message and gives "sent: <the server's last reply, its lines joined with blanks>".
// Throws before connecting when the credential is missing, the sender ("<display_name> <address>"
// or the address) or a recipient is no mailbox, or there is no recipient; else the server's refusal
// or the connection's text.
std::string send_mail(const Secrets& secrets, const EmailAccount& account, const OutgoingMail& mail,
                      GoogleSignIns& google, SysTime date);

}  // namespace corvane

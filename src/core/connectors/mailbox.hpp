// Reading mailboxes over IMAP: the credential of an e-mail account (its stored password, or an
// access token made from its Google sign-in), the newest messages of a folder as header rows, and
// one message as plain text.
//
// Each call opens its own connection (TLS at once on port 993, else STARTTLS, which is required;
// 20 s to connect, 60 s for the whole call), signs in, selects the folder read-write, does its work
// and logs out; nothing survives the call. Blocking: callers on the async runtime hand the call, with
// owned copies of the account and the secrets, to the pool of blocking workers.
//
// Never: a listing changes a message's \Seen flag (headers are read with BODY.PEEK); a user name,
// password or folder name holding a line break reaches the server (refused before connecting).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

class GoogleSignIns;

// One row of a listing.
struct MailHeader {
    uint32_t uid = 0;  // 0 when the server's answer carries none
    std::string from;
    std::string subject;
    std::string date;  // RFC 3339, or ""
    bool seen = false;
    bool operator==(const MailHeader&) const = default;
};

// One fetched message.
struct MailMessage {
    std::string from;
    std::string to;
    std::string subject;
    std::string date;
    std::string body;  // at most 100,000 characters
    std::vector<std::string> attachments;
    uint32_t uid = 0;
    bool operator==(const MailMessage&) const = default;
};

// The account's `password` resolved ("secret:<name>" names a secrets entry; a missing one is
// empty); with `auth` exactly "google" it is the refresh token, and the result is an access token
// from `google`. Throws "no <password|Google sign-in> stored for mailbox <address>" for an empty
// one (nothing contacted), or the token request's error. Blocking when it asks Google.
std::string email_credentials(const Secrets& secrets, const EmailAccount& account, GoogleSignIns& google);

// The `limit` highest UIDs of the folder (unseen ones only, or all), highest first, with From,
// Subject, Date and the seen flag; one FETCH for all. Limit 0 or no match: empty, no FETCH.
std::vector<MailHeader> list_mail(const Secrets& secrets, const EmailAccount& account, const std::string& mailbox,
                                  size_t limit, bool unseen_only, GoogleSignIns& google);

// One message by UID; `mark_seen` sets \Seen (RFC822), else it stays as it was (BODY.PEEK[]).
// Throws "no message with uid <uid>", "could not parse message", or the connection's text.
MailMessage fetch_mail(const Secrets& secrets, const EmailAccount& account, const std::string& mailbox, uint32_t uid,
                       bool mark_seen, GoogleSignIns& google);

}  // namespace corvane

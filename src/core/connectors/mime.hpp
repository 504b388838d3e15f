// E-mail messages through the MIME library: the header texts of listed messages, the texts of a
// fetched message, e-mail addresses typed by agents and people, and the bytes of outgoing mail.
//
// The only place that reads or writes MIME: no other module parses headers, decodes encoded
// words or character sets, or builds a message. Every text given out is valid UTF-8.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/times.hpp"

namespace corvane {

// The From, Subject and Date of a message's headers, as listings show them.
struct MailHeaderTexts {
    std::string from;     // every address: "Name <addr>", "addr" (or "Name <>"), joined with ", "
    std::string subject;  // decoded; "" when absent
    std::string date;     // RFC 3339 in the header's own offset ("Z" for zero); "" when absent or no date
};

// One fetched message.
struct MailTexts {
    MailHeaderTexts header;
    std::string to;                       // as `from`
    std::string body;                     // the first text body, else the first HTML body without
                                          // markup, else ""; at most 100,000 characters
    std::vector<std::string> attachments;  // file names in message order; "attachment" without one
};

// The header texts of header bytes ("From: ...\r\nSubject: ...\r\n\r\n"); all "" when they do not
// parse.
MailHeaderTexts mail_header_texts(std::string_view header_bytes);

// The texts of a whole message; nothing when it does not parse.
std::optional<MailTexts> mail_texts(std::string_view message_bytes);

// Every character from a "<" up to and including the next ">" dropped; nothing else changed.
std::string strip_markup(std::string_view html);

// One mailbox: an address with an optional display name.
struct MailAddress {
    std::string name;     // may be empty
    std::string address;  // "local@domain"
};

// `text` read as exactly one mailbox ("Ann <ann@example.com>", "ann@example.com"). Throws Error
// "'<text>' is not an e-mail address" for anything else (a group, several addresses, words).
MailAddress parse_mailbox(std::string_view text);

// A plain-text message in UTF-8 with CRLF line ends, ready for SMTP: From, To, Cc (when any),
// Subject, Date (`date` in the local offset), Message-ID and the body. Line breaks in the subject
// and the display names have become spaces, so that no header can be added through them.
std::string build_plain_message(const MailAddress& from, const std::vector<MailAddress>& to,
                                const std::vector<MailAddress>& cc, std::string_view subject, std::string_view body,
                                SysTime date);

}  // namespace corvane

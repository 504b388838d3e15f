// Reading what an IMAP server answers to the commands the mailbox sends: the UIDs of a UID SEARCH
// and the items of UID FETCH answers (UID, FLAGS and body sections, literals included), and the
// text of a tagged refusal. The input is the server's bytes exactly as received.
//
// Never fails and never reads past the input: an answer it cannot make sense of gives fewer items
// (a FETCH whose parts are broken keeps what was read before the break), and a literal that claims
// more bytes than arrived holds what did arrive, its FETCH marked cut.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The numbers of every "* SEARCH" line, in the order given (numbers that do not fit 32 bits, or
// that are 0, left out).
std::vector<uint32_t> imap_search_uids(std::string_view answer);

// One "* <n> FETCH (...)" answer.
struct ImapFetch {
    std::optional<uint32_t> uid;
    std::vector<std::string> flags;              // as sent ("\\Seen")
    std::map<std::string, std::string> sections;  // upper-cased item name ("BODY[]", "RFC822",
                                                  // "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]") -> bytes
    // A literal of it announced more bytes than the answer holds: the answer ended early (libcurl
    // ends a command's answer at the first line that starts with its tag, a message's line too).
    bool cut = false;
    bool seen() const;
};

std::vector<ImapFetch> imap_fetches(std::string_view answer);

// The last tagged "NO" or "BAD" line of an answer as the client's text: "No Response: <text>" or
// "Bad Response: <text>" (the server's text after the status word, any "[...]" code kept). Nothing
// when the answer holds no such line.
std::optional<std::string> imap_refusal_text(std::string_view answer);

}  // namespace corvane

// One connection to a mail server (IMAP or SMTP) through libcurl, for the mailbox and the sending of
// mail: TLS from the first byte on the implicit-TLS port, else STARTTLS, which is required (the
// connection never goes on in plain text); certificates checked against the system's roots, or
// MG_CA_FILE in their place; 20 s to connect and 60 s for the whole exchange. What the server
// answers is kept for the caller to read; what this side sends (passwords, tokens) is never kept.
//
// Blocking: for the pool of blocking workers only. One transfer per call of the mailbox; the
// connection is closed (LOGOUT or QUIT) when the transfer is destroyed.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The failure text of a mail exchange that ran out of time.
inline constexpr const char* kMailTimeoutText = "the mail server did not answer within 60 seconds";

// Refuses a text that would end a line of the protocol: "<what> cannot hold a line break" when it
// holds a CR, LF or NUL.
void refuse_line_breaks(std::string_view text, std::string_view what);

class MailTransfer {
public:
    enum class Protocol { imap, smtp };

    // `path`: the mailbox of IMAP, the EHLO name of SMTP ("" for curl's own). Implicit TLS when
    // `port` is `implicit_tls_port`. Throws Error when the host or mailbox cannot form an address.
    MailTransfer(Protocol protocol, const std::string& host, uint16_t port, uint16_t implicit_tls_port,
                 const std::string& path, std::chrono::milliseconds whole_limit = std::chrono::seconds(60));
    ~MailTransfer();
    MailTransfer(const MailTransfer&) = delete;
    MailTransfer& operator=(const MailTransfer&) = delete;

    // The sign-in: a password (any mechanism the server and libcurl agree on among `mechanisms`,
    // e.g. "AUTH=PLAIN;AUTH=LOGIN"; empty: libcurl's choice) or a bearer token (XOAUTH2).
    void password(const std::string& user, const std::string& secret, const std::string& mechanisms = {});
    void bearer(const std::string& user, const std::string& token);

    // The libcurl handle, for the options of one exchange (custom command, upload, recipients).
    void* handle() const;

    // Runs the exchange set up on the handle. Returns libcurl's code (0 for success); the time left
    // of the whole 60 s applies.
    int perform();

    // What the server answered after the last command this side sent, bytes as received.
    const std::string& answer() const;
    // The server's last refusal (IMAP: a tagged NO or BAD as the client words it, "No Response:
    // <text>" or "Bad Response: <text>"; SMTP: the last line of a 4xx or 5xx reply), and the word of
    // the command it answered, lower case ("select", "authenticate", "auth", "rcpt"); libcurl may log
    // out after it, so the answer itself no longer holds it.
    const std::optional<std::string>& refusal() const;
    const std::string& refused_command() const;
    // libcurl's text for the last failure (its error buffer, else its text for the code).
    std::string error_text(int code) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace corvane

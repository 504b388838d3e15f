// The MIME module (libcorvane_mime.so beside the program): the only code that calls GMime, and
// through it GLib, so that a node maps them only once it reads or writes its first e-mail message.
// It hands over the library's own bytes; mime.cpp makes the texts of them (valid UTF-8, bounded
// bodies, errors) and is the only caller.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mime_module {

// One mailbox as the library read it (bytes, not yet checked for UTF-8).
struct Mailbox {
    std::string name;
    std::string address;
};

struct Header {
    std::vector<Mailbox> from;  // every mailbox, groups flattened
    std::string subject;        // "" when absent
    std::string date;           // RFC 3339 in the header's own offset; "" when absent or unreadable
};

struct Message {
    Header header;
    std::vector<Mailbox> to;
    std::optional<std::string> plain;      // the first text/plain body
    std::optional<std::string> html;       // the first text/html body
    std::vector<std::string> attachments;  // file names in message order; "" for one without
};

// The module's functions; none throws but for a lack of memory.
struct Functions {
    // false when the bytes do not parse as a message
    bool (*read_header)(std::string_view bytes, Header& out);
    bool (*read_message)(std::string_view bytes, Message& out);
    // false unless `text` (without NUL bytes) is exactly one mailbox
    bool (*read_mailbox)(const std::string& text, Mailbox& out);
    // A plain-text message with CRLF line ends; false when it cannot be written. `date` is in Unix
    // seconds, written in the local offset.
    bool (*write_plain)(const Mailbox& from, const std::vector<Mailbox>& to, const std::vector<Mailbox>& cc,
                        const std::string& subject, const std::string& body, int64_t date,
                        const std::string& message_id, std::string& out);
};

// The module's entry: gives its functions.
inline constexpr const char* kEntry = "corvane_mime_module";
using Entry = const Functions* (*)();

}  // namespace corvane::mime_module

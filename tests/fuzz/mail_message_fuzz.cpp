// E-mail messages as mail servers hand them over, and addresses agents type, through the MIME
// library. The first byte picks the reading.
//
// Properties: every text given out is valid UTF-8; a body holds at most 100,000 characters; an
// address read has one "@" and no blank, angle bracket or line break.
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/connectors/mime.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

void utf8_or_broken(const std::string& text, std::string_view input) {
    if (!corvane::utf8_valid(text)) corvane::fuzz::broken("a text that is not UTF-8", input);
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view bytes) {
    switch (choice % 3) {
        case 0: {
            const MailHeaderTexts h = mail_header_texts(bytes);
            for (const std::string* t : {&h.from, &h.subject, &h.date}) utf8_or_broken(*t, bytes);
            break;
        }
        case 1:
            if (auto m = mail_texts(bytes)) {
                for (const std::string* t : {&m->header.from, &m->header.subject, &m->header.date, &m->to, &m->body})
                    utf8_or_broken(*t, bytes);
                for (const std::string& a : m->attachments) utf8_or_broken(a, bytes);
                if (utf8_prefix(m->body, 100'000).size() != m->body.size()) broken("a body over 100,000 characters", bytes);
            }
            break;
        default:
            try {
                const MailAddress a = parse_mailbox(bytes);
                if (a.address.find_first_of(" \t\r\n<>") != std::string::npos ||
                    a.address.find('@') != a.address.rfind('@') || a.address.find('@') == std::string::npos)
                    broken("an address that is no plain mailbox", bytes);
                utf8_or_broken(a.name, bytes);
            } catch (const Error&) {
            }
    }
}

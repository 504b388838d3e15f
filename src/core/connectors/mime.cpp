#include "core/connectors/mime.hpp"

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/modules.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/connectors/mime_module.hpp"

namespace corvane {

namespace {

constexpr size_t kBodyCharacters = 100'000;

// The MIME module, loaded on the first message read or written.
const mime_module::Functions& mime() {
    static const mime_module::Functions* functions = reinterpret_cast<mime_module::Entry>(
        module_symbol("libcorvane_mime.so", mime_module::kEntry, "The e-mail module"))();
    return *functions;
}

std::string mailbox_text(const mime_module::Mailbox& m) {
    const std::string name = utf8_lossy(m.name);
    const std::string addr = utf8_lossy(m.address);
    return name.empty() ? addr : name + " <" + addr + ">";
}

std::string address_text(const std::vector<mime_module::Mailbox>& list) {
    std::string out;
    for (const mime_module::Mailbox& m : list) {
        if (!out.empty()) out += ", ";
        out += mailbox_text(m);
    }
    return out;
}

MailHeaderTexts header_texts(const mime_module::Header& header) {
    return {address_text(header.from), utf8_lossy(header.subject), header.date};
}

// Line breaks of a header value that a person or an agent typed become spaces.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::vector<mime_module::Mailbox> one_line_names(const std::vector<MailAddress>& list) {
    std::vector<mime_module::Mailbox> out;
    out.reserve(list.size());
    for (const MailAddress& a : list) out.push_back({one_line(a.name), a.address});
    return out;
}

bool plain_address(std::string_view addr) {
    const size_t at = addr.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 >= addr.size() || addr.find('@', at + 1) != addr.npos)
        return false;
    for (char c : addr)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == '"')
            return false;
    return utf8_valid(addr);
}

}  // namespace

MailHeaderTexts mail_header_texts(std::string_view header_bytes) {
    mime_module::Header header;
    if (!mime().read_header(header_bytes, header)) return {};
    return header_texts(header);
}

std::optional<MailTexts> mail_texts(std::string_view message_bytes) {
    mime_module::Message message;
    if (!mime().read_message(message_bytes, message)) return std::nullopt;
    MailTexts out;
    out.header = header_texts(message.header);
    out.to = address_text(message.to);
    if (message.plain) out.body = utf8_lossy(*message.plain);
    else if (message.html) out.body = strip_markup(utf8_lossy(*message.html));
    out.body = std::string(utf8_prefix(out.body, kBodyCharacters));
    for (const std::string& name : message.attachments)
        out.attachments.push_back(name.empty() ? std::string("attachment") : utf8_lossy(name));
    return out;
}

std::string strip_markup(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t pos = 0;
    while (pos < html.size()) {
        const size_t open = html.find('<', pos);
        if (open == std::string_view::npos) {
            out.append(html, pos);
            break;
        }
        out.append(html, pos, open - pos);
        const size_t close = html.find('>', open + 1);
        if (close == std::string_view::npos) break;  // the rest is one unfinished tag
        pos = close + 1;
    }
    return out;
}

MailAddress parse_mailbox(std::string_view text) {
    const std::string given(text);
    const Error refused(fmt::format("'{}' is not an e-mail address", utf8_lossy(given)));
    if (given.find('\0') != std::string::npos) throw refused;
    mime_module::Mailbox read;
    if (!mime().read_mailbox(given, read)) throw refused;
    MailAddress out{utf8_lossy(read.name), utf8_lossy(read.address)};
    if (!plain_address(out.address)) throw refused;
    return out;
}

std::string build_plain_message(const MailAddress& from, const std::vector<MailAddress>& to,
                                const std::vector<MailAddress>& cc, std::string_view subject, std::string_view body,
                                SysTime date) {
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
    const size_t at = from.address.rfind('@');
    const std::string domain = at == std::string::npos ? std::string("localhost") : from.address.substr(at + 1);
    std::string written;
    if (!mime().write_plain(one_line_names({from}).front(), one_line_names(to), one_line_names(cc),
                            one_line(utf8_lossy(subject)), utf8_lossy(body), micros / 1'000'000,
                            new_uuid_v4_hex() + "@" + domain, written))
        throw Error("the message could not be written");
    return written;
}

}  // namespace corvane

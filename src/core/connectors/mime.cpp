#include "core/connectors/mime.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"

namespace corvane {

namespace {

constexpr size_t kBodyCharacters = 100'000;

void mime_ready() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

std::string text_of(const char* s) { return s ? utf8_lossy(s) : std::string(); }

GPtr<GMimeMessage> parse_message(std::string_view bytes) {
    mime_ready();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

void add_address_items(InternetAddressList* list, std::vector<std::string>& items, int depth = 0) {
    if (!list || depth > 8) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            add_address_items(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), items, depth + 1);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
        const std::string name = text_of(internet_address_get_name(ia));
        const std::string addr = text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
        if (!name.empty()) items.push_back(name + " <" + addr + ">");
        else items.push_back(addr);
    }
}

std::string address_text(InternetAddressList* list) {
    std::vector<std::string> items;
    add_address_items(list, items);
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

std::string date_text(GDateTime* date) {
    if (!date) return {};
    const int64_t offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date),
                                  g_date_time_get_month(date), g_date_time_get_day_of_month(date),
                                  g_date_time_get_hour(date), g_date_time_get_minute(date), g_date_time_get_second(date));
    if (offset_minutes == 0) return out + "Z";
    const int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return out + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

MailHeaderTexts header_texts(GMimeMessage* message) {
    MailHeaderTexts out;
    out.from = address_text(g_mime_message_get_from(message));
    out.subject = text_of(g_mime_message_get_subject(message));
    // A Date header the library cannot read gives no date at all (it would otherwise stand for "now").
    if (g_mime_object_get_header(GMIME_OBJECT(message), "Date")) out.date = date_text(g_mime_message_get_date(message));
    return out;
}

bool is_attachment(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

std::string attachment_name(GMimeObject* part) {
    const char* name = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part))
                                            : g_mime_object_get_content_disposition_parameter(part, "filename");
    return name && *name ? utf8_lossy(name) : std::string("attachment");
}

struct BodyWalk {
    std::optional<std::string> plain;
    std::optional<std::string> html;
    std::vector<std::string> attachments;
};

void visit_part(GMimeObject*, GMimeObject* part, gpointer data) {
    auto& walk = *static_cast<BodyWalk*>(data);
    if (is_attachment(part)) {
        walk.attachments.push_back(attachment_name(part));
        return;
    }
    if (!GMIME_IS_TEXT_PART(part)) return;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const bool plain = g_mime_content_type_is_type(type, "text", "plain");
    const bool html = g_mime_content_type_is_type(type, "text", "html");
    if ((plain && walk.plain) || (html && walk.html) || (!plain && !html)) return;
    GText text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    std::string value = text ? utf8_lossy(text.get()) : std::string();
    if (plain) walk.plain = std::move(value);
    else walk.html = std::move(value);
}

// Line breaks of a header value that a person or an agent typed become spaces.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

void add_mailboxes(GMimeMessage* message, GMimeAddressType type, const std::vector<MailAddress>& list) {
    for (const MailAddress& a : list) {
        const std::string name = one_line(a.name);
        g_mime_message_add_mailbox(message, type, name.empty() ? nullptr : name.c_str(), a.address.c_str());
    }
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
    GPtr<GMimeMessage> message = parse_message(header_bytes);
    if (!message) return {};
    return header_texts(message.get());
}

std::optional<MailTexts> mail_texts(std::string_view message_bytes) {
    GPtr<GMimeMessage> message = parse_message(message_bytes);
    if (!message) return std::nullopt;
    MailTexts out;
    out.header = header_texts(message.get());
    out.to = address_text(g_mime_message_get_to(message.get()));
    BodyWalk walk;
    g_mime_message_foreach(message.get(), visit_part, &walk);
    if (walk.plain) out.body = std::move(*walk.plain);
    else if (walk.html) out.body = strip_markup(*walk.html);
    out.body = std::string(utf8_prefix(out.body, kBodyCharacters));
    out.attachments = std::move(walk.attachments);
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
    mime_ready();
    const std::string given(text);
    const Error refused(fmt::format("'{}' is not an e-mail address", utf8_lossy(given)));
    if (given.find('\0') != std::string::npos) throw refused;
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, given.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1) throw refused;
    InternetAddress* ia = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) throw refused;
    MailAddress out;
    out.name = text_of(internet_address_get_name(ia));
    out.address = text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
    if (!plain_address(out.address)) throw refused;
    return out;
}

std::string build_plain_message(const MailAddress& from, const std::vector<MailAddress>& to,
                                const std::vector<MailAddress>& cc, std::string_view subject, std::string_view body,
                                SysTime date) {
    mime_ready();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, {from});
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, to);
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, cc);
    const std::string subject_line = one_line(utf8_lossy(subject));
    g_mime_message_set_subject(message.get(), subject_line.c_str(), "utf-8");

    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
    GDateTime* utc = g_date_time_new_from_unix_utc(micros / 1'000'000);
    GDateTime* local = utc ? g_date_time_to_local(utc) : nullptr;
    if (local) g_mime_message_set_date(message.get(), local);
    if (local) g_date_time_unref(local);
    if (utc) g_date_time_unref(utc);

    const size_t at = from.address.rfind('@');
    const std::string domain = at == std::string::npos ? std::string("localhost") : from.address.substr(at + 1);
    const std::string id = new_uuid_v4_hex() + "@" + domain;
    g_mime_message_set_message_id(message.get(), id.c_str());

    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    const std::string text = utf8_lossy(body);
    g_mime_text_part_set_text(part.get(), text.c_str());
    g_mime_part_set_content_encoding(
        GMIME_PART(part.get()), g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GText written(g_mime_object_to_string(GMIME_OBJECT(message.get()), options));
    g_mime_format_options_free(options);
    if (!written) throw Error("the message could not be written");
    return std::string(written.get());
}

}  // namespace corvane

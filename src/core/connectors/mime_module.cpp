// The MIME module: GMime's side of mime_module.hpp, built as libcorvane_mime.so. It calls nothing
// of the program, so that it loads into any program of this build.
#include "core/connectors/mime_module.hpp"

#include <gmime/gmime.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace corvane::mime_module {

namespace {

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

std::string bytes_of(const char* s) { return s ? std::string(s) : std::string(); }

GPtr<GMimeMessage> parse_message(std::string_view bytes) {
    mime_ready();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

void add_mailboxes_of(InternetAddressList* list, std::vector<Mailbox>& items, int depth = 0) {
    if (!list || depth > 8) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            add_mailboxes_of(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), items, depth + 1);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
        items.push_back({bytes_of(internet_address_get_name(ia)),
                         bytes_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)))});
    }
}

std::string date_text(GDateTime* date) {
    if (!date) return {};
    const int64_t offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    char out[64];
    int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(date),
                          g_date_time_get_month(date), g_date_time_get_day_of_month(date), g_date_time_get_hour(date),
                          g_date_time_get_minute(date), g_date_time_get_second(date));
    if (offset_minutes == 0) return std::string(out, static_cast<size_t>(n)) + "Z";
    const int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    n += std::snprintf(out + n, sizeof out - static_cast<size_t>(n), "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                       static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return std::string(out, static_cast<size_t>(n));
}

void read_header_of(GMimeMessage* message, Header& out) {
    add_mailboxes_of(g_mime_message_get_from(message), out.from);
    out.subject = bytes_of(g_mime_message_get_subject(message));
    // A Date header the library cannot read gives no date at all (it would otherwise stand for "now").
    if (g_mime_object_get_header(GMIME_OBJECT(message), "Date")) out.date = date_text(g_mime_message_get_date(message));
}

bool is_attachment(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

std::string attachment_name(GMimeObject* part) {
    const char* name = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part))
                                            : g_mime_object_get_content_disposition_parameter(part, "filename");
    return bytes_of(name);
}

void visit_part(GMimeObject*, GMimeObject* part, gpointer data) {
    auto& message = *static_cast<Message*>(data);
    if (is_attachment(part)) {
        message.attachments.push_back(attachment_name(part));
        return;
    }
    if (!GMIME_IS_TEXT_PART(part)) return;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const bool plain = g_mime_content_type_is_type(type, "text", "plain");
    const bool html = g_mime_content_type_is_type(type, "text", "html");
    if ((plain && message.plain) || (html && message.html) || (!plain && !html)) return;
    GText text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    std::string value = bytes_of(text.get());
    if (plain) message.plain = std::move(value);
    else message.html = std::move(value);
}

void add_mailboxes(GMimeMessage* message, GMimeAddressType type, const std::vector<Mailbox>& list) {
    for (const Mailbox& a : list)
        g_mime_message_add_mailbox(message, type, a.name.empty() ? nullptr : a.name.c_str(), a.address.c_str());
}

bool read_header(std::string_view bytes, Header& out) {
    GPtr<GMimeMessage> message = parse_message(bytes);
    if (!message) return false;
    read_header_of(message.get(), out);
    return true;
}

bool read_message(std::string_view bytes, Message& out) {
    GPtr<GMimeMessage> message = parse_message(bytes);
    if (!message) return false;
    read_header_of(message.get(), out.header);
    add_mailboxes_of(g_mime_message_get_to(message.get()), out.to);
    g_mime_message_foreach(message.get(), visit_part, &out);
    return true;
}

bool read_mailbox(const std::string& text, Mailbox& out) {
    mime_ready();
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1) return false;
    InternetAddress* ia = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) return false;
    out.name = bytes_of(internet_address_get_name(ia));
    out.address = bytes_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
    return true;
}

bool write_plain(const Mailbox& from, const std::vector<Mailbox>& to, const std::vector<Mailbox>& cc,
                 const std::string& subject, const std::string& body, int64_t date, const std::string& message_id,
                 std::string& out) {
    mime_ready();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, {from});
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, to);
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, cc);
    g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");

    GDateTime* utc = g_date_time_new_from_unix_utc(date);
    GDateTime* local = utc ? g_date_time_to_local(utc) : nullptr;
    if (local) g_mime_message_set_date(message.get(), local);
    if (local) g_date_time_unref(local);
    if (utc) g_date_time_unref(utc);
    g_mime_message_set_message_id(message.get(), message_id.c_str());

    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(part.get(), body.c_str());
    g_mime_part_set_content_encoding(
        GMIME_PART(part.get()), g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GText written(g_mime_object_to_string(GMIME_OBJECT(message.get()), options));
    g_mime_format_options_free(options);
    if (!written) return false;
    out = written.get();
    return true;
}

constexpr Functions kFunctions{read_header, read_message, read_mailbox, write_plain};

}  // namespace

}  // namespace corvane::mime_module

extern "C" __attribute__((visibility("default"))) const corvane::mime_module::Functions* corvane_mime_module() {
    return &corvane::mime_module::kFunctions;
}

// Field tables and builders of the settings list items.
#include "server/api/records/settings_lists.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

// The list items as written (members in the answers' order); only the builders below make them.
struct EmailListItem {
    std::string id;
    std::optional<std::string> label;
    std::string address;
    std::string imap_host;
    uint16_t imap_port = 993;
    std::string smtp_host;
    uint16_t smtp_port = 465;
    std::string user;
    std::string auth;
    bool enabled = true;
    std::string display_name;
};

struct CalendarRow {
    std::string id;
    std::string label;
    std::string kind;
    std::string url;
    std::string user;
    std::string calendar;
    bool enabled = true;
    bool signed_in = false;
};

}  // namespace corvane

namespace corvane::rec {

CVN_RECORD(EmailListItem, required("id", &EmailListItem::id), required("label", &EmailListItem::label),
           required("address", &EmailListItem::address), required("imap_host", &EmailListItem::imap_host),
           required("imap_port", &EmailListItem::imap_port), required("smtp_host", &EmailListItem::smtp_host),
           required("smtp_port", &EmailListItem::smtp_port), required("user", &EmailListItem::user),
           required("auth", &EmailListItem::auth), required("enabled", &EmailListItem::enabled),
           required("display_name", &EmailListItem::display_name))
CVN_RECORD(CalendarRow, required("id", &CalendarRow::id), required("label", &CalendarRow::label),
           required("kind", &CalendarRow::kind), required("url", &CalendarRow::url), required("user", &CalendarRow::user),
           required("calendar", &CalendarRow::calendar), required("enabled", &CalendarRow::enabled),
           required("signed_in", &CalendarRow::signed_in))

}  // namespace corvane::rec

namespace corvane {

nlohmann::ordered_json email_list_json(const std::map<std::string, EmailAccount>& accounts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [id, a] : accounts)
        out.push_back(record_to_json(EmailListItem{id, a.label, a.address, a.imap_host, a.imap_port, a.smtp_host,
                                                   a.smtp_port, a.user, a.auth, a.enabled, a.display_name}));
    return out;
}

nlohmann::ordered_json calendar_rows_json(const std::map<std::string, CalendarAccount>& calendars,
                                          const std::optional<Secrets>& secrets) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [id, c] : calendars) {
        bool signed_in = !c.password.empty() && secrets.has_value();
        if (signed_in && is_secret_ref(c.password)) signed_in = secrets->count(c.password.substr(7)) != 0;
        out.push_back(record_to_json(CalendarRow{id, c.label.value_or(id), c.kind, c.url, c.user, c.calendar, c.enabled,
                                                 signed_in}));
    }
    return out;
}

}  // namespace corvane

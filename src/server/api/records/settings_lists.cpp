#include "server/api/records/settings_lists.hpp"

#include <nlohmann/json.hpp>

#include "core/backup/archive.hpp"
#include "core/config/records_codec.hpp"
#include "core/config/secrets.hpp"
#include "core/record/json_writer.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runner_table.hpp"

namespace corvane {

using nlohmann::json;

namespace {

json shown(const std::string& stored) {
    std::optional<std::string> reference = shown_secret_ref(std::optional<std::string>(stored));
    return reference ? json(*reference) : json(nullptr);
}

template <class Map>
json shown_env(const Map& env) {
    json out = json::object();
    for (const auto& [name, value] : env) out[name] = shown(value);
    return out;
}

}  // namespace

json tool_server_item(const std::string& id, const McpServerConfig& server) {
    json config(record_to_json(server));
    config["auth"] = server.auth ? shown(*server.auth) : json(nullptr);
    config["env"] = shown_env(server.env);
    return json{{"config", std::move(config)}, {"id", id}};
}

json runner_item(const RunnerConfig& runner, RunnerStatus status) {
    if (status.log.size() > kListedRunnerLogLines)
        status.log.erase(status.log.begin(), status.log.end() - static_cast<std::ptrdiff_t>(kListedRunnerLogLines));
    json config(record_to_json(runner));
    config["env"] = shown_env(runner.env);
    return json{{"config", std::move(config)}, {"status", json(runner_status_to_json(status))}};
}

json backup_part_item(const BackupPart& part) {
    return json{{"id", std::string(part.id)}, {"name", std::string(part.label)}};
}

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
        if (signed_in && is_secret_ref(c.password)) signed_in = find_secret_ref(*secrets, c.password).has_value();
        out.push_back(record_to_json(CalendarRow{id, c.label.value_or(id), c.kind, c.url, c.user, c.calendar, c.enabled,
                                                 signed_in}));
    }
    return out;
}

}  // namespace corvane

/*
 * Turns settings records and live state into the JSON items of the settings pages. The tool server
 * and runner builders encode the whole record first and then overwrite the members that can hold a
 * secret, so those two steps must stay in that order. The mail and calendar builders instead copy
 * chosen fields into a record declared here, and a field not copied cannot reach the answer. The
 * other builders name their few members directly. No state is kept between calls.
 */
#include "server/api/records/settings_lists.hpp"

#include <nlohmann/json.hpp>

#include "core/backup/archive.hpp"
#include "core/config/records_codec.hpp"
#include "core/config/secrets.hpp"
#include "core/media/fal_queue.hpp"
#include "core/media/media_choice.hpp"
#include "core/office/office.hpp"
#include "core/record/json_writer.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/team/agents.hpp"

namespace corvane {

using nlohmann::json;

namespace {

json shown(const std::string& stored) {
    std::optional<std::string> reference = shown_secret_ref(std::optional<std::string>(stored));
    return reference ? json(*reference) : json(nullptr);
}

// Keeps every variable's name and passes its value through shown(): {"TOKEN": "secret:t", "MODE":
// "fast"} gives {"MODE": null, "TOKEN": "secret:t"}. Starting from json::object() makes an empty
// map come out as {} and not as null.
template <class Map>
json shown_env(const Map& env) {
    json out = json::object();
    for (const auto& [name, value] : env) out[name] = shown(value);
    return out;
}

}  // namespace

json tool_server_item(const std::string& id, const McpServerConfig& server) {
    // The parentheses matter: with braces the JSON library could wrap the value in a one-element
    // array. Converting from ordered_json to json also puts the members in name order.
    json config(record_to_json(server));
    // The record was encoded whole above, so each member that can hold a secret has to be replaced
    // here. A secret member added to the record later needs its own line.
    config["auth"] = server.auth ? shown(*server.auth) : json(nullptr);
    config["env"] = shown_env(server.env);
    return json{{"config", std::move(config)}, {"id", id}};
}

json runner_item(const RunnerConfig& runner, RunnerStatus status) {
    // The status came by value, so only this copy is cut. With 8 lines and a limit of 5 the first
    // 3 are erased; with 3 lines the size check is needed, as end() - 5 would lie before begin().
    if (status.log.size() > kListedRunnerLogLines)
        status.log.erase(status.log.begin(), status.log.end() - static_cast<std::ptrdiff_t>(kListedRunnerLogLines));
    json config(record_to_json(runner));
    config["env"] = shown_env(runner.env);
    return json{{"config", std::move(config)}, {"status", json(runner_status_to_json(status))}};
}

json backup_part_item(const BackupPart& part) {
    return json{{"id", std::string(part.id)}, {"name", std::string(part.label)}};
}

json cloud_media_item(const std::string& kind, const CloudMedia& entry, const MediaConfig& media) {
    return json{{"chosen", media_uses_cloud(media, kind)},
                {"label", std::string(cloud_service_label(entry.service))},
                {"model", entry.model},
                {"service", entry.service},
                {"url", entry.url}};
}

json phone_agent_item(const AgentEntry& agent) { return json{{"name", agent.spec.name}, {"slug", agent.slug}}; }

json office_agent_item(const AgentEntry& agent, const std::string& node_id,
                       const std::map<std::string, LineState>& lines) {
    const std::optional<std::string>& home = agent.spec.home;
    json line = nullptr;
    if (auto it = lines.find(agent.slug); it != lines.end())
        line = json{{"detail", it->second.detail}, {"name", it->second.name}, {"since", it->second.since},
                    {"state", it->second.state}};
    // An agent without a home, or with an empty one, does not count as elsewhere: for the node
    // "n1" the homes none, "" and "n1" give false and "n2" gives true.
    return json{{"elsewhere", home && !home->empty() && *home != node_id},
                {"line", std::move(line)},
                {"name", agent.spec.name},
                {"office", agent.spec.office ? json(*agent.spec.office) : json(nullptr)},
                {"slug", agent.slug}};
}

// The mail and calendar items' records; only the builders below make them.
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

json mail_account_item(const std::string& id, const EmailAccount& a) {
    // The values go to the members of EmailListItem by position. Many neighbours are strings, so a
    // changed order in the struct still compiles and must be repeated here by hand; the same holds
    // for CalendarRow below.
    return json(record_to_json(EmailListItem{id, a.label, a.address, a.imap_host, a.imap_port, a.smtp_host, a.smtp_port,
                                             a.user, a.auth, a.enabled, a.display_name}));
}

json calendar_connection_item(const std::string& id, const CalendarAccount& c, const std::optional<Secrets>& secrets) {
    // has_value() is tested here so that the next line may dereference `secrets`. A plain password
    // counts as signed in once secrets are loaded, while a reference is also looked up and turns
    // the flag false when its entry is not found.
    bool signed_in = !c.password.empty() && secrets.has_value();
    if (signed_in && is_secret_ref(c.password)) signed_in = find_secret_ref(*secrets, c.password).has_value();
    return json(record_to_json(
        CalendarRow{id, c.label.value_or(id), c.kind, c.url, c.user, c.calendar, c.enabled, signed_in}));
}

}  // namespace corvane

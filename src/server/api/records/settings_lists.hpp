// The items of the settings pages' lists: one builder per kind of item, each a pure function of the
// record it is given (and the shared inputs it names), giving a JSON object whose members are written
// in name order. The handlers take the settings and the live tables under their own locks, apply a
// builder to every record of the source, in the source's order, and place the list in their answer.
//
// No item carries a secret: a member that holds one (a tool server's `auth` and `env` values, a
// runner's `env` values) shows its "secret:<name>" reference, or null for a plain value that a hand
// edit left in config.toml. Mail account, calendar and cloud media items leave their credential out
// altogether; a calendar item tells only whether one is in place.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

struct AgentEntry;
struct BackupPart;
struct LineState;
struct RunnerStatus;

// GET /api/mcp: {"config", "id"}; `label` left out when the server has none, `command`, `url` and
// `auth` null when empty.
nlohmann::json tool_server_item(const std::string& id, const McpServerConfig& server);

// GET /api/runners: {"config", "status"}, the status's `log` cut to its last kListedRunnerLogLines lines.
inline constexpr size_t kListedRunnerLogLines = 5;
nlohmann::json runner_item(const RunnerConfig& runner, RunnerStatus status);

// GET /api/account/backup/local, member `parts`: {"id", "name"}.
nlohmann::json backup_part_item(const BackupPart& part);

// GET /api/email, one item per account in id order: the account's settings without its password;
// "label" null when the account has none.
nlohmann::json mail_account_item(const std::string& id, const EmailAccount& account);

// GET /api/calendars, member `calendars`, one item per connection in id order: "label" the
// connection's label when it has one (an empty one stays empty), else its id; "signed_in" when its
// password setting is not empty, `secrets` were loaded and, as a "secret:<name>" reference, it names
// an entry of them. The password is never written.
nlohmann::json calendar_connection_item(const std::string& id, const CalendarAccount& calendar,
                                        const std::optional<Secrets>& secrets);

// GET /api/media/catalog, member `cloud`, the value under the media kind `kind`: {"chosen", "label",
// "model", "service", "url"}, "chosen" when `media` chooses the cloud service for the kind. The
// entry's secret is never written.
nlohmann::json cloud_media_item(const std::string& kind, const CloudMedia& entry, const MediaConfig& media);

// GET /api/phone/config, member `agents`: {"name", "slug"}.
nlohmann::json phone_agent_item(const AgentEntry& agent);

// GET /api/office, member `agents`: {"elsewhere", "line", "name", "office", "slug"}; "elsewhere" when
// the agent's home is set, not empty and not `node_id`; "line" the agent's state on the office line
// from `lines` (by slug), null when there is none.
nlohmann::json office_agent_item(const AgentEntry& agent, const std::string& node_id,
                                 const std::map<std::string, LineState>& lines);

}  // namespace corvane

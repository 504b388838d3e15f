// The items of the settings pages' lists: one builder per kind of item, each a pure function of the
// record it is given (and the shared inputs it names), giving a JSON object whose members are written
// in name order. The handlers take the settings and the live tables under their own locks, apply a
// builder to every record of the source, in the source's order, and place the list in their answer.
//
// No item carries a secret: a member that holds one (a tool server's `auth` and `env` values, a
// runner's `env` values) shows its "secret:<name>" reference, or null for a plain value that a hand
// edit left in config.toml. The e-mail and calendar lists keep their answers' member order instead,
// and tell only whether a credential is in place.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

struct BackupPart;
struct RunnerStatus;

// GET /api/mcp: {"config", "id"}; `label` left out when the server has none, `command`, `url` and
// `auth` null when empty.
nlohmann::json tool_server_item(const std::string& id, const McpServerConfig& server);

// GET /api/runners: {"config", "status"}, the status's `log` cut to its last kListedRunnerLogLines lines.
inline constexpr size_t kListedRunnerLogLines = 5;
nlohmann::json runner_item(const RunnerConfig& runner, RunnerStatus status);

// GET /api/account/backup/local, member `parts`: {"id", "name"}.
nlohmann::json backup_part_item(const BackupPart& part);

// GET /api/email: one item per account in id order; "label" null when the account has none.
nlohmann::ordered_json email_list_json(const std::map<std::string, EmailAccount>& accounts);

// GET /api/calendars' rows in id order: "label" the calendar's label or its id; "signed_in" when its
// password setting is not empty and, as a "secret:<name>" reference, names an entry of `secrets`
// (none loaded: never signed in).
nlohmann::ordered_json calendar_rows_json(const std::map<std::string, CalendarAccount>& calendars,
                                          const std::optional<Secrets>& secrets);

}  // namespace corvane

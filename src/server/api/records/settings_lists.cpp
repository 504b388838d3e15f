#include "server/api/records/settings_lists.hpp"

#include <nlohmann/json.hpp>

#include "core/backup/archive.hpp"
#include "core/config/records_codec.hpp"
#include "core/config/secrets.hpp"
#include "core/record/json_writer.hpp"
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

}  // namespace corvane

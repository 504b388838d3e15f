// The field tables of the settings records of the team and its work: automations, e-mail and
// calendar accounts, agents, projects, training and downloads.
#include "core/config/records.hpp"

#include "core/config/records_codec.hpp"

namespace corvane::rec {

// Each entry pairs the key used in the text with a pointer to the member that holds its value. The
// two are independent: renaming a member touches only the pointer, while changing the quoted key
// changes the format, so text written with the former key no longer matches. Tokens and passwords
// have ordinary entries in these tables, so keeping them out of the output is not done here:
// take_config_secrets puts a "secret:<name>" reference into those members before the record is
// saved.
CVN_RECORD(TriggerConfig, required("id", &TriggerConfig::id), omit_in_json("label", &TriggerConfig::label),
           required("kind", &TriggerConfig::kind), required("agent", &TriggerConfig::agent),
           field("project", &TriggerConfig::project), field("model", &TriggerConfig::model),
           field("enabled", &TriggerConfig::enabled), field("schedule", &TriggerConfig::schedule),
           field("path", &TriggerConfig::path), field("token", &TriggerConfig::token),
           field("account", &TriggerConfig::account), required("prompt", &TriggerConfig::prompt),
           field("description", &TriggerConfig::description), field("via_rendezvous", &TriggerConfig::via_rendezvous))
CVN_RECORD(EmailAccount, field("label", &EmailAccount::label), required("address", &EmailAccount::address),
           required("imap_host", &EmailAccount::imap_host), field("imap_port", &EmailAccount::imap_port),
           required("smtp_host", &EmailAccount::smtp_host), field("smtp_port", &EmailAccount::smtp_port),
           required("user", &EmailAccount::user), required("password", &EmailAccount::password),
           field("auth", &EmailAccount::auth), field("enabled", &EmailAccount::enabled),
           field("display_name", &EmailAccount::display_name))
CVN_RECORD(CalendarAccount, field("label", &CalendarAccount::label), field("kind", &CalendarAccount::kind),
           field("url", &CalendarAccount::url), field("user", &CalendarAccount::user),
           field("password", &CalendarAccount::password), field("calendar", &CalendarAccount::calendar),
           field("enabled", &CalendarAccount::enabled))
CVN_RECORD(AgentSpec, required("name", &AgentSpec::name), field("role", &AgentSpec::role),
           field("default_model", &AgentSpec::default_model), field("allowed_models", &AgentSpec::allowed_models),
           field("locality", &AgentSpec::locality), omit_in_json("home", &AgentSpec::home),
           omit_in_json("folders", &AgentSpec::folders), field("tools", &AgentSpec::tools),
           field("can_write_team_memory", &AgentSpec::can_write_team_memory),
           field("can_read_team_memory", &AgentSpec::can_read_team_memory), field("voice", &AgentSpec::voice),
           field("directs", &AgentSpec::directs), field("summary", &AgentSpec::summary),
           omit_in_json("desktop_mode", &AgentSpec::desktop_mode), omit_in_json("office", &AgentSpec::office))
CVN_RECORD(ProjectSpec, required("name", &ProjectSpec::name), field("description", &ProjectSpec::description),
           field("default_model", &ProjectSpec::default_model), field("archived", &ProjectSpec::archived))
CVN_RECORD(TrainRequest, required("name", &TrainRequest::name), required("start_file", &TrainRequest::start_file),
           required("dataset", &TrainRequest::dataset), field("epochs", &TrainRequest::epochs),
           field("lr", &TrainRequest::lr), field("rank", &TrainRequest::rank), field("quant", &TrainRequest::quant),
           field("keep_adapter", &TrainRequest::keep_adapter), field("adapter_only", &TrainRequest::adapter_only))
CVN_RECORD(DownloadState, field("key", &DownloadState::key), field("label", &DownloadState::label),
           field("completed", &DownloadState::completed), field("total", &DownloadState::total),
           field("approx", &DownloadState::approx), field("speed", &DownloadState::speed),
           field("state", &DownloadState::state), field("error", &DownloadState::error))

CVN_RECORD_INSTANTIATE(TriggerConfig)
CVN_RECORD_INSTANTIATE(EmailAccount)
CVN_RECORD_INSTANTIATE(CalendarAccount)
CVN_RECORD_INSTANTIATE(AgentSpec)
CVN_RECORD_INSTANTIATE(ProjectSpec)
CVN_RECORD_INSTANTIATE(TrainRequest)
CVN_RECORD_INSTANTIATE(DownloadState)

}  // namespace corvane::rec

namespace corvane {

// These lines stand in corvane, not in corvane::rec, and name the same seven records as the tables
// and the CVN_RECORD_INSTANTIATE lines above. A record type added to this file follows the same
// pattern with one line in each of the three lists.
CVN_RECORD_DOCUMENTS(TriggerConfig)
CVN_RECORD_DOCUMENTS(EmailAccount)
CVN_RECORD_DOCUMENTS(CalendarAccount)
CVN_RECORD_DOCUMENTS(AgentSpec)
CVN_RECORD_DOCUMENTS(ProjectSpec)
CVN_RECORD_DOCUMENTS(TrainRequest)
CVN_RECORD_DOCUMENTS(DownloadState)

AgentSpec agent_spec_from_toml(std::string_view text) { return record_from_toml<AgentSpec>(text); }
// The record type is deduced from `spec` here, whereas the reader has to name it, because a
// string_view says nothing about the type wanted.
std::string agent_spec_to_toml(const AgentSpec& spec) { return record_to_toml(spec); }
ProjectSpec project_spec_from_toml(std::string_view text) { return record_from_toml<ProjectSpec>(text); }
// Writer and reader go through the one ProjectSpec table, so both use the keys "name",
// "description", "default_model" and "archived", and a key changed there changes for both at once.
std::string project_spec_to_toml(const ProjectSpec& spec) { return record_to_toml(spec); }
// The caller chooses the path; nothing here derives it from `spec.name` or checks that the two
// agree. An error from the write is not caught and reaches the caller.
void write_agent_spec_file(const std::filesystem::path& file, const AgentSpec& spec) {
    write_record_toml_file(file, spec);
}
void write_project_spec_file(const std::filesystem::path& file, const ProjectSpec& spec) {
    write_record_toml_file(file, spec);
}

// The parentheses matter: with braces, nlohmann::json may take the value as an initializer list
// and build a one-element array around it.
nlohmann::json download_state_to_json(const DownloadState& state) { return nlohmann::json(record_to_json(state)); }

}  // namespace corvane

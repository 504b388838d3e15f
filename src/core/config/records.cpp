// The settings records: their defaults, their field tables, and their documents.
#include "core/common/env_settings.hpp"
#include "core/config/records.hpp"

#include <cstdlib>

#include "core/config/records_codec.hpp"

namespace corvane::rec {

CVN_RECORD(NodeConfig, required("id", &NodeConfig::id), required("name", &NodeConfig::name))
CVN_RECORD(ServerConfig, field("bind", &ServerConfig::bind), field("port", &ServerConfig::port),
           field("require_auth", &ServerConfig::require_auth))
CVN_RECORD(ToolsConfig, field("roots", &ToolsConfig::roots), field("web_local", &ToolsConfig::web_local))
CVN_RECORD(PeerConfig, required("id", &PeerConfig::id), field("name", &PeerConfig::name),
           field("addresses", &PeerConfig::addresses))
CVN_RECORD(SyncConfig, field("enabled", &SyncConfig::enabled), field("relay_url", &SyncConfig::relay_url),
           field("interval_secs", &SyncConfig::interval_secs), field("peers", &SyncConfig::peers))

CVN_RECORD(ProviderConfig, required("kind", &ProviderConfig::kind), required("base_url", &ProviderConfig::base_url),
           required("locality", &ProviderConfig::locality), field("secret", &ProviderConfig::secret),
           field("models", &ProviderConfig::models), omit_in_json("label", &ProviderConfig::label),
           omit_in_json("service", &ProviderConfig::service),
           omit_in_json("workspace_id", &ProviderConfig::workspace_id), field("enabled", &ProviderConfig::enabled))
CVN_RECORD(McpServerConfig, omit_in_json("label", &McpServerConfig::label), required("kind", &McpServerConfig::kind),
           field("command", &McpServerConfig::command), field("args", &McpServerConfig::args),
           field("env", &McpServerConfig::env), field("url", &McpServerConfig::url),
           field("auth", &McpServerConfig::auth), field("enabled", &McpServerConfig::enabled),
           field("description", &McpServerConfig::description))
CVN_RECORD(RunnerConfig, required("id", &RunnerConfig::id), field("name", &RunnerConfig::name),
           required("command", &RunnerConfig::command), field("args", &RunnerConfig::args),
           field("cwd", &RunnerConfig::cwd), field("env", &RunnerConfig::env),
           field("autostart", &RunnerConfig::autostart), field("health_url", &RunnerConfig::health_url),
           field("description", &RunnerConfig::description))

CVN_RECORD(CloudMedia, required("service", &CloudMedia::service), field("url", &CloudMedia::url),
           field("model", &CloudMedia::model), field("secret", &CloudMedia::secret))
CVN_RECORD(CustomMedia, required("repo", &CustomMedia::repo), required("kind", &CustomMedia::kind),
           required("label", &CustomMedia::label), field("license", &CustomMedia::license),
           field("size_gb", &CustomMedia::size_gb), field("part_gb", &CustomMedia::part_gb),
           field("gated", &CustomMedia::gated))
CVN_RECORD(MediaConfig, field("comfy_url", &MediaConfig::comfy_url), field("images_url", &MediaConfig::images_url),
           field("images_model", &MediaConfig::images_model), field("images_secret", &MediaConfig::images_secret),
           field("image_checkpoint", &MediaConfig::image_checkpoint),
           field("timeout_secs", &MediaConfig::timeout_secs), field("image_model", &MediaConfig::image_model),
           field("video_model", &MediaConfig::video_model), field("music_model", &MediaConfig::music_model),
           field("hearing_model", &MediaConfig::hearing_model),
           field("speaking_voice", &MediaConfig::speaking_voice), field("custom", &MediaConfig::custom),
           field("on", &MediaConfig::on), field("share", &MediaConfig::share),
           field("defaults_fixed", &MediaConfig::defaults_fixed), field("cloud", &MediaConfig::cloud))

CVN_RECORD(SpeechConfig, field("stt_kind", &SpeechConfig::stt_kind), field("stt_url", &SpeechConfig::stt_url),
           field("stt_model", &SpeechConfig::stt_model), field("stt_command", &SpeechConfig::stt_command),
           field("stt_secret", &SpeechConfig::stt_secret), field("tts_kind", &SpeechConfig::tts_kind),
           field("tts_url", &SpeechConfig::tts_url), field("tts_model", &SpeechConfig::tts_model),
           field("tts_voice", &SpeechConfig::tts_voice), field("tts_secret", &SpeechConfig::tts_secret),
           field("on_node", &SpeechConfig::on_node))
CVN_RECORD(PhoneRule, required("agent", &PhoneRule::agent), field("label", &PhoneRule::label),
           field("kind", &PhoneRule::kind), field("hours", &PhoneRule::hours), field("tz", &PhoneRule::tz),
           field("days", &PhoneRule::days), field("caller_prefixes", &PhoneRule::caller_prefixes),
           field("our_numbers", &PhoneRule::our_numbers), field("group", &PhoneRule::group),
           field("weight", &PhoneRule::weight))
CVN_RECORD(PhoneConfig, field("enabled", &PhoneConfig::enabled), field("provider", &PhoneConfig::provider),
           field("api_secret", &PhoneConfig::api_secret), field("connection_id", &PhoneConfig::connection_id),
           field("messaging_profile_id", &PhoneConfig::messaging_profile_id), field("numbers", &PhoneConfig::numbers),
           field("agent", &PhoneConfig::agent), field("rules", &PhoneConfig::rules),
           field("outbound_agents", &PhoneConfig::outbound_agents), field("voice", &PhoneConfig::voice),
           field("transcription_engine", &PhoneConfig::transcription_engine),
           field("auto_reply_sms", &PhoneConfig::auto_reply_sms), field("instructions", &PhoneConfig::instructions),
           omit_in_json("webhook_public_key", &PhoneConfig::webhook_public_key))
CVN_RECORD(OfficeConfig, field("address", &OfficeConfig::address), field("enabled", &OfficeConfig::enabled))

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
CVN_RECORD(LocalBackup, field("enabled", &LocalBackup::enabled), field("folder", &LocalBackup::folder),
           field("every_minutes", &LocalBackup::every_minutes), field("include", &LocalBackup::include),
           field("keep", &LocalBackup::keep), field("last_run", &LocalBackup::last_run),
           field("last_error", &LocalBackup::last_error))
CVN_RECORD(AccountConfig, field("service_url", &AccountConfig::service_url), field("name", &AccountConfig::name),
           field("email", &AccountConfig::email), field("account_id", &AccountConfig::account_id),
           field("share_chats", &AccountConfig::share_chats), field("report_errors", &AccountConfig::report_errors),
           field("pending", &AccountConfig::pending), field("skipped", &AccountConfig::skipped),
           field("wrapped_key", &AccountConfig::wrapped_key), field("backup", &AccountConfig::backup),
           field("last_backup", &AccountConfig::last_backup), field("local_backup", &AccountConfig::local_backup))

CVN_RECORD(AppConfig, required("node", &AppConfig::node), field("sync", &AppConfig::sync),
           field("speech", &AppConfig::speech), field("phone", &AppConfig::phone), field("media", &AppConfig::media),
           field("runners", &AppConfig::runners), field("training_python", &AppConfig::training_python),
           field("account", &AppConfig::account), field("tools", &AppConfig::tools), field("mcp", &AppConfig::mcp),
           field("triggers", &AppConfig::triggers), field("email", &AppConfig::email),
           field("calendars", &AppConfig::calendars), field("server", &AppConfig::server),
           field("providers", &AppConfig::providers), field("office", &AppConfig::office),
           field("default_model", &AppConfig::default_model), field("compact_at", &AppConfig::compact_at))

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

CVN_SETTINGS_RECORDS(CVN_RECORD_INSTANTIATE)

}  // namespace corvane::rec

namespace corvane {

CVN_SETTINGS_RECORDS(CVN_RECORD_DOCUMENTS)

AppConfig app_config_from_toml(std::string_view text) { return record_from_toml<AppConfig>(text); }
std::string app_config_to_toml(const AppConfig& config) { return record_to_toml(config); }
AgentSpec agent_spec_from_toml(std::string_view text) { return record_from_toml<AgentSpec>(text); }
std::string agent_spec_to_toml(const AgentSpec& spec) { return record_to_toml(spec); }
ProjectSpec project_spec_from_toml(std::string_view text) { return record_from_toml<ProjectSpec>(text); }
std::string project_spec_to_toml(const ProjectSpec& spec) { return record_to_toml(spec); }

nlohmann::json download_state_to_json(const DownloadState& state) { return nlohmann::json(record_to_json(state)); }

const char* to_text(ProviderKind kind) { return rec::enum_name(kind); }
const char* to_text(Locality locality) { return rec::enum_name(locality); }
const char* to_text(McpServerKind kind) { return rec::enum_name(kind); }
const char* to_text(TriggerKind kind) { return rec::enum_name(kind); }

std::string default_phone_provider() {
    return "telnyx";
}
std::string default_phone_voice() {
    return "female";
}
std::string default_transcription_engine() {
    return "Telnyx";
}
std::string default_email_auth() {
    return "password";
}
std::string default_calendar_kind() {
    return "caldav";
}

std::string default_account_service_url() {
    const char* env = env_text("MG_ACCOUNT_URL");
    if (env && *env) return env;
    // The account service this node hosts itself (account_client's resolve_service_url).
    return "/account/";
}

PhoneConfig PhoneConfig::when_section_missing() {
    PhoneConfig p;
    p.provider.clear();
    p.voice.clear();
    p.transcription_engine.clear();
    p.auto_reply_sms = false;
    return p;
}

}  // namespace corvane

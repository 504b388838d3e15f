// The field tables of the settings records of the services: model services, tool servers, runners,
// media, speech, the phone and the office.
#include "core/config/records.hpp"

#include "core/config/records_codec.hpp"

namespace corvane::rec {

// Maps the keys of the service settings to struct members; AppConfig's table reaches these records
// through its providers, mcp, runners, media, speech, phone and office entries. MediaConfig in
// turn holds CustomMedia and CloudMedia records, and PhoneConfig holds PhoneRule records, each
// read through its own table. Being required is decided here and not in the struct:
// ProviderConfig::kind has an initializer, yet a table without the key is an error. Providers and
// tool servers have no id entry because they are keyed by it in a map, while runners sit in a list
// and must carry theirs.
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

CVN_RECORD_INSTANTIATE(ProviderConfig)
CVN_RECORD_INSTANTIATE(McpServerConfig)
CVN_RECORD_INSTANTIATE(RunnerConfig)
CVN_RECORD_INSTANTIATE(CloudMedia)
CVN_RECORD_INSTANTIATE(CustomMedia)
CVN_RECORD_INSTANTIATE(MediaConfig)
CVN_RECORD_INSTANTIATE(SpeechConfig)
CVN_RECORD_INSTANTIATE(PhoneRule)
CVN_RECORD_INSTANTIATE(PhoneConfig)
CVN_RECORD_INSTANTIATE(OfficeConfig)

}  // namespace corvane::rec

namespace corvane {

// The same ten records appear in the tables, the instantiations and this list, and
// CVN_SETTINGS_RECORDS in records_codec.hpp declares them for other areas; keep all four in step.
// A RunnerConfig given only id and command reads with an empty name, no args and autostart off,
// and a PhoneRule given only its agent has weight 1. The kind of a provider or tool server is an
// enumeration limited to the names in EnumTraits, whereas the kind of CustomMedia and PhoneRule is
// plain text, so its type does not restrict what a file may put there.
CVN_RECORD_DOCUMENTS(ProviderConfig)
CVN_RECORD_DOCUMENTS(McpServerConfig)
CVN_RECORD_DOCUMENTS(RunnerConfig)
CVN_RECORD_DOCUMENTS(CloudMedia)
CVN_RECORD_DOCUMENTS(CustomMedia)
CVN_RECORD_DOCUMENTS(MediaConfig)
CVN_RECORD_DOCUMENTS(SpeechConfig)
CVN_RECORD_DOCUMENTS(PhoneRule)
CVN_RECORD_DOCUMENTS(PhoneConfig)
CVN_RECORD_DOCUMENTS(OfficeConfig)

}  // namespace corvane

// The members of the settings records that hold secrets, and the names their values are filed under
// in secrets.toml. Every settings route that takes such a record puts its secret members into a
// SecretPlan with these functions (a plain value becomes "secret:<name>"), files the plan and only
// then saves the record; loading config.toml moves plain values found there the same way, so that
// neither config.toml nor an answer holds a secret.
#pragma once
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

// "mcp_<id>_token", "mcp_<id>_env_<NAME>", "runner_<id>_env_<NAME>".
std::string mcp_token_secret_name(std::string_view id);
std::string mcp_env_secret_name(std::string_view id, std::string_view variable);
std::string runner_env_secret_name(std::string_view id, std::string_view variable);
// "email_<id>_password", "calendar_<id>_password", "hook_<id>_token".
std::string email_password_secret_name(std::string_view id);
std::string calendar_password_secret_name(std::string_view id);
std::string hook_token_secret_name(std::string_view id);
// The speech keys: "stt_api_key"; "tts_api_key", or "elevenlabs_api_key" for that kind. The phone
// line's key: "telnyx_api_key".
inline constexpr const char* kHearingKeySecret = "stt_api_key";
std::string speaking_key_secret_name(const SpeechConfig& speech);
inline constexpr const char* kCarrierKeySecret = "telnyx_api_key";

// Whether `name` is a fixed secret name of the settings: a speech key's, the phone line's, the image
// service's ("images_api_key") or a cloud media service's ("media_cloud_<kind>_key"). Nothing else,
// a model service's key least of all, is ever filed under one.
bool is_fixed_secret_name(std::string_view name);

// A tool server's `auth` and every value of its `env`.
void take_mcp_secrets(SecretPlan& plan, const std::string& id, McpServerConfig& server);
// Every value of a runner's `env`.
void take_runner_secrets(SecretPlan& plan, RunnerConfig& runner);

// Every secret member of the whole configuration: the tool servers' and runners' above, the mail
// accounts' and calendars' passwords ("email_<id>_password", "calendar_<id>_password"), the
// automations' tokens ("hook_<id>_token"), the speech keys ("stt_api_key"; "tts_api_key", or
// "elevenlabs_api_key" for that kind), the phone line's key ("telnyx_api_key"), the image service's
// ("images_api_key") and the cloud media services' ("media_cloud_<kind>_key").
SecretPlan take_config_secrets(AppConfig& config);

// The runner's `env` with every "secret:<name>" reference replaced by the stored value (the empty
// text when nothing is stored under that name).
RunnerConfig with_runner_secrets(RunnerConfig runner, const Secrets& secrets);

}  // namespace corvane

/*
 * Decides under which name each secret of the settings is stored and moves the plain values out of
 * the records. The name functions build a name from a record's id, and for environment values also
 * from the variable, so the same field gets the same name each time. take_config_secrets walks the
 * whole configuration with them and returns one plan, while with_runner_secrets goes the other way
 * and puts stored values into a copy of a runner.
 */
#include "core/config/settings_secrets.hpp"

namespace corvane {

namespace {

constexpr const char* kSpeakingKeySecret = "tts_api_key";
constexpr const char* kElevenLabsKeySecret = "elevenlabs_api_key";
constexpr const char* kImagesKeySecret = "images_api_key";

// The kind "video" would give "media_cloud_video_key", a form that is_fixed_secret_name recognises
// by its two ends; change both together.
std::string cloud_media_secret_name(std::string_view kind) { return "media_cloud_" + std::string(kind) + "_key"; }

}  // namespace

std::string mcp_token_secret_name(std::string_view id) { return "mcp_" + std::string(id) + "_token"; }

std::string mcp_env_secret_name(std::string_view id, std::string_view variable) {
    return "mcp_" + std::string(id) + "_env_" + std::string(variable);
}

std::string runner_env_secret_name(std::string_view id, std::string_view variable) {
    return "runner_" + std::string(id) + "_env_" + std::string(variable);
}

std::string email_password_secret_name(std::string_view id) { return "email_" + std::string(id) + "_password"; }

std::string calendar_password_secret_name(std::string_view id) { return "calendar_" + std::string(id) + "_password"; }

std::string hook_token_secret_name(std::string_view id) { return "hook_" + std::string(id) + "_token"; }

std::string speaking_key_secret_name(const SpeechConfig& speech) {
    // The name depends on the kind set at the time of the call, so the two kinds of key are stored
    // side by side and neither overwrites the other.
    return speech.tts_kind == "elevenlabs" ? kElevenLabsKeySecret : kSpeakingKeySecret;
}

bool is_fixed_secret_name(std::string_view name) {
    for (std::string_view fixed :
         {kHearingKeySecret, kSpeakingKeySecret, kElevenLabsKeySecret, kCarrierKeySecret, kImagesKeySecret})
        if (name == fixed) return true;
    return name.starts_with("media_cloud_") && name.ends_with("_key");
}

void take_mcp_secrets(SecretPlan& plan, const std::string& id, McpServerConfig& server) {
    plan.take(server.auth, mcp_token_secret_name(id));
    // `value` must be a reference, because take rewrites it inside the map.
    for (auto& [variable, value] : server.env) plan.take(value, mcp_env_secret_name(id, variable));
}

void take_runner_secrets(SecretPlan& plan, RunnerConfig& runner) {
    for (auto& [variable, value] : runner.env) plan.take(value, runner_env_secret_name(runner.id, variable));
}

// On return the plain values exist only in the plan, as `config` already holds references. The
// plan has to be filed before the configuration is saved, or those references name nothing.
SecretPlan take_config_secrets(AppConfig& config) {
    SecretPlan plan;
    for (auto& [id, server] : config.mcp) take_mcp_secrets(plan, id, server);
    for (RunnerConfig& runner : config.runners) take_runner_secrets(plan, runner);
    for (auto& [id, account] : config.email) plan.take(account.password, email_password_secret_name(id));
    for (auto& [id, calendar] : config.calendars) plan.take(calendar.password, calendar_password_secret_name(id));
    for (TriggerConfig& trigger : config.triggers) plan.take(trigger.token, hook_token_secret_name(trigger.id));
    SpeechConfig& speech = config.speech;
    plan.take(speech.stt_secret, kHearingKeySecret);
    plan.take(speech.tts_secret, speaking_key_secret_name(speech));
    plan.take(config.phone.api_secret, kCarrierKeySecret);
    plan.take(config.media.images_secret, kImagesKeySecret);
    for (auto& [kind, cloud] : config.media.cloud) plan.take(cloud.secret, cloud_media_secret_name(kind));
    return plan;
}

// The runner is taken by value, so the caller's record keeps its references. The result holds
// plain secrets and should not be saved as settings.
RunnerConfig with_runner_secrets(RunnerConfig runner, const Secrets& secrets) {
    for (auto& [variable, value] : runner.env) value = resolve_secret_ref(secrets, value);
    return runner;
}

}  // namespace corvane

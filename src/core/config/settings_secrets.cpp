#include "core/config/settings_secrets.hpp"

namespace corvane {

std::string mcp_token_secret_name(std::string_view id) { return "mcp_" + std::string(id) + "_token"; }

std::string mcp_env_secret_name(std::string_view id, std::string_view variable) {
    return "mcp_" + std::string(id) + "_env_" + std::string(variable);
}

std::string runner_env_secret_name(std::string_view id, std::string_view variable) {
    return "runner_" + std::string(id) + "_env_" + std::string(variable);
}

void take_mcp_secrets(SecretPlan& plan, const std::string& id, McpServerConfig& server) {
    plan.take(server.auth, mcp_token_secret_name(id));
    for (auto& [variable, value] : server.env) plan.take(value, mcp_env_secret_name(id, variable));
}

void take_runner_secrets(SecretPlan& plan, RunnerConfig& runner) {
    for (auto& [variable, value] : runner.env) plan.take(value, runner_env_secret_name(runner.id, variable));
}

SecretPlan take_config_secrets(AppConfig& config) {
    SecretPlan plan;
    for (auto& [id, server] : config.mcp) take_mcp_secrets(plan, id, server);
    for (RunnerConfig& runner : config.runners) take_runner_secrets(plan, runner);
    for (auto& [id, account] : config.email) plan.take(account.password, "email_" + id + "_password");
    for (auto& [id, calendar] : config.calendars) plan.take(calendar.password, "calendar_" + id + "_password");
    for (TriggerConfig& trigger : config.triggers) plan.take(trigger.token, "hook_" + trigger.id + "_token");
    SpeechConfig& speech = config.speech;
    plan.take(speech.stt_secret, "stt_api_key");
    plan.take(speech.tts_secret, speech.tts_kind == "elevenlabs" ? "elevenlabs_api_key" : "tts_api_key");
    plan.take(config.phone.api_secret, "telnyx_api_key");
    plan.take(config.media.images_secret, "images_api_key");
    for (auto& [kind, cloud] : config.media.cloud) plan.take(cloud.secret, "media_cloud_" + kind + "_key");
    return plan;
}

RunnerConfig with_runner_secrets(RunnerConfig runner, const Secrets& secrets) {
    for (auto& [variable, value] : runner.env) value = resolve_secret_ref(secrets, value);
    return runner;
}

}  // namespace corvane

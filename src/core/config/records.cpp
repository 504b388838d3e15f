#include "core/config/records.hpp"

#include <cstdlib>

namespace corvane {

const char* to_text(ProviderKind kind) {
    switch (kind) {
        case ProviderKind::anthropic: return "anthropic";
        case ProviderKind::openai_compat: return "openai_compat";
        case ProviderKind::ollama: return "ollama";
    }
    return "";
}

const char* to_text(Locality locality) {
    return locality == Locality::local ? "local" : "cloud";
}

const char* to_text(McpServerKind kind) {
    return kind == McpServerKind::stdio ? "stdio" : "http";
}

const char* to_text(TriggerKind kind) {
    switch (kind) {
        case TriggerKind::cron: return "cron";
        case TriggerKind::watch: return "watch";
        case TriggerKind::webhook: return "webhook";
        case TriggerKind::mail: return "mail";
    }
    return "";
}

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
    const char* env = std::getenv("MG_ACCOUNT_URL");
    if (env && *env) return env;
    return "https://accounts.corvane.app/account/";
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

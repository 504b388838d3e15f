// The settings records: their defaults and documents, and the field tables of the node, its server,
// tool folders, sync and account and of the whole config.toml. The tables of the services
// (records_services.cpp) and of the team and its work (records_team.cpp) are compiled apart.
#include "core/common/env_settings.hpp"
#include "core/config/records.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/config/records_codec.hpp"

namespace corvane::rec {

// Ties each settings key to a struct member through a field table, and turns the text of
// config.toml into an AppConfig and back. Reading goes from text to a rec::Value tree and from
// there through the tables into the record; nested records such as SyncConfig's peers use their
// own table. The key text and the member pointer are separate, so renaming a member leaves the
// file format alone while changing the quoted text does not. A required entry has no fallback,
// whereas a field left out keeps the struct's default, which for some members comes from the
// functions at the end.
CVN_RECORD(NodeConfig, required("id", &NodeConfig::id), required("name", &NodeConfig::name))
CVN_RECORD(ServerConfig, field("bind", &ServerConfig::bind), field("port", &ServerConfig::port),
           field("require_auth", &ServerConfig::require_auth))
CVN_RECORD(ToolsConfig, field("roots", &ToolsConfig::roots), field("web_local", &ToolsConfig::web_local))
CVN_RECORD(PeerConfig, required("id", &PeerConfig::id), field("name", &PeerConfig::name),
           field("addresses", &PeerConfig::addresses))
CVN_RECORD(SyncConfig, field("enabled", &SyncConfig::enabled), field("relay_url", &SyncConfig::relay_url),
           field("interval_secs", &SyncConfig::interval_secs), field("peers", &SyncConfig::peers),
           field("removed", &SyncConfig::removed))
CVN_RECORD(LocalBackup, field("enabled", &LocalBackup::enabled), field("folder", &LocalBackup::folder),
           field("every_minutes", &LocalBackup::every_minutes), field("include", &LocalBackup::include),
           field("keep", &LocalBackup::keep), field("last_run", &LocalBackup::last_run),
           field("last_error", &LocalBackup::last_error))
CVN_RECORD(AccountConfig, field("service_url", &AccountConfig::service_url), field("name", &AccountConfig::name),
           field("email", &AccountConfig::email), field("account_id", &AccountConfig::account_id),
           field("share_chats", &AccountConfig::share_chats), field("report_errors", &AccountConfig::report_errors),
           field("pending", &AccountConfig::pending), field("skipped", &AccountConfig::skipped),
           field("wrapped_key", &AccountConfig::wrapped_key), field("backup", &AccountConfig::backup),
           field("last_backup", &AccountConfig::last_backup),
           field("last_backup_attempt", &AccountConfig::last_backup_attempt),
           field("last_backup_error", &AccountConfig::last_backup_error),
           field("local_backup", &AccountConfig::local_backup))
CVN_RECORD(AppConfig, required("node", &AppConfig::node), field("sync", &AppConfig::sync),
           field("speech", &AppConfig::speech), field("phone", &AppConfig::phone), field("media", &AppConfig::media),
           field("runners", &AppConfig::runners), field("training_python", &AppConfig::training_python),
           field("account", &AppConfig::account), field("tools", &AppConfig::tools), field("mcp", &AppConfig::mcp),
           field("triggers", &AppConfig::triggers), field("email", &AppConfig::email),
           field("calendars", &AppConfig::calendars), field("server", &AppConfig::server),
           field("providers", &AppConfig::providers), field("office", &AppConfig::office),
           field("default_model", &AppConfig::default_model), field("compact_at", &AppConfig::compact_at))

CVN_RECORD_INSTANTIATE(NodeConfig)
CVN_RECORD_INSTANTIATE(ServerConfig)
CVN_RECORD_INSTANTIATE(ToolsConfig)
CVN_RECORD_INSTANTIATE(PeerConfig)
CVN_RECORD_INSTANTIATE(SyncConfig)
CVN_RECORD_INSTANTIATE(LocalBackup)
CVN_RECORD_INSTANTIATE(AccountConfig)
CVN_RECORD_INSTANTIATE(AppConfig)

}  // namespace corvane::rec

namespace corvane {

// These eight names match the tables and instantiations above, but stand in corvane, outside
// corvane::rec. A record added to one list belongs in the others too.
CVN_RECORD_DOCUMENTS(NodeConfig)
CVN_RECORD_DOCUMENTS(ServerConfig)
CVN_RECORD_DOCUMENTS(ToolsConfig)
CVN_RECORD_DOCUMENTS(PeerConfig)
CVN_RECORD_DOCUMENTS(SyncConfig)
CVN_RECORD_DOCUMENTS(LocalBackup)
CVN_RECORD_DOCUMENTS(AccountConfig)
CVN_RECORD_DOCUMENTS(AppConfig)

AppConfig app_config_from_toml(std::string_view text) { return record_from_toml<AppConfig>(text); }

// For a text holding just a [server] table with port = 9000, first_node is called once, node_added
// becomes true, and the server keeps its default bind of 0.0.0.0. With a [node] table that lacks
// its id, first_node is not called and the required entry makes the read fail.
AppConfig app_config_from_toml(std::string_view text, const std::function<NodeConfig()>& first_node,
                               bool& node_added) {
    // Cleared before anything can throw, so a text that does not parse leaves it false. It says
    // something about a config only after a normal return.
    node_added = false;
    try {
        rec::Value root = rec::parse_toml(text);
        // Only top-level names are compared, and the value's type is not looked at: `node = 3`
        // counts as present and goes on to read_record.
        const bool has_node = std::any_of(root.members.begin(), root.members.end(),
                                          [](const auto& member) { return member.first == "node"; });
        if (!has_node) {
            // The node is written in the same format as the parsed tree, so read_record below
            // takes it like one from the text. The flag is set afterwards, so it stays false if
            // first_node throws.
            root.add("node", rec::write_record(first_node(), rec::Format::Toml));
            node_added = true;
        }
        return rec::read_record<AppConfig>(root, rec::Format::Toml);
    } catch (const rec::ReadError& e) {
        // The error is placed by looking at the text again, which is why it is caught here, where
        // the text is at hand. Exceptions of other types pass through unchanged.
        throw Error(rec::format_toml_error(text, e));
    }
}
// Works from the record alone, so keys that no field table names are absent from the result; the
// overload below takes the replaced text to keep them.
std::string app_config_to_toml(const AppConfig& config) { return record_to_toml(config); }
std::string app_config_to_toml(const AppConfig& config, std::string_view before) {
    return record_to_toml_over(config, before);
}

// The names come from the EnumTraits tables in records_codec.hpp, so a new enumerator needs a row
// there and a larger array size.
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
// The capital letter differs from the phone provider's "telnyx"; the two texts are not
// interchangeable in an exact comparison.
std::string default_transcription_engine() {
    return "Telnyx";
}
std::string default_email_auth() {
    return "password";
}
std::string default_calendar_kind() {
    return "caldav";
}

// Runs whenever an AccountConfig is built with its defaults, so the environment is read at that
// moment; a service_url in the file replaces the result.
std::string default_account_service_url() {
    const char* env = env_text("MG_ACCOUNT_URL");
    // A variable that is set but empty counts as unset, and both give "/account/".
    if (env && *env) return env;
    // The account service this node hosts itself (account_client's resolve_service_url).
    return "/account/";
}

// Serves as the default of AppConfig::phone, so it applies when there is no [phone] table at all.
// A [phone] table holding only enabled = true instead gets PhoneConfig's own defaults: provider
// "telnyx", voice "female" and automatic SMS replies on.
PhoneConfig PhoneConfig::when_section_missing() {
    // Starts from the ordinary defaults and undoes four of them, so a member added to PhoneConfig
    // keeps its usual default here unless it is reset below.
    PhoneConfig p;
    p.provider.clear();
    p.voice.clear();
    p.transcription_engine.clear();
    p.auto_reply_sms = false;
    return p;
}

}  // namespace corvane

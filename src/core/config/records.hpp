// The records of config.toml, agent.toml and project.toml: plain values with the members in the
// order the files declare them. The default member values are what a record reads as when its
// table leaves a key out. Their field tables are in config/records*.cpp; any of them reads and writes
// through the templates of record/record_io.hpp, and the documents have the functions below.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;

enum class ProviderKind { anthropic, openai_compat, ollama };
enum class Locality { local, cloud };
enum class McpServerKind { stdio, http };
enum class TriggerKind { cron, watch, webhook, mail };

const char* to_text(ProviderKind kind);
const char* to_text(Locality locality);
const char* to_text(McpServerKind kind);
const char* to_text(TriggerKind kind);

// ---- node, server, tool folders, sync -----------------------------------------------------------

struct NodeConfig {
    std::string id;    // required
    std::string name;  // required
    bool operator==(const NodeConfig&) const = default;
};

struct ServerConfig {
    std::string bind = "0.0.0.0";
    uint16_t port = 7788;
    bool require_auth = false;
    bool operator==(const ServerConfig&) const = default;
};

struct ToolsConfig {
    Texts roots;
    // The web tools may reach loopback and private addresses (this computer, its local network).
    bool web_local = false;
    bool operator==(const ToolsConfig&) const = default;
};

struct PeerConfig {
    std::string id;  // required
    std::string name;
    Texts addresses;
    bool operator==(const PeerConfig&) const = default;
};

struct SyncConfig {
    bool enabled = true;
    OptText relay_url;
    uint64_t interval_secs = 30;
    std::vector<PeerConfig> peers;
    // The ids of computers removed from the paired ones: refused until paired again by a code. Left
    // out (none) rather than empty.
    std::optional<Texts> removed;
    bool operator==(const SyncConfig&) const = default;
};

// ---- providers, tool servers, runners -----------------------------------------------------------

// One configured language-model service ([providers.<id>]).
struct ProviderConfig {
    ProviderKind kind = ProviderKind::openai_compat;  // required
    std::string base_url;                              // required
    Locality locality = Locality::cloud;               // required
    OptText secret;  // the bare name of a secrets.toml entry holding the key
    Texts models;
    OptText label;
    OptText service;
    OptText workspace_id;
    bool enabled = true;
    bool operator==(const ProviderConfig&) const = default;
};

// One configured MCP tool server ([mcp.<id>]).
struct McpServerConfig {
    OptText label;
    McpServerKind kind = McpServerKind::stdio;  // required
    OptText command;
    Texts args;
    std::map<std::string, std::string> env;
    OptText url;
    OptText auth;
    bool enabled = true;
    std::string description;
    bool operator==(const McpServerConfig&) const = default;
};

// A supervised background program ([[runners]]).
struct RunnerConfig {
    std::string id;  // required
    std::string name;
    std::string command;  // required
    Texts args;
    OptText cwd;
    std::unordered_map<std::string, std::string> env;
    bool autostart = false;
    OptText health_url;
    std::string description;
    bool operator==(const RunnerConfig&) const = default;
};

// ---- media --------------------------------------------------------------------------------------

struct CloudMedia {
    std::string service;  // required
    std::string url;
    std::string model;
    std::string secret;
    bool operator==(const CloudMedia&) const = default;
};

struct CustomMedia {
    std::string repo;   // required
    std::string kind;   // required
    std::string label;  // required
    std::string license;
    float size_gb = 0;
    float part_gb = 0;
    bool gated = false;
    bool operator==(const CustomMedia&) const = default;
};

struct MediaConfig {
    OptText comfy_url;
    OptText images_url;
    OptText images_model;
    OptText images_secret;
    OptText image_checkpoint;
    uint64_t timeout_secs = 1200;
    OptText image_model;
    OptText video_model;
    OptText music_model;
    OptText hearing_model;
    OptText speaking_voice;
    std::vector<CustomMedia> custom;
    std::map<std::string, std::string> on;
    bool share = true;
    bool defaults_fixed = false;
    std::map<std::string, CloudMedia> cloud;
    bool operator==(const MediaConfig&) const = default;
};

// ---- speech, phone, office ----------------------------------------------------------------------

struct SpeechConfig {
    OptText stt_kind;
    OptText stt_url;
    OptText stt_model;
    OptText stt_command;
    OptText stt_secret;
    OptText tts_kind;
    OptText tts_url;
    OptText tts_model;
    OptText tts_voice;
    OptText tts_secret;
    OptText on_node;
    bool operator==(const SpeechConfig&) const = default;
};

std::string default_phone_provider();        // "telnyx"
std::string default_phone_voice();           // "female"
std::string default_transcription_engine();  // "Telnyx"

struct PhoneRule {
    std::string agent;  // required
    std::string label;
    std::string kind;
    std::string hours;
    std::string tz;
    std::vector<uint8_t> days;
    Texts caller_prefixes;
    Texts our_numbers;
    std::string group;
    uint32_t weight = 1;
    bool operator==(const PhoneRule&) const = default;
};

struct PhoneConfig {
    bool enabled = false;
    std::string provider = default_phone_provider();
    OptText api_secret;
    OptText connection_id;
    OptText messaging_profile_id;
    Texts numbers;
    OptText agent;
    std::vector<PhoneRule> rules;
    Texts outbound_agents;
    std::string voice = default_phone_voice();
    std::string transcription_engine = default_transcription_engine();
    bool auto_reply_sms = true;
    OptText instructions;
    // The carrier's public key (standard Base64 of 32 bytes, from its portal), under which it signs
    // the events it posts to this computer; without it those events are refused.
    OptText webhook_public_key;
    bool operator==(const PhoneConfig&) const = default;

    // What a configuration without any phone table holds: empty texts and no automatic replies.
    static PhoneConfig when_section_missing();
};

struct OfficeConfig {
    std::string address = "http://localhost:8080";
    bool enabled = false;
    bool operator==(const OfficeConfig&) const = default;
};

// ---- automations, e-mail, calendars, account ----------------------------------------------------

struct TriggerConfig {
    std::string id;  // required
    OptText label;
    TriggerKind kind = TriggerKind::cron;  // required
    std::string agent;                     // required
    OptText project;
    OptText model;
    bool enabled = true;
    OptText schedule;
    OptText path;
    OptText token;
    OptText account;
    std::string prompt;  // required
    std::string description;
    bool via_rendezvous = false;
    bool operator==(const TriggerConfig&) const = default;
};

std::string default_email_auth();     // "password"
std::string default_calendar_kind();  // "caldav"

struct EmailAccount {
    OptText label;
    std::string address;  // required
    std::string imap_host;  // required
    uint16_t imap_port = 993;
    std::string smtp_host;  // required
    uint16_t smtp_port = 465;
    std::string user;      // required
    std::string password;  // required
    std::string auth = default_email_auth();
    bool enabled = true;
    std::string display_name;
    bool operator==(const EmailAccount&) const = default;
};

struct CalendarAccount {
    OptText label;
    std::string kind = default_calendar_kind();
    std::string url;
    std::string user;
    std::string password;
    std::string calendar;
    bool enabled = true;
    bool operator==(const CalendarAccount&) const = default;
};

struct LocalBackup {
    bool enabled = false;
    OptText folder;
    uint32_t every_minutes = 1440;
    Texts include;
    uint32_t keep = 5;
    OptText last_run;
    OptText last_error;
    bool operator==(const LocalBackup&) const = default;
};

// The account service's base address: "/account/", the service this node hosts itself (a path alone
// names this node's own listener); MG_ACCOUNT_URL points it elsewhere.
std::string default_account_service_url();

struct AccountConfig {
    std::string service_url = default_account_service_url();
    OptText name;
    OptText email;
    OptText account_id;
    bool share_chats = false;
    bool report_errors = false;
    bool pending = false;
    bool skipped = false;
    OptText wrapped_key;
    bool backup = false;
    OptText last_backup;
    // The latest scheduled cloud backup this computer started (when, on the UTC wall clock), and why
    // it failed; the error is cleared by the next backup that succeeds.
    OptText last_backup_attempt;
    OptText last_backup_error;
    LocalBackup local_backup;
    bool operator==(const AccountConfig&) const = default;
};

// ---- the whole of config.toml -------------------------------------------------------------------

struct AppConfig {
    NodeConfig node;  // required
    SyncConfig sync;
    SpeechConfig speech;
    PhoneConfig phone = PhoneConfig::when_section_missing();
    MediaConfig media;
    std::vector<RunnerConfig> runners;
    OptText training_python;
    AccountConfig account;
    ToolsConfig tools;
    std::map<std::string, McpServerConfig> mcp;
    std::vector<TriggerConfig> triggers;
    std::map<std::string, EmailAccount> email;
    std::map<std::string, CalendarAccount> calendars;
    std::optional<ServerConfig> server;
    std::map<std::string, ProviderConfig> providers;
    OfficeConfig office;
    OptText default_model;
    std::optional<uint8_t> compact_at;
    bool operator==(const AppConfig&) const = default;
};

// ---- agent.toml and project.toml ----------------------------------------------------------------

struct AgentSpec {
    std::string name;  // required
    std::string role;
    OptText default_model;
    Texts allowed_models;
    std::optional<Locality> locality;
    OptText home;
    std::optional<Texts> folders;
    Texts tools;
    bool can_write_team_memory = false;
    bool can_read_team_memory = true;
    OptText voice;
    Texts directs;
    std::string summary;
    OptText desktop_mode;
    OptText office;
    bool operator==(const AgentSpec&) const = default;
};

struct ProjectSpec {
    std::string name;  // required
    std::string description;
    OptText default_model;
    bool archived = false;
    bool operator==(const ProjectSpec&) const = default;
};

// ---- JSON-only records --------------------------------------------------------------------------

// One fine-tuning order (the training start request and the `request` of job.json).
struct TrainRequest {
    std::string name;        // required
    std::string start_file;  // required
    std::string dataset;     // required
    std::optional<double> epochs;
    std::optional<double> lr;
    std::optional<uint32_t> rank;
    OptText quant;
    bool keep_adapter = false;
    bool adapter_only = false;
    bool operator==(const TrainRequest&) const = default;
};

// One entry of the download registry as the node API hands it out.
struct DownloadState {
    std::string key;
    std::string label;
    uint64_t completed = 0;
    uint64_t total = 0;
    bool approx = false;
    uint64_t speed = 0;
    std::string state;
    OptText error;
    bool operator==(const DownloadState&) const = default;
};

// ---- the documents ------------------------------------------------------------------------------

// The whole of config.toml. Errors carry "TOML parse error at line L, column C" and the place.
AppConfig app_config_from_toml(std::string_view text);
// The same for a config.toml that may leave out its [node] table, as one written by hand before the
// first start does: `first_node` is asked for the node then, and `node_added` is set. A [node] that
// is there is read as it is, faults and all.
AppConfig app_config_from_toml(std::string_view text, const std::function<NodeConfig()>& first_node,
                               bool& node_added);
// Fails only with "out-of-range value for u64 type" (a u64 above what TOML can hold).
std::string app_config_to_toml(const AppConfig& config);
// The same, keeping what `before`, the config.toml it replaces, holds that this copy does not know
// (record_to_toml_over, record_io.hpp): the settings a newer copy of the program wrote there.
std::string app_config_to_toml(const AppConfig& config, std::string_view before);

AgentSpec agent_spec_from_toml(std::string_view text);
std::string agent_spec_to_toml(const AgentSpec& spec);

ProjectSpec project_spec_from_toml(std::string_view text);
std::string project_spec_to_toml(const ProjectSpec& spec);

// Write agent.toml or project.toml at `file` as write_record_toml_file does (record_io.hpp): the
// keys of the file there that the record does not know stay in it.
void write_agent_spec_file(const std::filesystem::path& file, const AgentSpec& spec);
void write_project_spec_file(const std::filesystem::path& file, const ProjectSpec& spec);

// The download registry's entry, as the API hands it out (members sorted by name).
nlohmann::json download_state_to_json(const DownloadState& state);

}  // namespace corvane

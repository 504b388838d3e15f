// The field tables of every settings record, and the document readers and writers built on them.
#include "core/record/record_io.hpp"

#include <nlohmann/json.hpp>

#include "core/record/record_codec.hpp"

namespace corvane::rec {

template <>
struct EnumTraits<ProviderKind> {
    static constexpr std::array<std::pair<const char*, ProviderKind>, 3> values{{
        {"anthropic", ProviderKind::anthropic},
        {"openai_compat", ProviderKind::openai_compat},
        {"ollama", ProviderKind::ollama},
    }};
};
template <>
struct EnumTraits<Locality> {
    static constexpr std::array<std::pair<const char*, Locality>, 2> values{{
        {"local", Locality::local},
        {"cloud", Locality::cloud},
    }};
};
template <>
struct EnumTraits<McpServerKind> {
    static constexpr std::array<std::pair<const char*, McpServerKind>, 2> values{{
        {"stdio", McpServerKind::stdio},
        {"http", McpServerKind::http},
    }};
};
template <>
struct EnumTraits<TriggerKind> {
    static constexpr std::array<std::pair<const char*, TriggerKind>, 4> values{{
        {"cron", TriggerKind::cron},
        {"watch", TriggerKind::watch},
        {"webhook", TriggerKind::webhook},
        {"mail", TriggerKind::mail},
    }};
};

CVN_RECORD(NodeConfig, required("id", &NodeConfig::id), required("name", &NodeConfig::name))
CVN_RECORD(ServerConfig, field("bind", &ServerConfig::bind), field("port", &ServerConfig::port),
           field("require_auth", &ServerConfig::require_auth))
CVN_RECORD(ToolsConfig, field("roots", &ToolsConfig::roots))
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
           field("auto_reply_sms", &PhoneConfig::auto_reply_sms), field("instructions", &PhoneConfig::instructions))
CVN_RECORD(OfficeConfig, field("address", &OfficeConfig::address), field("enabled", &OfficeConfig::enabled))

CVN_RECORD(TriggerConfig, required("id", &TriggerConfig::id), field("label", &TriggerConfig::label),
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


// Other field tables hold these records too (request bodies carry whole settings records).
#define CVN_SETTINGS_INSTANTIATE(R)                       \
    template R read_record<R>(const Value&, Format);      \
    template Value write_record<R>(const R&, Format);     \
    template R read_record_json<R>(JsonReader&);
CVN_SETTINGS_RECORDS(CVN_SETTINGS_INSTANTIATE)
#undef CVN_SETTINGS_INSTANTIATE

namespace {

nlohmann::ordered_json to_json(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return v.boolean;
        case Value::Kind::Int: return v.integer;
        case Value::Kind::UInt: return v.unsigned_integer;
        case Value::Kind::Float: return v.number;
        case Value::Kind::String:
        case Value::Kind::DateTime: return v.text;
        case Value::Kind::Array: {
            auto a = nlohmann::ordered_json::array();
            for (const auto& item : v.items) a.push_back(to_json(item));
            return a;
        }
        case Value::Kind::Table: {
            auto o = nlohmann::ordered_json::object();
            for (const auto& [k, m] : v.members) o[k] = to_json(m);
            return o;
        }
    }
    return nullptr;
}

Value from_json(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return Value{};
        case nlohmann::json::value_t::boolean: return Value::of_bool(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value::of_int(j.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return Value::of_uint(j.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return Value::of_float(j.get<double>());
        case nlohmann::json::value_t::string: return Value::of_text(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            Value a = Value::array();
            for (const auto& item : j) a.items.push_back(from_json(item));
            return a;
        }
        case nlohmann::json::value_t::object: {
            Value t = Value::table();
            for (auto it = j.begin(); it != j.end(); ++it) t.add(it.key(), from_json(it.value()));
            return t;
        }
        default: return Value{};
    }
}

template <class R>
R read_toml_document(std::string_view text) {
    try {
        return read_record<R>(parse_toml(text), Format::Toml);
    } catch (const ReadError& e) {
        throw Error(format_toml_error(text, e));
    }
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const Value& v) { return to_json(v); }

}  // namespace corvane::rec

namespace corvane {

template <class R>
R record_from_toml(std::string_view text) {
    return rec::read_toml_document<R>(text);
}

template <class R>
std::string record_to_toml(const R& record) {
    return rec::emit_toml(rec::write_record(record, rec::Format::Toml));
}

template <class R>
R record_from_json_text(std::string_view text) {
    return rec::read_record<R>(rec::parse_json(text), rec::Format::Json);
}

template <class R>
R record_from_json(const nlohmann::json& value) {
    return rec::read_record<R>(rec::from_json(value), rec::Format::Json);
}


#define CVN_INSTANTIATE(R)                                                  \
    template R record_from_toml<R>(std::string_view);                      \
    template std::string record_to_toml<R>(const R&);                      \
    template R record_from_json_text<R>(std::string_view);                      \
    template R record_from_json<R>(const nlohmann::json&);                 \
    template nlohmann::ordered_json record_to_json<R>(const R&);

CVN_INSTANTIATE(NodeConfig)
CVN_INSTANTIATE(ServerConfig)
CVN_INSTANTIATE(ToolsConfig)
CVN_INSTANTIATE(PeerConfig)
CVN_INSTANTIATE(SyncConfig)
CVN_INSTANTIATE(ProviderConfig)
CVN_INSTANTIATE(McpServerConfig)
CVN_INSTANTIATE(RunnerConfig)
CVN_INSTANTIATE(CloudMedia)
CVN_INSTANTIATE(CustomMedia)
CVN_INSTANTIATE(MediaConfig)
CVN_INSTANTIATE(SpeechConfig)
CVN_INSTANTIATE(PhoneRule)
CVN_INSTANTIATE(PhoneConfig)
CVN_INSTANTIATE(OfficeConfig)
CVN_INSTANTIATE(TriggerConfig)
CVN_INSTANTIATE(EmailAccount)
CVN_INSTANTIATE(CalendarAccount)
CVN_INSTANTIATE(LocalBackup)
CVN_INSTANTIATE(AccountConfig)
CVN_INSTANTIATE(AppConfig)
CVN_INSTANTIATE(AgentSpec)
CVN_INSTANTIATE(ProjectSpec)
CVN_INSTANTIATE(TrainRequest)
CVN_INSTANTIATE(DownloadState)

#undef CVN_INSTANTIATE

// The settings records that the node API takes as whole request bodies.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(AgentSpec)
CVN_BODY(ProjectSpec)
CVN_BODY(LocalBackup)
CVN_BODY(RunnerConfig)
CVN_BODY(TrainRequest)
CVN_BODY(TriggerConfig)
#undef CVN_BODY

AppConfig app_config_from_toml(std::string_view text) {
    return record_from_toml<AppConfig>(text);
}
std::string app_config_to_toml(const AppConfig& config) {
    return record_to_toml(config);
}
AgentSpec agent_spec_from_toml(std::string_view text) {
    return record_from_toml<AgentSpec>(text);
}
std::string agent_spec_to_toml(const AgentSpec& spec) {
    return record_to_toml(spec);
}
ProjectSpec project_spec_from_toml(std::string_view text) {
    return record_from_toml<ProjectSpec>(text);
}
std::string project_spec_to_toml(const ProjectSpec& spec) {
    return record_to_toml(spec);
}

nlohmann::json download_state_to_json(const DownloadState& state) {
    return nlohmann::json(record_to_json(state));
}

}  // namespace corvane

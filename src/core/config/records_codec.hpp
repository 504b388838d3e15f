// The settings records as the record codec sees them: the texts of their enumerations, and each
// record declared for the field tables of other areas (request bodies and services.json hold whole
// settings records). The field tables themselves are in config/records*.cpp. Include it only from a
// .cpp file that describes records.
#pragma once
#include "core/config/records.hpp"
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

#define CVN_SETTINGS_RECORDS(X)                                                                     \
    X(NodeConfig) X(ServerConfig) X(ToolsConfig) X(PeerConfig) X(SyncConfig) X(ProviderConfig)      \
        X(McpServerConfig) X(RunnerConfig) X(CloudMedia) X(CustomMedia) X(MediaConfig)             \
            X(SpeechConfig) X(PhoneRule) X(PhoneConfig) X(OfficeConfig) X(TriggerConfig)           \
                X(EmailAccount) X(CalendarAccount) X(LocalBackup) X(AccountConfig) X(AppConfig)    \
                    X(AgentSpec) X(ProjectSpec) X(TrainRequest) X(DownloadState)

CVN_SETTINGS_RECORDS(CVN_RECORD_EXTERN)

}  // namespace corvane::rec

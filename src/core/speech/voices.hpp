// The voices (and, where the service has a choice, the models) the configured speaking service
// offers, so that the settings page lets the person pick one by name: asked of Microsoft Azure,
// Google Cloud, Cartesia and ElevenLabs with the stored key; fixed lists for Deepgram and
// OpenAI-compatible servers (Groq's own when the address is on its API host). Made afresh on every
// call; nothing is kept, and settings and secrets are only read.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/http_client.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

// One entry of a list: the id the service expects and the name shown to the person.
struct VoiceChoice {
    std::string id;
    std::string name;
    bool operator==(const VoiceChoice&) const = default;
};

struct VoiceLists {
    std::vector<VoiceChoice> voices;
    std::vector<VoiceChoice> models;
};

// The lists for the speech settings' tts_kind; both empty for the engine and for no kind. Each
// request goes through `http` and may take 20 s. Throws Error with the person's text.
boost::asio::awaitable<VoiceLists> list_voices(SpeechConfig config, Secrets secrets,
                                               std::shared_ptr<const HttpClient> http);

// Built-in names made into entries: the name as id and, titled, its first character upper-cased;
// plain, the name as both; aura, "aura-2-<name>-en" named by the titled name.
std::vector<VoiceChoice> voice_entry_titled(const std::vector<std::string_view>& names);
std::vector<VoiceChoice> voice_entry_plain(const std::vector<std::string_view>& names);
std::vector<VoiceChoice> voice_entry_aura(const std::vector<std::string_view>& names);

// One entry of a service's answer as a choice; nothing when the entry is to be left out.
std::optional<VoiceChoice> parse_azure_voice(const nlohmann::json& entry);
std::optional<VoiceChoice> parse_google_voice(const nlohmann::json& entry);
std::optional<VoiceChoice> parse_cartesia_voice(const nlohmann::json& entry);
std::optional<VoiceChoice> parse_elevenlabs_voice(const nlohmann::json& entry);
std::optional<VoiceChoice> parse_elevenlabs_model(const nlohmann::json& entry);

// The models of ElevenLabs' model list (its answer, an array) that can speak, in its order: every
// entry whose `can_do_text_to_speech` is not false, as parse_elevenlabs_model reads it (entries it
// leaves out are dropped). Speech-to-text models say false there.
std::vector<VoiceChoice> elevenlabs_tts_models(const nlohmann::json& answer);

}  // namespace corvane

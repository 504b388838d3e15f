// The program's settings from the environment, all of them in one table: each variable's name, what
// it means and what applies when it is not set. The README's list of them is this table as
// `env_settings_list` writes it (a test compares the two), so a new variable goes here first.
//
// Code reads them only through `env_text` with a name the table lists; a name it does not list
// does not compile.
#pragma once
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct EnvSetting {
    std::string_view name;
    std::string_view meaning;
    std::string_view fallback;  // what applies when the variable is not set
};

inline constexpr EnvSetting kEnvSettings[] = {
    {"MG_DATA_DIR", "the data folder", "~/.local/share/corvane"},
    {"MG_WEB_DIR", "a folder whose files the web page is served from before the built-in ones", "none"},
    {"MG_ACCOUNT_URL", "the account service this computer signs in at", "the one this node hosts (/account/)"},
    {"MG_CA_FILE", "a PEM bundle trusted in place of the system's roots for mail, calendar and Google sign-in",
     "the system's roots"},
    {"MG_CHROME", "the browser program the browser tools run", "the first Chromium-like browser on PATH"},
    {"MG_MCP_PROGRESS_MS", "how often, in milliseconds, a streamed MCP answer says its call still runs", "15000"},
    {"MG_MODEL_SILENCE_SECS", "how long, in seconds, a model service may stay silent before a turn gives up on it",
     "60, or 600 for a service on this computer"},
    {"MG_ENGINE_PORT", "the port of the media engine on 127.0.0.1", "7792"},
    {"MG_RUNNER_PORT", "the port of the model runner on 127.0.0.1", "7791"},
    {"MG_HUB_URL", "the model hub that models and the media engine's weights come from", "https://huggingface.co"},
    {"MG_KOKORO_URL", "where the media engine fetches its voices", "the engine's own default"},
    {"MG_UPDATE_URL", "the address of the signed update manifest", "the built-in one"},
    {"MG_UPDATE_KEY", "the public key (hex) the update manifest is checked with", "the built-in one"},
    {"MG_RELEASES_URL", "where release downloads come from", "https://github.com"},
    {"MG_RELEASES_API_URL", "where release listings come from", "MG_RELEASES_URL when set, else https://api.github.com"},
    {"MG_RUNNER_PINS", "SHA-256 pins of runner archives, build=hex separated by commas", "none"},
    {"MG_CONVERTER_PINS", "SHA-256 pins of the model converter's source archives, build=hex separated by commas",
     "none"},
    {"MG_NODE_DIST_URL", "where Node.js downloads come from", "https://nodejs.org"},
    {"MG_PYPI_URL", "the Python package index", "https://pypi.org"},
    {"MG_TORCH_INDEX_URL", "the index that CPU builds of torch come from", "https://download.pytorch.org"},
    {"MG_OLLAMA_BIN", "the ollama program", "ollama"},
    {"MG_UI_PACK_KEY", "the whole key text interface packs are checked with", "the built-in one"},
    {"MG_OPENAI_URL", "the OpenAI image service", "https://api.openai.com"},
    {"MG_FAL_URL", "the fal queue", "https://queue.fal.run"},
    {"MG_DEEPGRAM_URL", "the Deepgram speech service", "https://api.deepgram.com"},
    {"MG_ELEVENLABS_URL", "the ElevenLabs speech service", "https://api.elevenlabs.io"},
    {"MG_CARTESIA_URL", "the Cartesia speech service", "https://api.cartesia.ai"},
    {"MG_GOOGLE_STT_URL", "Google's speech recognition", "https://speech.googleapis.com"},
    {"MG_GOOGLE_TTS_URL", "Google's speech synthesis", "https://texttospeech.googleapis.com"},
    {"MG_AZURE_STT_URL", "Azure's speech recognition, {region} where the region goes",
     "https://{region}.stt.speech.microsoft.com"},
    {"MG_AZURE_TTS_URL", "Azure's speech synthesis, {region} where the region goes",
     "https://{region}.tts.speech.microsoft.com"},
    {"MG_TELNYX_BASE", "the phone carrier's interface", "https://api.telnyx.com/v2"},
    {"MG_GOOGLE_ACCOUNTS_URL", "Google's consent page", "https://accounts.google.com"},
    {"MG_GOOGLE_TOKEN_URL", "Google's token endpoint", "https://oauth2.googleapis.com"},
    {"MG_GOOGLE_API_URL", "Google's Calendar interface", "https://www.googleapis.com"},
    {"CVN_SELFTEST_MIC", "\"1\" runs the microphone self-test in the window a few seconds after it opens", "off"},
};

// A variable's name that the table lists, checked when the program is compiled.
class EnvName {
public:
    consteval EnvName(const char* name) : name_(name) {
        bool listed = false;
        for (const EnvSetting& s : kEnvSettings) listed = listed || s.name == std::string_view(name);
        if (!listed) throw "an environment variable the table in env_settings.hpp does not list";
    }
    const char* c_str() const { return name_; }

private:
    const char* name_;
};

// The variable's value as the environment holds it; null when it is not set. Inline, so that the
// window's module, loaded apart from the program's objects, reads through the table too.
inline const char* env_text(EnvName name) { return std::getenv(name.c_str()); }

// The value when the variable is set and not empty.
std::optional<std::string> env_filled(EnvName name);

// The table as the README lists it: one line a variable, "- `NAME`: meaning (default: fallback)".
std::string env_settings_list();

}  // namespace corvane

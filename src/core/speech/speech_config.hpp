// What hearing (speech to text) and speaking (text to speech) share: when the speech settings count
// as set up, the defaults each kind falls back on, how a service key is found, the WAV reader of the
// services that want raw samples, the addresses of the outside speech services, the limits of their
// requests, the local voice engine's requests and scratch files, and the refusal texts every speech
// call uses.
//
// Everything here is a plain function of its inputs: nothing reads or writes files or settings.
// Outside addresses are built from values that came from the person or a service only through
// percent-encoding; an Azure region that is not lower-case letters and digits counts as no region,
// so it can never change the host a key is sent to.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

class BlockingPool;

// ---- readiness and defaults ----------------------------------------------------------------------

// The hearing (stt_kind) or speaking (tts_kind) kind in force: the one the settings name, or
// "engine" (the app's own voice engine on this computer) when none is set or it is empty, as the
// Voice page says: both run on this computer by default.
std::string hearing_kind(const SpeechConfig& config);
std::string speaking_kind(const SpeechConfig& config);

// Whether the hearing (stt_*) or speaking (tts_*) settings hold what the kind in force needs to be
// tried; a kind is compared exactly. Keys are not resolved here.
bool stt_ready(const SpeechConfig& config);
bool tts_ready(const SpeechConfig& config);

// Nothing for nothing or the empty text; any other text unchanged (not trimmed).
std::optional<std::string> non_empty_or_none(const std::optional<std::string>& text);

// The text when it begins with "aura" (a Deepgram voice), else nothing.
std::optional<std::string> aura_voice_or_none(const std::optional<std::string>& text);

// The value when present (an empty one included), else the fallback.
std::string value_or(const std::optional<std::string>& value, std::string_view fallback);

inline constexpr std::string_view kOpenAiHearingModel = "whisper-1";
inline constexpr std::string_view kDeepgramHearingModel = "nova-3";
inline constexpr std::string_view kEngineHearingModel = "small";
inline constexpr std::string_view kDefaultLanguage = "en-US";
inline constexpr std::string_view kElevenLabsModel = "eleven_multilingual_v2";
inline constexpr std::string_view kDeepgramVoice = "aura-2-thalia-en";
inline constexpr std::string_view kCartesiaModel = "sonic-3.5";
inline constexpr std::string_view kGoogleVoice = "en-US-Neural2-F";
inline constexpr std::string_view kAzureVoice = "en-US-JennyNeural";
inline constexpr std::string_view kEngineVoice = "af_heart";
inline constexpr std::string_view kOpenAiSpeechModel = "tts-1";
inline constexpr std::string_view kOpenAiVoice = "alloy";
inline constexpr std::string_view kCartesiaVersion = "2026-03-01";

// The key a speech setting (stt_secret, tts_secret) stands for: nothing for nothing; the stored
// secret for "secret:<name>", nothing when that name is not stored; any other text is the key.
std::optional<std::string> speech_key(const std::optional<std::string>& field, const Secrets& secrets);

// ---- recordings ----------------------------------------------------------------------------------

// A WAV file's samples as they are stored (the first "data" chunk's bytes, cut at the end of the
// input) and the sample rate of the "fmt " chunk before it (16000 without one). `pcm` points into
// the bytes given to parse_wav.
struct WavAudio {
    std::string_view pcm;
    uint32_t sample_rate = 16000;
};

// Nothing when the bytes are no RIFF/WAVE file or no "data" chunk can be reached.
std::optional<WavAudio> parse_wav(std::string_view bytes);

// ---- the outside services ------------------------------------------------------------------------

// The base addresses, each from its MG_ variable when set (MG_DEEPGRAM_URL, MG_ELEVENLABS_URL,
// MG_CARTESIA_URL, MG_GOOGLE_STT_URL, MG_GOOGLE_TTS_URL), else the service's public HTTPS host.
std::string deepgram_base();
std::string elevenlabs_base();
std::string cartesia_base();
std::string google_stt_base();
std::string google_tts_base();

// The Microsoft host of a region (MG_AZURE_STT_URL or MG_AZURE_TTS_URL with "{region}" where the
// region goes). Nothing when the region is missing, empty or not made of a-z and 0-9 only.
std::optional<std::string> azure_stt_base(const std::optional<std::string>& region);
std::optional<std::string> azure_tts_base(const std::optional<std::string>& region);

inline constexpr std::string_view kElevenLabsSite = "elevenlabs.io";
inline constexpr std::string_view kGroqApiHost = "api.groq.com";

// The address of an OpenAI-style audio route ("audio/speech", "audio/transcriptions"): the base
// without its trailing "/", then "/v1/" and the route, or only "/" and the route when the base
// already ends in "/v1".
std::string openai_audio_address(std::string_view base, std::string_view route);

// A header that holds a key: never printed, never carried to another origin.
inline HttpHeader secret_header(std::string name, std::string value) { return {std::move(name), std::move(value), true}; }

// How long one outside speech request may take, connection included.
inline constexpr std::chrono::seconds kSpeechServiceLimit{180};

// The request with `limit` for the whole of it and for its connection.
void limit_request(HttpRequest& request, std::chrono::seconds limit);

// A 2xx answer's body and content type.
struct ServiceAnswer {
    std::string body;
    std::optional<std::string> content_type;
};

// Sends one request to an outside speech service, within kSpeechServiceLimit. No answer: the HTTP
// client's text. A status outside 200-299: "<service> answered <status>: <body>" (status as code
// and reason phrase).
boost::asio::awaitable<ServiceAnswer> ask_speech_service(const HttpClient& client, std::string service,
                                                         HttpRequest request);

// The body of a 2xx answer read as JSON; a body that is not JSON throws the HTTP client's decoding
// text ("error decoding response body: ...").
nlohmann::json answer_json(const std::string& body);

// "<service> answered <status>: <body>".
Error service_refusal(std::string_view service, int status, std::string_view body);

// "the voice engine did not answer: <cause>".
Error engine_unreachable_error(std::string_view cause);
// "ElevenLabs could not be reached: <cause>".
Error elevenlabs_unreachable_error(std::string_view cause);
// The refusal of an ElevenLabs voice-list request: what a 401 means for the key, else "ElevenLabs
// answered <status> when asked for its voices.".
Error elevenlabs_status_error(int status, std::string_view body);

// ---- the local voice engine ----------------------------------------------------------------------

// Where the engine kind reaches the media and voice engine, and the folder the engine writes its
// spoken files in (<data folder>/tmp).
struct VoiceEngineAccess {
    std::string address;  // "http://127.0.0.1:<port>"
    std::vector<std::pair<std::string, std::string>> headers;
    std::filesystem::path scratch_dir;
};

// One request to the local voice engine: `request.url` is the route ("/stt?model=small"), put after
// the engine's address, and the engine's headers are added; `limit` is the whole request's. Gives the
// answer as JSON, null when it is not JSON (the status is not looked at: the engine's own "error"
// says what went wrong). No answer: "the voice engine did not answer: <cause>"; an answer whose
// "error" is a text: that text.
boost::asio::awaitable<nlohmann::json> ask_voice_engine(const HttpClient& client, const VoiceEngineAccess& engine,
                                                        std::chrono::seconds limit, HttpRequest request);

// A scratch file or folder of one speech call (the command kind's recording folder, the engine's
// spoken file), removed on the blocking pool: by the call itself before it answers, or, when the
// call ends otherwise (a failure on the way, a call abandoned midway), as the guard goes.
class ScratchPath {
public:
    ScratchPath(BlockingPool& blocking, std::filesystem::path path) : blocking_(blocking), path_(std::move(path)) {}
    ScratchPath(const ScratchPath&) = delete;
    ScratchPath& operator=(const ScratchPath&) = delete;
    ~ScratchPath();

    const std::filesystem::path& path() const { return path_; }

    // Removes it now (a failure to remove is passed over).
    boost::asio::awaitable<void> remove();
    // The file's bytes; the file is gone afterwards, also when it could not be read (the reading
    // error is thrown then).
    boost::asio::awaitable<std::string> take_file();

private:
    BlockingPool& blocking_;
    std::filesystem::path path_;  // empty once removed
};

// What a speech call needs of the node besides the settings: the HTTP client its requests go
// through (the node's own: each request carries its own limits), the pool for its file work, and
// the engine (used only by the engine kind).
struct SpeechPlace {
    std::shared_ptr<const HttpClient> http;
    BlockingPool* blocking = nullptr;
    VoiceEngineAccess engine;
};

}  // namespace corvane

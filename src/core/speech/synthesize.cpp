/*
 * Turns a text into audio bytes with a content type through the speaking kind the settings name.
 * synthesize_speech picks voice and kind, then awaits one by_ function, which builds the request
 * and reads the answer. The engine's audio comes through a scratch file, Google's as base64 inside
 * JSON, and the other kinds answer with the audio as the body. synthesize_speech's coroutine frame
 * owns settings and secrets, which the functions for outside services borrow until they finish.
 */
#include "core/speech/synthesize.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/documents/xml.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kEngineLimit{120};
constexpr const char* kMpeg = "audio/mpeg";

HttpRequest json_post(std::string url, const json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"content-type", "application/json"});
    // Invalid UTF-8 in the text would make dump throw by default; the replace handler writes
    // U+FFFD in its place, so the request can still go out.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return request;
}

// The voice of the request when it names one, else the stored default voice (an empty one too).
std::optional<std::string> chosen_voice(const SpeechConfig& config, const std::optional<std::string>& voice) {
    if (voice && !voice->empty()) return voice;
    return config.tts_voice;
}

// Labels the audio as audio/mpeg without looking at the answer's content type, so it suits
// requests that yield MP3.
asio::awaitable<SpokenAudio> ask_for_audio(const HttpClient& http, std::string service, HttpRequest request) {
    auto asking = ask_speech_service(http, std::move(service), std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    co_return SpokenAudio{std::move(answer.body), kMpeg};
}

// The engine is told a path, writes its audio there, and this function reads the file back, so
// both must see the same file system.
asio::awaitable<SpokenAudio> by_engine(std::string text, std::optional<std::string> voice, SpeechPlace place) {
    const VoiceEngineAccess& engine = place.engine;
    auto make_folder = [dir = engine.scratch_dir] { create_dirs(dir); };
    co_await run_blocking(*place.blocking, std::move(make_folder));
    // The guard exists before the request goes out, so the file's removal is also arranged when
    // the call is abandoned midway. The UUID keeps parallel calls from sharing a file.
    ScratchPath out(*place.blocking, engine.scratch_dir / ("cvn-tts-" + new_uuid_v4() + ".wav"));

    json body = {{"out", out.path().string()}, {"text", std::move(text)}, {"voice", value_or(voice, kEngineVoice)}};
    auto asking = ask_voice_engine(*place.http, engine, kEngineLimit, json_post("/tts", body));
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // removal is awaited after the block.
    std::exception_ptr failure;
    try {
        // The JSON answer is not used: returning without an exception means that no error text
        // came back. A file that was not written shows up as take_file's reading error.
        co_await std::move(asking);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await out.remove();  // gone before the failure is told, whatever the engine wrote
        std::rethrow_exception(failure);
    }
    std::string bytes = co_await out.take_file();
    co_return SpokenAudio{std::move(bytes), "audio/wav"};
}

// Here the key is optional: when it is missing or empty, no authorization header is sent, so a
// server that asks for no key can be used.
asio::awaitable<SpokenAudio> by_server(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string text,
                                       std::optional<std::string> voice) {
    if (!config.tts_url) throw Error("no speech server URL set");
    json body = {{"input", std::move(text)},
                 {"model", value_or(config.tts_model, kOpenAiSpeechModel)},
                 {"response_format", "mp3"},
                 {"voice", value_or(voice, kOpenAiVoice)}};
    HttpRequest request = json_post(openai_audio_address(*config.tts_url, "audio/speech"), body);
    if (std::optional<std::string> key = speech_key(config.tts_secret, secrets); key && !key->empty())
        request.headers.push_back(secret_header("authorization", "Bearer " + *key));
    auto asking = ask_speech_service(http, "speech server", std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    // The request asks for mp3, but the answer's content type can overrule that: "audio/x-wav" is
    // reported as "audio/wav", while a missing type counts as audio/mpeg.
    const bool wav = answer.content_type && answer.content_type->find("wav") != std::string::npos;
    co_return SpokenAudio{std::move(answer.body), wav ? "audio/wav" : kMpeg};
}

// The key is checked before the voice, so with both missing the error is about the key. This kind
// has no fallback voice, unlike by_deepgram, by_google and by_azure.
asio::awaitable<SpokenAudio> by_elevenlabs(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string text,
                                           std::optional<std::string> voice) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("ElevenLabs key is not stored");
    if (!voice) throw Error("no ElevenLabs voice id set (agent voice or default voice)");
    json body = {{"model_id", value_or(config.tts_model, kElevenLabsModel)}, {"text", std::move(text)}};
    HttpRequest request = json_post(
        elevenlabs_base() + "/v1/text-to-speech/" + percent_encode(*voice) + "?output_format=mp3_44100_128", body);
    request.headers.push_back(secret_header("xi-api-key", *key));
    auto asking = ask_for_audio(http, "ElevenLabs", std::move(request));
    co_return co_await std::move(asking);
}

asio::awaitable<SpokenAudio> by_deepgram(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string text,
                                         std::optional<std::string> voice) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("The Deepgram key is not stored. Paste it in Settings › Voice.");
    // The voice travels as the model name. One that does not begin with "aura", perhaps left from
    // another service, gives way to the default: "alloy" becomes "aura-2-thalia-en".
    const std::string model = value_or(aura_voice_or_none(voice), kDeepgramVoice);
    json body = {{"text", std::move(text)}};
    HttpRequest request = json_post(deepgram_base() + "/v1/speak?model=" + percent_encode(model), body);
    request.headers.push_back(secret_header("authorization", "Token " + *key));
    auto asking = ask_for_audio(http, "Deepgram", std::move(request));
    co_return co_await std::move(asking);
}

asio::awaitable<SpokenAudio> by_cartesia(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string text,
                                         std::optional<std::string> voice) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("The Cartesia key is not stored. Paste it in Settings › Voice.");
    if (!voice) throw Error("Pick a Cartesia voice in Settings › Voice.");
    // An empty stored model gets the default too, because non_empty_or_none turns it into nothing
    // before value_or sees it.
    json body = {{"model_id", value_or(non_empty_or_none(config.tts_model), kCartesiaModel)},
                 {"output_format", {{"bit_rate", 128000}, {"container", "mp3"}, {"sample_rate", 44100}}},
                 {"transcript", std::move(text)},
                 {"voice", {{"id", *voice}, {"mode", "id"}}}};
    HttpRequest request = json_post(cartesia_base() + "/tts/bytes", body);
    request.headers.push_back({"Cartesia-Version", std::string(kCartesiaVersion)});
    request.headers.push_back(secret_header("authorization", "Bearer " + *key));
    request.headers.push_back(secret_header("X-API-Key", *key));
    auto asking = ask_for_audio(http, "Cartesia", std::move(request));
    co_return co_await std::move(asking);
}

asio::awaitable<SpokenAudio> by_google(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string text,
                                       std::optional<std::string> voice) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("The Google Cloud key is not stored. Paste it in Settings › Voice.");
    const std::string name = value_or(voice, kGoogleVoice);
    // The doubled inner braces matter: {{"audioEncoding", "MP3"}} is an object with one member,
    // while single braces would give an array of two strings.
    json body = {{"audioConfig", {{"audioEncoding", "MP3"}}},
                 {"input", {{"text", std::move(text)}}},
                 {"voice", {{"languageCode", voice_language(name)}, {"name", name}}}};
    HttpRequest request = json_post(google_tts_base() + "/v1/text:synthesize", body);
    request.headers.push_back(secret_header("x-goog-api-key", *key));
    auto asking = ask_speech_service(http, "Google", std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    // The audio is base64 text in a JSON member, not the raw body, so ask_for_audio does not fit
    // here.
    const std::string content = member_text(answer_json(answer.body), "audioContent");
    co_return SpokenAudio{base64_decode_checked(content), kMpeg};
}

asio::awaitable<SpokenAudio> by_azure(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string text,
                                      std::optional<std::string> voice) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("The Microsoft key is not stored. Paste it in Settings › Voice.");
    // For this kind tts_url holds a region such as "eastus", not an address. A missing or
    // malformed region ends the call before a request carrying the key is built.
    std::optional<std::string> base = azure_tts_base(config.tts_url);
    if (!base) throw Error("Type your Microsoft Speech region (such as eastus) in Settings › Voice.");
    const std::string name = value_or(voice, kAzureVoice);
    HttpRequest request;
    request.method = "POST";
    request.url = *base + "/cognitiveservices/v1";
    request.headers.push_back(secret_header("Ocp-Apim-Subscription-Key", *key));
    request.headers.push_back({"content-type", "application/ssml+xml"});
    request.headers.push_back({"X-Microsoft-OutputFormat", "audio-24khz-48kbitrate-mono-mp3"});
    request.headers.push_back({"user-agent", "corvane"});
    request.body = azure_ssml(voice_language(name), name, text);
    auto asking = ask_for_audio(http, "Microsoft", std::move(request));
    co_return co_await std::move(asking);
}

}  // namespace

// Strips the leading run of spaces, #, *, - and > from each line: "## - Hi" gives "Hi", and marks
// further in stay. A line of marks alone becomes an empty entry, so positions still match the
// input lines. An empty text gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string> speakable_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return is dropped as half of a CRLF ending; one at the end of an unterminated
        // last line stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const size_t first = line.find_first_not_of(" #*->");
        lines.emplace_back(first == std::string_view::npos ? std::string_view() : line.substr(first));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// Keeps what stands before the second hyphen: in "en-US-JennyNeural" the hyphens are at 2 and 5,
// so the first five characters, "en-US", remain. A name with fewer than two hyphens comes back
// whole.
std::string voice_language(std::string_view voice) {
    const size_t first = voice.find('-');
    if (first == std::string_view::npos) return std::string(voice);
    const size_t second = voice.find('-', first + 1);
    if (second == std::string_view::npos) return std::string(voice);
    return std::string(voice.substr(0, second));
}

// Language and voice sit in single-quoted attributes and the text is element content; a raw
// apostrophe or < there would end the attribute or open a tag, hence the escaping.
std::string azure_ssml(std::string_view language, std::string_view voice, std::string_view text) {
    return "<speak version='1.0' xml:lang='" + xml_escape_all(language) + "'><voice name='" + xml_escape_all(voice) +
           "'>" + xml_escape_all(text) + "</voice></speak>";
}

// The arguments are taken by value so that they live in this coroutine's frame across the waits.
// The functions for outside services hold references to config, secrets and the HTTP client, so
// they must be awaited here and not outlive the frame. place.http must not be null, nor
// place.blocking for the engine kind.
asio::awaitable<SpokenAudio> synthesize_speech(SpeechConfig config, Secrets secrets, std::string text,
                                               std::optional<std::string> voice, SpeechPlace place) {
    const std::string kind = speaking_kind(config);
    std::optional<std::string> chosen = chosen_voice(config, voice);
    // Each kind's work is named before it is awaited (see the coroutine notes of the house plan).
    if (kind == "engine") {
        auto work = by_engine(std::move(text), std::move(chosen), std::move(place));
        co_return co_await std::move(work);
    }
    if (kind == "openai-compat") {
        auto work = by_server(*place.http, config, secrets, std::move(text), std::move(chosen));
        co_return co_await std::move(work);
    }
    if (kind == "elevenlabs") {
        auto work = by_elevenlabs(*place.http, config, secrets, std::move(text), std::move(chosen));
        co_return co_await std::move(work);
    }
    if (kind == "deepgram") {
        auto work = by_deepgram(*place.http, config, secrets, std::move(text), std::move(chosen));
        co_return co_await std::move(work);
    }
    if (kind == "cartesia") {
        auto work = by_cartesia(*place.http, config, secrets, std::move(text), std::move(chosen));
        co_return co_await std::move(work);
    }
    if (kind == "google") {
        auto work = by_google(*place.http, config, secrets, std::move(text), std::move(chosen));
        co_return co_await std::move(work);
    }
    if (kind == "azure") {
        auto work = by_azure(*place.http, config, secrets, std::move(text), std::move(chosen));
        co_return co_await std::move(work);
    }
    // Reached when the kind matches none of the names exactly, such as "Azure" with a capital;
    // speaking_kind has already turned an unset or empty kind into "engine".
    throw Error("Speaking is not set up yet. Choose how it works in Settings › Voice.");
}

}  // namespace corvane

/*
 * Holds what the speech calls share: which kind is in force and whether its settings suffice, how
 * a field becomes a key, the service addresses, and requests sent under a time limit. Outside
 * services go through ask_speech_service, which judges by HTTP status, while the local engine goes
 * through ask_voice_engine, which judges by the answer's JSON. ScratchPath carries mutable state,
 * a path that is cleared once its removal is handed over.
 */
#include "core/speech/speech_config.hpp"

#include <cstdlib>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/files.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/media/engine_client.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// An empty text passes here but not in filled(): a key field only has to exist, while a URL,
// command or kind must hold something.
bool present(const std::optional<std::string>& text) { return text.has_value(); }
bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string from_env(EnvName name, std::string_view fallback) {
    if (const char* value = env_text(name); value && *value) return value;
    return std::string(fallback);
}

// Reads four bytes, lowest first: 80 3E 00 00 gives 0x3E80, which is 16000. The caller must make
// sure that at + 4 lies within bytes. The cast through unsigned char keeps bytes from 0x80 up from
// being sign-extended into the higher bits.
uint32_t le32(std::string_view bytes, size_t at) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

bool region_form(std::string_view region) {
    if (region.empty()) return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::optional<std::string> azure_base(EnvName variable, std::string_view fallback,
                                      const std::optional<std::string>& region) {
    if (!region || !region_form(*region)) return std::nullopt;
    std::string base = from_env(variable, fallback);
    // Continues behind the inserted text after each replacement: with "eastus" put in at 8, the
    // next search starts at 14. An address without the placeholder is used as it stands.
    for (size_t at = base.find("{region}"); at != std::string::npos; at = base.find("{region}", at + region->size()))
        base.replace(at, 8, *region);
    return base;
}

}  // namespace

std::string hearing_kind(const SpeechConfig& c) { return filled(c.stt_kind) ? *c.stt_kind : "engine"; }
std::string speaking_kind(const SpeechConfig& c) { return filled(c.tts_kind) ? *c.tts_kind : "engine"; }

// An unknown kind falls through to the final false. A reference to a secret counts as present even
// when nothing is stored under that name; speech_key finds that out later.
bool stt_ready(const SpeechConfig& c) {
    const std::string kind = hearing_kind(c);
    if (kind == "engine") return true;
    if (kind == "openai-compat" || kind == "whisper-server" || kind == "azure") return filled(c.stt_url);
    if (kind == "command") return filled(c.stt_command);
    if (kind == "deepgram" || kind == "google") return present(c.stt_secret);
    return false;
}

// The region of azure is kept in tts_url, so that field is tested here; by_azure demands the key
// itself.
bool tts_ready(const SpeechConfig& c) {
    const std::string kind = speaking_kind(c);
    if (kind == "engine") return true;
    if (kind == "openai-compat" || kind == "azure") return filled(c.tts_url);
    if (kind == "elevenlabs" || kind == "deepgram" || kind == "cartesia" || kind == "google")
        return present(c.tts_secret);
    return false;
}

std::optional<std::string> non_empty_or_none(const std::optional<std::string>& text) {
    if (!filled(text)) return std::nullopt;
    return text;
}

std::optional<std::string> aura_voice_or_none(const std::optional<std::string>& text) {
    if (!text || !text->starts_with("aura")) return std::nullopt;
    return text;
}

std::string value_or(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? *value : std::string(fallback);
}

std::optional<std::string> speech_key(const std::optional<std::string>& field, const Secrets& secrets) {
    if (!field) return std::nullopt;
    if (is_secret_ref(*field)) return find_secret_ref(secrets, *field);
    return field;
}

// Walks the chunks behind the 12-byte RIFF header until "data" turns up. With "fmt " at 12 and its
// size 16, the walk moves to 12 + 8 + 16 = 36 and the samples begin at 44. The returned view
// borrows from bytes, which must outlive it.
std::optional<WavAudio> parse_wav(std::string_view bytes) {
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
    WavAudio out;
    // 64 bits wide, so that adding a chunk size near the 32-bit maximum cannot wrap round and send
    // the walk backwards; it passes the end and the loop stops.
    uint64_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const uint64_t size = le32(bytes, at + 4);
        if (id == "data") {
            const uint64_t begin = at + 8;
            // A size larger than what is left, as in a recording cut short, is reduced to the end
            // of the input.
            const uint64_t end = std::min<uint64_t>(begin + size, bytes.size());
            out.pcm = bytes.substr(begin, end - begin);
            return out;
        }
        // The rate lies 4 bytes into the chunk's content, so reading it touches at + 12 to at +
        // 15; hence the test for 16 remaining bytes.
        if (id == "fmt " && bytes.size() - at >= 16) out.sample_rate = le32(bytes, at + 12);
        // Chunks are padded to an even length and the size field leaves the pad byte out: a size
        // of 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size % 2);
    }
    return std::nullopt;
}

std::string deepgram_base() { return from_env("MG_DEEPGRAM_URL", "https://api.deepgram.com"); }
std::string elevenlabs_base() { return from_env("MG_ELEVENLABS_URL", "https://api.elevenlabs.io"); }
std::string cartesia_base() { return from_env("MG_CARTESIA_URL", "https://api.cartesia.ai"); }
std::string google_stt_base() { return from_env("MG_GOOGLE_STT_URL", "https://speech.googleapis.com"); }
std::string google_tts_base() { return from_env("MG_GOOGLE_TTS_URL", "https://texttospeech.googleapis.com"); }

std::optional<std::string> azure_stt_base(const std::optional<std::string>& region) {
    return azure_base("MG_AZURE_STT_URL", "https://{region}.stt.speech.microsoft.com", region);
}

std::optional<std::string> azure_tts_base(const std::optional<std::string>& region) {
    return azure_base("MG_AZURE_TTS_URL", "https://{region}.tts.speech.microsoft.com", region);
}

// Both "host" and "host/v1/" give "host/v1/audio/speech" for that route, so either form works in
// the settings.
std::string openai_audio_address(std::string_view base, std::string_view route) {
    std::string out(without_trailing_slashes(base));
    out += out.ends_with("/v1") ? "/" : "/v1/";
    out += route;
    return out;
}

void limit_request(HttpRequest& request, std::chrono::seconds limit) {
    request.timeout = limit;
    request.connect_timeout = limit;
}

asio::awaitable<ServiceAnswer> ask_speech_service(const HttpClient& client, std::string service, HttpRequest request) {
    limit_request(request, kSpeechServiceLimit);
    auto sending = client.send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    if (response.status < 200 || response.status > 299) {
        std::string body = co_await read_all_or_empty(*response.body);
        throw service_refusal(service, response.status, utf8_lossy(body));
    }
    ServiceAnswer answer;
    answer.content_type = response.header("content-type");
    answer.body = co_await read_all(*response.body);
    co_return answer;
}

nlohmann::json answer_json(const std::string& body) {
    try {
        return parse_json_strict(body);
    } catch (const Error& e) {
        throw Error(json_decode_error_text(e.what()));
    }
}

Error service_refusal(std::string_view service, int status, std::string_view body) {
    return Error(std::string(service) + " answered " + http_status_text(status) + ": " + std::string(body));
}

Error engine_unreachable_error(std::string_view cause) {
    return Error("the voice engine did not answer: " + std::string(cause));
}

Error elevenlabs_unreachable_error(std::string_view cause) {
    return Error("ElevenLabs could not be reached: " + std::string(cause));
}

Error elevenlabs_status_error(int status, std::string_view body) {
    const std::string site(kElevenLabsSite);
    // This narrower case must come before the plain 401 below, which would otherwise catch it and
    // hide that a permission is missing.
    if (status == 401 && body.find("missing_permissions") != std::string_view::npos)
        return Error("The ElevenLabs key may not read voices. On " + site +
                     ", give the key Text to Speech (Access), Voices (Read) and Models (Access).");
    if (status == 401)
        return Error("ElevenLabs did not accept the key. Check it on " + site + " under Developers › API Keys.");
    return Error("ElevenLabs answered " + http_status_text(status) + " when asked for its voices.");
}

asio::awaitable<nlohmann::json> ask_voice_engine(const HttpClient& client, const VoiceEngineAccess& engine,
                                                 std::chrono::seconds limit, HttpRequest request) {
    limit_request(request, limit);
    request.url = engine.address + request.url;
    for (const auto& [name, value] : engine.headers) request.headers.push_back({name, value, true});
    std::string body;
    try {
        auto sending = client.send(std::move(request));
        HttpResponse response = co_await std::move(sending);
        body = co_await read_all(*response.body);
    } catch (const Error& e) {
        // Failures in sending and reading get this text; the engine's own error is thrown after
        // the try block and so is not wrapped in it.
        throw engine_unreachable_error(e.what());
    }
    nlohmann::json answer = try_parse_json_strict(body);
    if (answer.is_discarded()) co_return nlohmann::json();
    if (auto error = answer.find("error"); answer.is_object() && error != answer.end() && error->is_string())
        throw Error(engine_error_words(error->get<std::string>()));
    co_return answer;
}

ScratchPath::~ScratchPath() {
    if (path_.empty()) return;
    // A destructor cannot await, so the removal is posted and left to run. The job owns the path
    // and does not touch this object, which may be gone by then.
    asio::post(blocking_.workers(), [path = std::move(path_)] { remove_all_quietly(path); });
}

asio::awaitable<void> ScratchPath::remove() {
    auto job = [path = path_] { remove_all_quietly(path); };
    // The job has its own copy by now. Clearing before the wait leaves the destructor nothing to
    // do, even if the coroutine is dropped while the job runs.
    path_.clear();
    co_await run_blocking(blocking_, std::move(job));
}

asio::awaitable<std::string> ScratchPath::take_file() {
    auto job = [path = path_] {
        // A read error is held back until the removal has been tried, then thrown on to the
        // caller.
        std::exception_ptr failure;
        std::string bytes;
        try {
            bytes = read_file(path);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        remove_all_quietly(path);
        if (failure) std::rethrow_exception(failure);
        return bytes;
    };
    path_.clear();
    co_return co_await run_blocking(blocking_, std::move(job));
}

}  // namespace corvane

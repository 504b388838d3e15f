#include "core/speech/transcribe.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kEngineLimit{300};
constexpr std::chrono::seconds kCommandLimit{300};

std::string trimmed(std::string_view text) { return std::string(trim_whitespace(text)); }

// The trimmed text at a path of object members and first elements; "" when anything is missing.
std::string text_at(const json& value, std::initializer_list<std::string_view> path) {
    const json* at = &value;
    for (std::string_view step : path) {
        if (step == "0") {
            if (!at->is_array() || at->empty()) return {};
            at = &(*at)[0];
        } else {
            at = json_member(*at, step);
            if (!at) return {};
        }
    }
    return at->is_string() ? trimmed(at->get_ref<const std::string&>()) : std::string();
}

// Google's answer: the first alternative of every result that has one, joined with blanks.
std::string google_transcript(const json& answer) {
    const json* results = json_member(answer, "results");
    if (!results || !results->is_array()) return {};
    std::string out;
    for (const json& result : *results) {
        const json* alternatives = json_member(result, "alternatives");
        if (!alternatives || !alternatives->is_array() || alternatives->empty()) continue;
        const std::string* text = json_text((*alternatives)[0], "transcript");
        if (!text) continue;
        if (!out.empty()) out += ' ';
        out += *text;
    }
    return trimmed(out);
}

asio::awaitable<std::string> by_engine(const HttpClient& http, const SpeechConfig& config, std::string audio,
                                       std::string mime, const VoiceEngineAccess& engine) {
    const std::string model = value_or(non_empty_or_none(config.stt_model), kEngineHearingModel);
    HttpRequest request;
    request.method = "POST";
    request.url = "/stt?model=" + percent_encode(model);
    request.headers.push_back({"content-type", std::move(mime)});
    request.body = std::move(audio);
    auto asking = ask_voice_engine(http, engine, kEngineLimit, std::move(request));
    const json answer = co_await std::move(asking);
    co_return text_at(answer, {"text"});
}

asio::awaitable<std::string> by_server(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string audio,
                                       std::string file_name, std::string mime, bool openai) {
    if (!config.stt_url) throw Error("no transcription server URL set");
    HttpRequest request;
    request.method = "POST";
    request.url = openai ? openai_audio_address(*config.stt_url, "audio/transcriptions")
                         : std::string(without_trailing_slashes(*config.stt_url)) + "/inference";
    if (std::optional<std::string> key = speech_key(config.stt_secret, secrets); key && !key->empty())
        request.headers.push_back(secret_header("authorization", "Bearer " + *key));
    request.form.push_back({"file", std::move(audio), std::move(file_name), std::move(mime)});
    request.form.push_back({"response_format", "json", std::nullopt, std::nullopt});
    if (openai) request.form.push_back({"model", value_or(config.stt_model, kOpenAiHearingModel), std::nullopt, std::nullopt});
    auto asking = ask_speech_service(http, "transcription server", std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    co_return text_at(answer_json(answer.body), {"text"});
}

asio::awaitable<std::string> by_command(const SpeechConfig& config, std::string audio, std::string file_name,
                                        BlockingPool& blocking) {
    if (!config.stt_command) throw Error("no transcription command set");
    ScratchPath folder(blocking, system_temp_dir() / ("cvn-stt-" + new_uuid_v4()));
    std::string name = std::filesystem::path(file_name).filename().string();
    if (!is_safe_relative_name(name)) name = "speech.wav";
    const std::filesystem::path file = folder.path() / name;
    auto write = [dir = folder.path(), file, audio = std::move(audio)] {
        create_dirs(dir);
        write_file(file, audio, 0600);
    };
    std::exception_ptr failure;
    RunResult result;
    try {
        co_await run_blocking(blocking, std::move(write));
        RunOptions options;
        options.argv = {"sh", "-c", command_with_file(*config.stt_command, file.string())};
        options.timeout = kCommandLimit;
        options.end_group_at_exit = true;
        auto running = run_process(std::move(options));
        result = co_await std::move(running);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    co_await folder.remove();
    if (failure) std::rethrow_exception(failure);
    if (result.timed_out) throw Error("deadline has elapsed");
    if (result.status.signal != 0 || result.status.code != 0)
        throw Error("transcription command failed: " + trimmed(utf8_lossy(result.err)));
    co_return trimmed(utf8_lossy(result.out));
}

asio::awaitable<std::string> by_deepgram(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string audio,
                                         std::string mime) {
    std::optional<std::string> key = speech_key(config.stt_secret, secrets);
    if (!key) throw Error("The Deepgram key is not stored. Paste it in Settings › Voice.");
    const std::string model = value_or(non_empty_or_none(config.stt_model), kDeepgramHearingModel);
    HttpRequest request;
    request.method = "POST";
    request.url = deepgram_base() + "/v1/listen?model=" + percent_encode(model) + "&smart_format=true";
    request.headers.push_back(secret_header("authorization", "Token " + *key));
    request.headers.push_back({"content-type", std::move(mime)});
    request.body = std::move(audio);
    auto asking = ask_speech_service(http, "Deepgram", std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    co_return text_at(answer_json(answer.body), {"results", "channels", "0", "alternatives", "0", "transcript"});
}

asio::awaitable<std::string> by_google(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string audio) {
    std::optional<std::string> key = speech_key(config.stt_secret, secrets);
    if (!key) throw Error("The Google Cloud key is not stored. Paste it in Settings › Voice.");
    std::optional<WavAudio> wav = parse_wav(audio);
    if (!wav) throw Error("Google needs a WAV recording, and this one is not.");
    const std::string language = value_or(non_empty_or_none(config.stt_model), kDefaultLanguage);
    json body = {{"audio", {{"content", base64_encode(wav->pcm)}}},
                 {"config",
                  {{"enableAutomaticPunctuation", true},
                   {"encoding", "LINEAR16"},
                   {"languageCode", language},
                   {"sampleRateHertz", wav->sample_rate}}}};
    audio.clear();
    HttpRequest request;
    request.method = "POST";
    request.url = google_stt_base() + "/v1/speech:recognize";
    request.headers.push_back(secret_header("x-goog-api-key", *key));
    request.headers.push_back({"content-type", "application/json"});
    request.body = body.dump();
    auto asking = ask_speech_service(http, "Google", std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    co_return google_transcript(answer_json(answer.body));
}

asio::awaitable<std::string> by_azure(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets, std::string audio) {
    std::optional<std::string> key = speech_key(config.stt_secret, secrets);
    if (!key) throw Error("The Microsoft key is not stored. Paste it in Settings › Voice.");
    std::optional<std::string> base = azure_stt_base(config.stt_url);
    if (!base) throw Error("Type your Microsoft Speech region (such as eastus) in Settings › Voice.");
    const std::string language = value_or(non_empty_or_none(config.stt_model), kDefaultLanguage);
    std::optional<WavAudio> wav = parse_wav(audio);
    if (!wav) throw Error("Microsoft needs a WAV recording, and this one is not.");
    const uint32_t rate = wav->sample_rate;
    HttpRequest request;
    request.method = "POST";
    request.url = *base + "/speech/recognition/conversation/cognitiveservices/v1?language=" + percent_encode(language);
    request.headers.push_back(secret_header("Ocp-Apim-Subscription-Key", *key));
    request.headers.push_back({"content-type", "audio/wav; codecs=audio/pcm; samplerate=" + std::to_string(rate)});
    request.headers.push_back({"accept", "application/json"});
    request.body = std::move(audio);
    auto asking = ask_speech_service(http, "Microsoft", std::move(request));
    ServiceAnswer answer = co_await std::move(asking);
    co_return text_at(answer_json(answer.body), {"DisplayText"});
}

}  // namespace

std::string command_with_file(std::string_view command, std::string_view path) {
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    std::string out;
    constexpr std::string_view mark = "{file}";
    for (size_t at = 0;;) {
        const size_t found = command.find(mark, at);
        out.append(command.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) break;
        out += quoted;
        at = found + mark.size();
    }
    return out;
}

asio::awaitable<std::string> transcribe_speech(SpeechConfig config, Secrets secrets, std::string audio,
                                               std::string file_name, std::string mime, SpeechPlace place) {
    const std::string kind = hearing_kind(config);
    // Each kind's work is named before it is awaited (see the coroutine notes of the house plan).
    if (kind == "engine") {
        auto work = by_engine(*place.http, config, std::move(audio), std::move(mime), place.engine);
        co_return co_await std::move(work);
    }
    if (kind == "openai-compat" || kind == "whisper-server") {
        auto work = by_server(*place.http, config, secrets, std::move(audio), std::move(file_name), std::move(mime),
                              kind == "openai-compat");
        co_return co_await std::move(work);
    }
    if (kind == "command") {
        auto work = by_command(config, std::move(audio), std::move(file_name), *place.blocking);
        co_return co_await std::move(work);
    }
    if (kind == "deepgram") {
        auto work = by_deepgram(*place.http, config, secrets, std::move(audio), std::move(mime));
        co_return co_await std::move(work);
    }
    if (kind == "google") {
        auto work = by_google(*place.http, config, secrets, std::move(audio));
        co_return co_await std::move(work);
    }
    if (kind == "azure") {
        auto work = by_azure(*place.http, config, secrets, std::move(audio));
        co_return co_await std::move(work);
    }
    throw Error("Hearing is not set up yet. Choose how it works in Settings › Voice.");
}

}  // namespace corvane

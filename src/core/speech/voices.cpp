#include "core/speech/voices.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"
#include "core/speech/speech_config.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kListLimit{20};
constexpr size_t kGoogleRefusalChars = 300;

const std::vector<std::string_view> kOpenAiVoices = {"alloy", "ash",  "ballad", "coral", "echo",   "fable",
                                                     "nova",  "onyx", "sage",   "shimmer", "verse"};
const std::vector<std::string_view> kOpenAiModels = {"gpt-4o-mini-tts", "tts-1", "tts-1-hd"};
const std::vector<std::string_view> kGroqVoices = {"autumn", "diana", "hannah", "austin", "daniel", "troy"};
const std::vector<std::string_view> kAuraVoices = {"thalia", "andromeda", "helena", "harmonia", "amalthea", "asteria"};

std::vector<VoiceChoice> groq_models() {
    return {{"canopylabs/orpheus-v1-english", "Orpheus (English)"},
            {"canopylabs/orpheus-arabic-saudi", "Orpheus (Arabic, Saudi)"}};
}

std::vector<VoiceChoice> cartesia_models() { return {{"sonic-3.5", "Sonic 3.5"}, {"sonic-3", "Sonic 3"}}; }

// The entries of an answer that the reader keeps, in the service's order.
template <class Reader>
std::vector<VoiceChoice> entries_of(const json* list, Reader read) {
    std::vector<VoiceChoice> out;
    if (!list || !list->is_array()) return out;
    for (const json& entry : *list)
        if (std::optional<VoiceChoice> choice = read(entry)) out.push_back(std::move(*choice));
    return out;
}

HttpRequest list_request(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    limit_request(request, kListLimit);
    return request;
}

// A GET of a voice list: the status and the body as read (a body that cannot be read counts as "").
struct ListAnswer {
    int status = 0;
    std::string body;
};

asio::awaitable<ListAnswer> fetch(const HttpClient& client, HttpRequest request) {
    auto sending = client.send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    ListAnswer out;
    out.status = response.status;
    out.body = co_await read_all_or_empty(*response.body);
    co_return out;
}

bool ok_status(int status) { return status >= 200 && status <= 299; }

std::string lowered(std::string_view text) { return utf8_lower(text); }

void sort_by_lower_name(std::vector<VoiceChoice>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const VoiceChoice& a, const VoiceChoice& b) { return lowered(a.name) < lowered(b.name); });
}

asio::awaitable<VoiceLists> azure_voices(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("Paste your Microsoft key first.");
    std::optional<std::string> base = azure_tts_base(non_empty_or_none(config.tts_url));
    if (!base) throw Error("Type your Microsoft Speech region first, such as eastus.");
    HttpRequest request = list_request(*base + "/cognitiveservices/voices/list");
    request.headers.push_back(secret_header("Ocp-Apim-Subscription-Key", *key));
    auto asking = fetch(http, std::move(request));
    ListAnswer answer = co_await std::move(asking);
    if (!ok_status(answer.status))
        throw Error("Microsoft answered " + http_status_text(answer.status) + " when asked for its voices.");
    const json list = answer_json(answer.body);
    VoiceLists out;
    out.voices = entries_of(&list, parse_azure_voice);
    std::stable_sort(out.voices.begin(), out.voices.end(),
                     [](const VoiceChoice& a, const VoiceChoice& b) { return a.name < b.name; });
    co_return out;
}

asio::awaitable<VoiceLists> google_voices(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("Paste your Google Cloud key first.");
    HttpRequest request = list_request(google_tts_base() + "/v1/voices");
    request.headers.push_back(secret_header("x-goog-api-key", *key));
    auto asking = fetch(http, std::move(request));
    ListAnswer answer = co_await std::move(asking);
    if (!ok_status(answer.status))
        throw Error("Google answered " + http_status_text(answer.status) + ": " +
                    std::string(utf8_prefix(utf8_lossy(answer.body), kGoogleRefusalChars)));
    const json list = answer_json(answer.body);
    VoiceLists out;
    out.voices = entries_of(json_member(list, "voices"), parse_google_voice);
    std::stable_sort(out.voices.begin(), out.voices.end(), [](const VoiceChoice& a, const VoiceChoice& b) {
        return a.id != b.id ? a.id < b.id : a.name < b.name;
    });
    co_return out;
}

asio::awaitable<VoiceLists> cartesia_voices(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("Paste your Cartesia key first.");
    HttpRequest request = list_request(cartesia_base() + "/voices?limit=100");
    request.headers.push_back({"Cartesia-Version", std::string(kCartesiaVersion)});
    request.headers.push_back(secret_header("authorization", "Bearer " + *key));
    request.headers.push_back(secret_header("X-API-Key", *key));
    auto asking = fetch(http, std::move(request));
    ListAnswer answer = co_await std::move(asking);
    if (!ok_status(answer.status))
        throw Error("Cartesia answered " + http_status_text(answer.status) + " when asked for its voices.");
    const json list = answer_json(answer.body);
    const json* data = json_member(list, "data");
    VoiceLists out;
    out.voices = entries_of(data && data->is_array() ? data : &list, parse_cartesia_voice);
    sort_by_lower_name(out.voices);
    out.models = cartesia_models();
    co_return out;
}

// An ElevenLabs GET; a request that cannot be made or answered is its unreachable text.
asio::awaitable<ListAnswer> ask_elevenlabs(const HttpClient& client, std::string path, std::string key) {
    HttpRequest request = list_request(elevenlabs_base() + path);
    request.headers.push_back(secret_header("xi-api-key", std::move(key)));
    ListAnswer answer;
    try {
        auto asking = fetch(client, std::move(request));
        answer = co_await std::move(asking);
    } catch (const Error& e) {
        throw elevenlabs_unreachable_error(e.what());
    }
    co_return answer;
}

asio::awaitable<VoiceLists> elevenlabs_voices(const HttpClient& http, const SpeechConfig& config, const Secrets& secrets) {
    std::optional<std::string> key = speech_key(config.tts_secret, secrets);
    if (!key) throw Error("Enter your ElevenLabs key and save it first.");
    auto asking_voices = ask_elevenlabs(http, "/v1/voices", *key);
    ListAnswer voices = co_await std::move(asking_voices);
    if (!ok_status(voices.status)) throw elevenlabs_status_error(voices.status, voices.body);
    const json voice_list = try_parse_json_strict(voices.body);
    VoiceLists out;
    out.voices = entries_of(voice_list.is_discarded() ? nullptr : json_member(voice_list, "voices"),
                            parse_elevenlabs_voice);
    std::stable_sort(out.voices.begin(), out.voices.end(), [](const VoiceChoice& a, const VoiceChoice& b) {
        const bool mine_a = a.name.ends_with("(yours)"), mine_b = b.name.ends_with("(yours)");
        if (mine_a != mine_b) return mine_a;
        return lowered(a.name) < lowered(b.name);
    });
    auto asking_models = ask_elevenlabs(http, "/v1/models", *key);
    ListAnswer models = co_await std::move(asking_models);
    if (ok_status(models.status)) {
        const json model_list = try_parse_json_strict(models.body);
        if (!model_list.is_discarded()) out.models = elevenlabs_tts_models(model_list);
    }
    co_return out;
}

}  // namespace

std::vector<VoiceChoice> voice_entry_titled(const std::vector<std::string_view>& names) {
    std::vector<VoiceChoice> out;
    for (std::string_view name : names) out.push_back({std::string(name), utf8_upper_first(name)});
    return out;
}

std::vector<VoiceChoice> voice_entry_plain(const std::vector<std::string_view>& names) {
    std::vector<VoiceChoice> out;
    for (std::string_view name : names) out.push_back({std::string(name), std::string(name)});
    return out;
}

std::vector<VoiceChoice> voice_entry_aura(const std::vector<std::string_view>& names) {
    std::vector<VoiceChoice> out;
    for (std::string_view name : names) out.push_back({"aura-2-" + std::string(name) + "-en", utf8_upper_first(name)});
    return out;
}

std::optional<VoiceChoice> parse_azure_voice(const json& entry) {
    std::optional<std::string> id = json_str_field(entry, "ShortName");
    if (!id || !id->starts_with("en-")) return std::nullopt;
    std::string name = json_str_field(entry, "DisplayName").value_or(*id);
    name += " (" + json_str_field(entry, "LocaleName").value_or("") + ", " +
            utf8_lower(json_str_field(entry, "Gender").value_or("")) + ")";
    return VoiceChoice{std::move(*id), std::move(name)};
}

std::optional<VoiceChoice> parse_google_voice(const json& entry) {
    std::optional<std::string> id = json_str_field(entry, "name");
    if (!id || !id->starts_with("en-")) return std::nullopt;
    std::string name = *id + " (" + utf8_lower(json_str_field(entry, "ssmlGender").value_or("")) + ")";
    return VoiceChoice{std::move(*id), std::move(name)};
}

std::optional<VoiceChoice> parse_cartesia_voice(const json& entry) {
    std::optional<std::string> id = json_str_field(entry, "id");
    if (!id) return std::nullopt;
    return VoiceChoice{std::move(*id), json_str_field(entry, "name").value_or("")};
}

std::optional<VoiceChoice> parse_elevenlabs_voice(const json& entry) {
    std::optional<std::string> id = json_str_field(entry, "voice_id");
    if (!id) return std::nullopt;
    std::string name = json_str_field(entry, "name").value_or(*id);
    const std::string category = json_str_field(entry, "category").value_or("");
    if (category == "cloned" || category == "generated" || category == "professional") name += " (yours)";
    return VoiceChoice{std::move(*id), std::move(name)};
}

std::optional<VoiceChoice> parse_elevenlabs_model(const json& entry) {
    std::optional<std::string> id = json_str_field(entry, "model_id");
    if (!id) return std::nullopt;
    return VoiceChoice{std::move(*id), json_str_field(entry, "name").value_or("")};
}

std::vector<VoiceChoice> elevenlabs_tts_models(const json& answer) {
    auto speaking = [](const json& entry) -> std::optional<VoiceChoice> {
        const json* can_speak = json_member(entry, "can_do_text_to_speech");
        if (can_speak && can_speak->is_boolean() && !can_speak->get<bool>()) return std::nullopt;
        return parse_elevenlabs_model(entry);
    };
    return entries_of(&answer, speaking);
}

asio::awaitable<VoiceLists> list_voices(SpeechConfig config, Secrets secrets, std::shared_ptr<const HttpClient> http) {
    const std::string kind = config.tts_kind.value_or("");
    VoiceLists out;
    // Each service's work is named before it is awaited (see the coroutine notes of the house plan).
    if (kind == "azure") {
        auto work = azure_voices(*http, config, secrets);
        out = co_await std::move(work);
    } else if (kind == "google") {
        auto work = google_voices(*http, config, secrets);
        out = co_await std::move(work);
    } else if (kind == "cartesia") {
        auto work = cartesia_voices(*http, config, secrets);
        out = co_await std::move(work);
    } else if (kind == "elevenlabs") {
        auto work = elevenlabs_voices(*http, config, secrets);
        out = co_await std::move(work);
    } else if (kind == "deepgram") {
        out.voices = voice_entry_aura(kAuraVoices);
    } else if (kind == "openai-compat") {
        const bool groq = config.tts_url && config.tts_url->find(kGroqApiHost) != std::string::npos;
        out.voices = voice_entry_titled(groq ? kGroqVoices : kOpenAiVoices);
        out.models = groq ? groq_models() : voice_entry_plain(kOpenAiModels);
    }
    co_return out;
}

}  // namespace corvane

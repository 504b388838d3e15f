/*
 * Keeps the speech settings and does the speech work: recordings into text, and text into audio. A
 * working request first passes forward_speech_work, which may send it to another computer and
 * return that computer's reply. Otherwise the handler reads the settings and stored secrets,
 * builds a SpeechPlace, which starts the local engine only when the chosen kind is "engine", and
 * calls the core function. Saving the settings goes another way: the keys each side may name are
 * settled in a SecretPlan, which is handed over together with the config change.
 */
#include "server/api/handlers/speech.hpp"

#include <nlohmann/json.hpp>

#include "core/config/settings_secrets.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/engine_client.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "core/speech/speech_config.hpp"
#include "core/speech/synthesize.hpp"
#include "core/speech/transcribe.hpp"
#include "core/speech/voices.hpp"
#include "core/team/agents.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/handlers/chat_forward.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/speech_records.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Only the presence of this header is checked; its value is not read here.
constexpr std::string_view kForDeviceHeader = "x-cvn-for-device";
// The most of a text that is spoken for one request; spoken_text cuts the rest off.
constexpr size_t kSpokenChars = 4000;
// The mark in brackets is part of what the page goes by, so it must stay when the wording is
// changed.
constexpr const char* kVoiceNotInstalled =
    "Voice is not installed yet on this computer. Install it with Install now in Settings › Voice; it downloads once "
    "(not-installed:voice).";

// The keys of the model services that a side of kind "openai-compat" at `url` may name: those of
// the services on the same server (scheme, host and port), to which they go already. The page offers
// a connected service's key that way.
std::vector<std::string> service_keys_at(const std::map<std::string, ProviderConfig>& providers,
                                         const std::optional<std::string>& kind, const std::optional<std::string>& url) {
    std::vector<std::string> keys;
    // A missing address and one that cannot be parsed both leave `side` empty, and then no service
    // key is allowed.
    const std::optional<Url> side = url ? try_parse_url(trim_whitespace(*url)) : std::nullopt;
    if (!kind || *kind != "openai-compat" || !side || side->host.empty()) return keys;
    for (const auto& [id, provider] : providers) {
        if (!provider.secret || provider.secret->empty()) continue;
        const std::optional<Url> at = try_parse_url(trim_whitespace(provider.base_url));
        // The path is left out of the comparison: a side at /v1/audio matches a service at /v1 on
        // the same scheme, host and port, but the same host on another port does not match.
        if (at && at->scheme == side->scheme && at->host == side->host && at->port == side->port)
            keys.push_back(*provider.secret);
    }
    return keys;
}

// Sends a working request to the computer that does this computer's speech work, or refuses (Error
// 400) one sent here while this computer does not share its engine. Nothing when the work is done
// here; the body is taken only when the request goes on. A request another computer sent is known by its checked
// signature: the road between computers carries none of the program's own headers.
asio::awaitable<std::optional<http::Response>> forward_speech_work(std::shared_ptr<NodeContext> node,
                                                                   const http::Request& request, std::string path,
                                                                   std::string content_type, std::string& body) {
    auto state = current_engine_state(node->handle);
    // A request that came from another computer is either done here or refused, never sent on. Two
    // computers that name each other in their settings therefore cannot pass a request back and
    // forth.
    if (request.headers.has(kForDeviceHeader) || signed_caller(request)) {
        bool share = false;
        {
            // The inner block ends the config read once the one flag is copied out.
            auto config = co_await state->config.read();
            share = config->media.share;
        }
        if (!share)
            throw Error(
                "That computer does not share its engine with your other devices. Switch it on there in Settings › "
                "Picture, video, music.",
                400);
        co_return std::nullopt;
    }
    SpeechConfig speech = co_await speech_settings(*state);
    std::optional<std::string> other = non_empty_or_none(speech.on_node);
    if (!other) co_return std::nullopt;
    // From here the caller's body is spent. A computer that cannot be reached therefore fails the
    // request, and there is no falling back to doing the work here.
    NodeCall call{*other, "POST", std::move(path), {{"content-type", std::move(content_type)}}, std::move(body)};
    auto reaching = state->account_nodes->reach_node(std::move(call));
    HttpResponse reply = co_await std::move(reaching);
    // The reply is handed on whatever its status, so an error from the other computer reaches the
    // page as that computer gave it.
    co_return relay_reply(std::move(reply), node->executor);
}

// Where the engine kind reaches the voice engine, started when it is not running. A computer
// without the engine is told so in the text the page offers the install on.
asio::awaitable<VoiceEngineAccess> voice_engine(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state) {
    // Checked before the start, so a computer without the engine gets the install text and not a
    // failed start.
    const bool installed = co_await media_engine_installed(state->app_paths, *node->blocking);
    if (!installed) throw Error(kVoiceNotInstalled, 400);
    auto starting = start_media_engine(state, *node->blocking);
    co_await std::move(starting);
    // Built only after the start has been awaited, because the headers are made from the state of
    // the running engine.
    co_return VoiceEngineAccess{media_engine_address(), media_engine_headers(*state->media_engine_run), state->app_paths.data_dir / "tmp"};
}

// Gathers what the core speech functions need to run. The engine is asked for only when
// `engine_kind` is set, so a side served over the network works on a computer with no engine
// installed. `blocking` is a bare pointer: the caller must hold `node` until the speech work is
// done, as both handlers do.
asio::awaitable<SpeechPlace> speech_place(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                          bool engine_kind) {
    SpeechPlace place;
    place.http = state->http_client;
    place.blocking = node->blocking.get();
    if (engine_kind) {
        auto starting = voice_engine(node, state);
        place.engine = co_await std::move(starting);
    }
    co_return place;
}

// Tab and the codes 32 to 126 pass. Bytes of 0x80 and above fail whether char is signed (they are
// negative, so below 32) or unsigned (above 126). Empty text passes.
bool visible_ascii(std::string_view text) {
    for (char c : text)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// The search goes on from where a mark was cut out, so marks in a row all go: "a****b" without
// "**" becomes "a**b", then "ab". `mark` must not be empty, as an empty one is found again at the
// same place and the loop would not end.
std::string without(std::string text, std::string_view mark) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
    return text;
}

json choices_json(const std::vector<VoiceChoice>& choices) {
    json out = json::array();
    for (const VoiceChoice& choice : choices) out.push_back({{"id", choice.id}, {"name", choice.name}});
    return out;
}

}  // namespace

// The header is kept whole, with parameters such as ";codecs=opus", since it is also sent along
// when the recording is forwarded. A missing header, or one with other bytes than visible ASCII
// and tabs, counts as "audio/webm".
std::string recording_type(const http::Request& request) {
    std::optional<std::string_view> header = request.headers.get("content-type");
    if (header && visible_ascii(*header)) return std::string(*header);
    return "audio/webm";
}

// Looks for a known mark anywhere in the type, so parameters do no harm: "audio/webm;codecs=opus"
// gives "speech.webm", "audio/mp4" gives "speech.m4a" and "audio/mpeg" gives "speech.mp3". The
// match is case-sensitive, and a type with no mark becomes "speech.wav".
std::string recording_file_name(std::string_view content_type) {
    static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
        {"webm", "webm"}, {"ogg", "ogg"}, {"mp4", "m4a"}, {"m4a", "m4a"}, {"mpeg", "mp3"}};
    for (const auto& [mark, extension] : kExtensions)
        if (content_type.find(mark) != std::string_view::npos) return "speech." + std::string(extension);
    return "speech.wav";
}

// Lines are joined with single spaces before the marks are removed, so "**Done**" and "run `make`"
// become "Done run make". A lone "*" is kept.
std::string spoken_text(std::string_view text) {
    std::string out;
    const std::vector<std::string> lines = speakable_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ' ';
        out += lines[i];
    }
    out = without(without(std::move(out), "**"), "`");
    // The cut comes last, so removed marks do not use up the limit, and after utf8_lossy, so it
    // works on valid UTF-8.
    return std::string(utf8_prefix(utf8_lossy(out), kSpokenChars));
}

http::Answer get_speech_config(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    SpeechConfig speech = co_await speech_settings(*state);
    // Worked out before the two lines below replace the secrets with their shown form: readiness
    // has to be judged on the stored references.
    const bool hearing = stt_ready(speech), speaking = tts_ready(speech);
    speech.stt_secret = shown_secret_ref(speech.stt_secret);
    speech.tts_secret = shown_secret_ref(speech.tts_secret);
    co_return http::json_response(
        json{{"config", json(record_to_json(speech))}, {"stt_ready", hearing}, {"tts_ready", speaking}});
}

http::Answer set_speech_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, SpeechBody body,
                               http::Request&) {
    SpeechConfig speech = std::move(body.config);
    // A typed key takes the place of the reference in the posted config; without one, that
    // reference stays and is checked by take_own below.
    if (auto key = typed_secret(body.stt_key)) speech.stt_secret = std::move(key);
    if (auto key = typed_secret(body.tts_key)) speech.tts_secret = std::move(key);
    std::map<std::string, ProviderConfig> providers;
    {
        // The providers are copied out and the read ends with this block, before
        // change_engine_config is asked to change the same config.
        auto config = co_await state->config.read();
        providers = config->providers;
    }
    // Each side names only its own key (the speaking side either kind's, so that a change of kind
    // keeps it) or the key of a model service on the server it speaks to: never another secret,
    // which would go to an address of the caller's choosing.
    std::vector<std::string> speaking = service_keys_at(providers, speech.tts_kind, speech.tts_url);
    speaking.insert(speaking.end(), {"tts_api_key", "elevenlabs_api_key"});
    SecretPlan plan;
    // Both take_own calls must come before `change` is made, because the lambda copies `speech`
    // and saves the secrets as they stand at that moment.
    plan.take_own(speech.stt_secret, kHearingKeySecret, "stt_secret",
                  service_keys_at(providers, speech.stt_kind, speech.stt_url));
    plan.take_own(speech.tts_secret, speaking_key_secret_name(speech), "tts_secret", speaking);
    auto change = [speech](AppConfig& config) {
        config.speech = speech;
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(plan), std::move(change));
    co_await std::move(step);
    co_return http::ok_response();
}

// Listed from this computer's own settings and secrets: this route is not forwarded, and it does
// not start the engine.
http::Answer get_speech_voices(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    SpeechConfig speech = co_await speech_settings(*state);
    Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    auto listing = list_voices(std::move(speech), std::move(secrets), state->http_client);
    VoiceLists lists = co_await std::move(listing);
    co_return http::json_response(json{{"models", choices_json(lists.models)}, {"voices", choices_json(lists.voices)}});
}

http::Answer transcribe_recording(std::shared_ptr<NodeContext> node, http::Request& request) {
    std::string mime = recording_type(request);
    // `mime` is copied into the call because it is needed again below. The body goes by reference
    // and is still whole if no answer comes back.
    auto forwarding = forward_speech_work(node, request, "/api/speech/transcribe", mime, request.body);
    if (std::optional<http::Response> answer = co_await std::move(forwarding)) co_return std::move(*answer);
    std::string file_name = recording_file_name(mime);
    auto state = current_engine_state(node->handle);
    SpeechConfig speech = co_await speech_settings(*state);
    Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    // The kind is read here because `speech` is moved away in the transcribe call below.
    auto placing = speech_place(node, state, hearing_kind(speech) == "engine");
    SpeechPlace place = co_await std::move(placing);
    auto hearing = transcribe_speech(std::move(speech), std::move(secrets), std::move(request.body), std::move(file_name),
                                     std::move(mime), std::move(place));
    std::string text = co_await std::move(hearing);
    co_return http::json_response(json{{"text", std::move(text)}});
}

http::Answer speak_text(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, SpeakBody body,
                        http::Request& request) {
    // The request arrives here already parsed, so its JSON is written anew for the other computer.
    // Bytes that are not UTF-8 are replaced; with its default handler dump would throw on them.
    std::string forwarded = record_to_json(body).dump(-1, ' ', false, json::error_handler_t::replace);
    auto forwarding = forward_speech_work(node, request, "/api/speech/speak", "application/json", forwarded);
    if (std::optional<http::Response> answer = co_await std::move(forwarding)) co_return std::move(*answer);
    auto state = current_engine_state(node->handle);
    SpeechConfig speech = co_await speech_settings(*state);
    Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    auto placing = speech_place(node, state, speaking_kind(speech) == "engine");
    SpeechPlace place = co_await std::move(placing);

    std::optional<std::string> voice;
    // The voice named in the request comes first, then the agent's. An empty voice counts as none,
    // so "" together with an agent uses that agent's voice. With neither, `voice` stays empty.
    if (body.voice && !body.voice->empty()) {
        voice = body.voice;
    } else if (body.agent) {
        auto agent_voice = [paths = state->app_paths, slug = *body.agent]() -> std::optional<std::string> {
            // An agent that cannot be read speaks in the settings' voice: the person still hears the reply.
            try {
                return load_agent(paths, slug).spec.voice;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        voice = co_await run_blocking(*node->blocking, std::move(agent_voice));
    }
    auto speaking = synthesize_speech(std::move(speech), std::move(secrets), spoken_text(body.text), std::move(voice),
                                      std::move(place));
    SpokenAudio audio = co_await std::move(speaking);
    // text_response carries the raw audio bytes here; the mime type that came with them tells the
    // browser what they are.
    co_return http::text_response(200, std::move(audio.bytes), audio.mime);
}

// The routes of this area.
void add_speech_routes(NodeRoutes& routes) {
    routes.get("/api/speech/config", get_speech_config, fails_400);
    routes.post<SpeechBody>("/api/speech/config", set_speech_config, fails_400);
    routes.get("/api/speech/voices", get_speech_voices, fails_400);
    // This route has its own body limit, with a message telling the person what to do about a
    // recording that is too long.
    routes.post("/api/speech/transcribe", transcribe_recording,
                fails_400.body_up_to(kRecordingLimit, "That recording is too long to turn into text at once. Record it "
                                                      "in parts of a minute or so."));
    routes.post<SpeakBody>("/api/speech/speak", speak_text, fails_400);
}

}  // namespace corvane

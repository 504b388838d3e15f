// Speech to text against the local stand-ins of the services, with real recordings: what each kind
// sends (addresses, keys, bodies), what it reads back, and its refusals, all before any request
// where the Parts say so. The command kind runs real shell commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/speech/transcribe.hpp"
#include "support/error_of.hpp"
#include "support/fake_speech_services.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_recordings.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::kSpeechKey;

// Runs transcribe_speech once per hear call, against two local fake servers: one for the outside
// services and one for the app's own voice engine. hear gives back either the text heard or the
// error message as one string, so successes and refusals are compared the same way. A test then
// reads the requests the fakes recorded to see what was sent, or that nothing was. gtest builds
// the fixture anew for each test, so a route replaced with on() lasts to the end of its test and
// request counts start at zero.
class Transcribe : public ::testing::Test {
protected:
    // The place holds a bare pointer to the pool, which is fine because run_async finishes the
    // work before hear returns. The default name and type claim WebM whatever the bytes are, so
    // tests that check the sent name or type pass their own.
    std::string hear(const SpeechConfig& config, std::string audio, std::string file_name = "speech.webm",
                     std::string mime = "audio/webm") {
        SpeechPlace place;
        place.http = client;
        place.blocking = &pool;
        place.engine.address = engine.url();
        // TheEngineKind looks for this header in the engine's request, to show that the place's
        // headers are passed on.
        place.engine.headers = {{"X-Cvn-Engine-Token", "t0k"}};
        return test::text_or_error([&] {
            return test::run_async(transcribe_speech(config, secrets, std::move(audio), std::move(file_name),
                                                     std::move(mime), place));
        });
    }
    // Sets the kind alone. Key, address, model and command stay at their defaults, so a test can
    // show what a missing one leads to.
    static SpeechConfig kind(const char* name) {
        SpeechConfig c;
        c.stt_kind = name;
        return c;
    }

    BlockingPool pool{2};
    std::shared_ptr<HttpClient> client = HttpClient::create();
    test::FakeSpeechServices services;
    // A server apart from the services, so a test can tell which side was asked. The fixture gives
    // it no route; a test that expects an engine answer sets one first.
    test::FakeHttpServer engine;
    // The one stored key. A setting of "secret:stt_api_key" resolves to it, "secret:gone" finds
    // nothing, and a value without the "secret:" prefix is used as the key itself.
    Secrets secrets{{"stt_api_key", kSpeechKey}};
    const test::Recordings& recordings = test::test_recordings();
};

TEST_F(Transcribe, AnUnknownKindAsksNoOne) {
    SpeechConfig c;
    // Differs from the known kind "deepgram" only by its capital, so kinds are matched by exact
    // case. The key is valid, which leaves the kind as the only reason to refuse.
    c.stt_kind = "Deepgram";
    c.stt_secret = "secret:stt_api_key";
    EXPECT_EQ(hear(c, "x"), "Hearing is not set up yet. Choose how it works in Settings › Voice.");
    EXPECT_TRUE(services.server.requests().empty());
    EXPECT_TRUE(engine.requests().empty());
}

// No hearing setting, or an empty one, means the app's own voice engine, as the Voice page says.
TEST_F(Transcribe, NoKindHearsThroughTheEngine) {
    engine.on("POST", "/stt", FakeReply::json(200, R"({"text": "engine words"})"));
    // Unset and empty must act alike in all three places: the request itself, hearing_kind and
    // stt_ready. The engine counts as ready with no key, address or model set.
    for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SpeechConfig c;
        c.stt_kind = name;
        EXPECT_EQ(hear(c, "x"), "engine words");
        EXPECT_EQ(hearing_kind(c), "engine");
        EXPECT_TRUE(stt_ready(c));
    }
    EXPECT_TRUE(services.server.requests().empty());
}

TEST_F(Transcribe, DeepgramGetsTheRecordingAsItIs) {
    SpeechConfig c = kind("deepgram");
    c.stt_secret = "secret:stt_api_key";
    // The model goes into the query percent-encoded: the space becomes %20, & becomes %26 and =
    // becomes %3D. Unencoded, "&x=y" would turn into a parameter of its own.
    c.stt_model = "nova 2&x=y";
    EXPECT_EQ(hear(c, recordings.ogg, "speech.ogg", "audio/ogg; codecs=opus"),
              "deepgram heard " + std::to_string(recordings.ogg.size()) + " bytes");
    const auto sent = services.server.last_request();
    EXPECT_EQ(sent.target, "/v1/listen?model=nova%202%26x%3Dy&smart_format=true");
    // The type is passed on whole, with its codecs parameter.
    EXPECT_EQ(sent.header("content-type"), "audio/ogg; codecs=opus");
    EXPECT_EQ(sent.body, recordings.ogg);

    // An empty model falls back to nova-3. The text heard is ignored here, since only the
    // request's target matters.
    c.stt_model = "";
    hear(c, "x");
    EXPECT_EQ(services.server.last_request().target, "/v1/listen?model=nova-3&smart_format=true");
}

TEST_F(Transcribe, GoogleGetsTheSamplesWithTheirRateAndTheKeyInAHeader) {
    SpeechConfig c = kind("google");
    c.stt_secret = "secret:stt_api_key";
    // The expected count is that of the samples alone, not of the whole file, and the 48000 comes
    // from the recording, as no setting names a rate.
    EXPECT_EQ(hear(c, recordings.wav48, "speech.wav", "audio/wav"),
              "google heard " + std::to_string(test::wav_samples(recordings.wav48).size()) + " bytes at 48000 Hz");
    const auto sent = services.server.last_request();
    EXPECT_EQ(sent.target, "/v1/speech:recognize");
    EXPECT_EQ(sent.header("x-goog-api-key"), kSpeechKey);
    const json body = json::parse(sent.body);
    // Compares the whole config object, so an extra or missing field fails the test, while the
    // order of the keys does not matter.
    EXPECT_EQ(body["config"], json({{"enableAutomaticPunctuation", true}, {"encoding", "LINEAR16"},
                                    {"languageCode", "en-US"}, {"sampleRateHertz", 48000}}));
    EXPECT_EQ(base64_decode(body["audio"]["content"].get<std::string>()), test::wav_samples(recordings.wav48));
    // The key belongs in the header only and must not show up in the body as well.
    EXPECT_EQ(sent.body.find(kSpeechKey), std::string::npos);

    EXPECT_EQ(hear(c, recordings.ogg), "Google needs a WAV recording, and this one is not.");
    // Still the one request from the first call, so the OGG recording was refused before anything
    // was sent.
    EXPECT_EQ(services.server.requests().size(), 1u);
}

TEST_F(Transcribe, AzureGetsTheWholeFileAtItsRegion) {
    SpeechConfig c = kind("azure");
    c.stt_secret = "secret:stt_api_key";
    // For this kind the address setting holds a region and the model setting a language: "eastus"
    // ends up in the path and "de-DE" in the language parameter.
    c.stt_url = "eastus";
    c.stt_model = "de-DE";
    EXPECT_EQ(hear(c, recordings.list_wav, "speech.wav", "audio/wav"),
              "azure heard " + std::to_string(recordings.list_wav.size()) + " bytes at 22050 Hz");
    const auto sent = services.server.last_request();
    EXPECT_EQ(sent.target, "/azure-stt/eastus/speech/recognition/conversation/cognitiveservices/v1?language=de-DE");
    EXPECT_EQ(sent.header("accept"), "application/json");
    // Unlike Google, Azure gets the file with its WAV header, byte for byte.
    EXPECT_EQ(sent.body, recordings.list_wav);
}

TEST_F(Transcribe, RefusalsComeBeforeAnyRequest) {
    const std::string region = "Type your Microsoft Speech region (such as eastus) in Settings › Voice.";
    struct Case {
        const char* kind;
        // In the rows below, {} and nullopt both mean not set, while "" is set but empty.
        std::optional<std::string> secret, url, command;
        std::string audio, expected;
    };
    const std::string wav = recordings.wav;
    // Some rows are wrong in several ways, to pin the order of the checks. Azure with no key, no
    // region and a non-WAV recording reports the key, so that check comes first; Google likewise
    // reports the key before the recording. A region with characters such as / and ? gets the same
    // answer as an empty one.
    const Case cases[] = {
        {"deepgram", std::nullopt, {}, {}, wav, "The Deepgram key is not stored. Paste it in Settings › Voice."},
        {"deepgram", "secret:gone", {}, {}, wav, "The Deepgram key is not stored. Paste it in Settings › Voice."},
        {"google", std::nullopt, {}, {}, "webm", "The Google Cloud key is not stored. Paste it in Settings › Voice."},
        {"azure", std::nullopt, std::nullopt, {}, "webm", "The Microsoft key is not stored. Paste it in Settings › Voice."},
        {"azure", "secret:stt_api_key", "", {}, wav, region},
        {"azure", "secret:stt_api_key", "east-us.evil.test/x?", {}, wav, region},
        {"azure", "secret:stt_api_key", "eastus", {}, "webm", "Microsoft needs a WAV recording, and this one is not."},
        {"openai-compat", {}, std::nullopt, {}, wav, "no transcription server URL set"},
        {"whisper-server", {}, std::nullopt, {}, wav, "no transcription server URL set"},
        {"command", {}, {}, std::nullopt, wav, "no transcription command set"},
    };
    for (const Case& k : cases) {
        SpeechConfig c = kind(k.kind);
        c.stt_secret = k.secret;
        c.stt_url = k.url;
        c.stt_command = k.command;
        // Streams the kind, so a failure names its row.
        EXPECT_EQ(hear(c, k.audio), k.expected) << k.kind;
    }
    EXPECT_TRUE(services.server.requests().empty());
}

TEST_F(Transcribe, ServiceRefusalsAndTheirTexts) {
    SpeechConfig c = kind("deepgram");
    // Has no "secret:" prefix, so it is sent as the key itself and the service turns it down.
    c.stt_secret = "wrong";
    EXPECT_EQ(hear(c, "x"), "Deepgram answered 401 Unauthorized: invalid credentials");
    c = kind("openai-compat");
    // The address lacks /v1, so the client adds /v1/audio/transcriptions to it. The fake has no
    // such route, and its 404 body is quoted in full in the message.
    c.stt_url = services.server.url() + "/nothing";
    EXPECT_EQ(hear(c, "x"), R"(transcription server answered 404 Not Found: {"error":"no fake route for POST )"
                            R"(/nothing/v1/audio/transcriptions"})");
    services.server.on("POST", "/v1/listen", FakeReply::text(200, "not json"));
    c = kind("deepgram");
    c.stt_secret = kSpeechKey;
    // Only the start is compared, as the rest is the parser's own wording. The second hear is
    // evaluated only if the check fails.
    EXPECT_TRUE(hear(c, "x").starts_with("error decoding response body: ")) << hear(c, "x");
    // Valid JSON without a transcript counts as silence: empty text, not an error.
    services.server.on("POST", "/v1/listen", FakeReply::json(200, "{}"));
    EXPECT_EQ(hear(c, "x"), "");
}

TEST_F(Transcribe, OpenAiAndWhisperServersGetAForm) {
    struct Case {
        std::string kind, url;
        std::optional<std::string> model;
        std::string path;
        // nullopt means the form must have no model part at all. An unset model becomes whisper-1,
        // but an empty one is sent as it is, unlike Deepgram's fallback. The three openai-compat
        // addresses end in "/v1/", nothing and "/", and must all reach the same path, so slashes
        // are trimmed and /v1 is not doubled.
        std::optional<std::string> model_part;
    } cases[] = {
        {"openai-compat", services.openai_base() + "/v1/", std::nullopt, "/openai/v1/audio/transcriptions", "whisper-1"},
        {"openai-compat", services.openai_base(), "", "/openai/v1/audio/transcriptions", ""},
        {"openai-compat", services.openai_base() + "/", "large-v3", "/openai/v1/audio/transcriptions", "large-v3"},
        {"whisper-server", services.whisper_base() + "//", "ignored", "/whisper/inference", std::nullopt},
    };
    for (const Case& k : cases) {
        SpeechConfig c = kind(k.kind.c_str());
        c.stt_url = k.url;
        c.stt_model = k.model;
        c.stt_secret = "secret:stt_api_key";
        const std::string who = k.kind == "whisper-server" ? "whisper" : "openai";
        EXPECT_EQ(hear(c, recordings.wav, "speech.wav", "audio/wav"),
                  who + " heard " + std::to_string(recordings.wav.size()) + " bytes")
            << k.url;
        const auto sent = services.server.last_request();
        EXPECT_EQ(sent.path, k.path);
        EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kSpeechKey);
        const auto parts = test::form_parts(sent);
        // Has to be an ASSERT: it ends the test on a wrong count, before the indexing below can
        // run past the end of parts.
        ASSERT_EQ(parts.size(), k.model_part ? 3u : 2u) << k.url;
        EXPECT_EQ(parts[0].name, "file");
        EXPECT_EQ(parts[0].file_name, "speech.wav");
        EXPECT_EQ(parts[0].content_type, "audio/wav");
        EXPECT_EQ(parts[0].data, recordings.wav);
        EXPECT_EQ(parts[1].name, "response_format");
        EXPECT_EQ(parts[1].data, "json");
        if (k.model_part) {
            EXPECT_EQ(parts[2].name, "model");
            EXPECT_EQ(parts[2].data, *k.model_part);
        }
    }
    // A key reference naming nothing stored: no authorization at all.
    SpeechConfig c = kind("whisper-server");
    c.stt_url = services.whisper_base();
    c.stt_secret = "secret:gone";
    hear(c, "x");
    EXPECT_FALSE(services.server.last_request().header("authorization"));
    // No address at all: the HTTP client's own refusal.
    c.stt_url = "";
    // An empty address is still a set one, so it passes the "no transcription server URL set"
    // check, which nullopt trips. The request then goes to the bare path /inference.
    EXPECT_TRUE(hear(c, "x").starts_with("request to /inference failed")) << hear(c, "x");
}

TEST_F(Transcribe, TheEngineKind) {
    // The spaces and line break around the words must be trimmed from the result.
    engine.on("POST", "/stt", FakeReply::json(200, R"({"text": "  engine words \n"})"));
    SpeechConfig c = kind("engine");
    // An empty model is asked for as "small".
    c.stt_model = "";
    EXPECT_EQ(hear(c, recordings.wav, "speech.wav", "audio/wav"), "engine words");
    auto sent = engine.last_request();
    EXPECT_EQ(sent.target, "/stt?model=small");
    EXPECT_EQ(sent.header("content-type"), "audio/wav");
    EXPECT_EQ(sent.header("X-Cvn-Engine-Token"), "t0k");
    EXPECT_EQ(sent.body, recordings.wav);
    c.stt_model = "large v3";
    hear(c, "x");
    EXPECT_EQ(engine.last_request().target, "/stt?model=large%20v3");

    // The engine's own error text is shown alone, without the status or a prefix.
    engine.on("POST", "/stt", FakeReply::json(500, R"({"error": "the hearing model is still downloading"})"));
    EXPECT_EQ(hear(c, "x"), "the hearing model is still downloading");
    // A 200 that is not JSON gives empty text here, where Deepgram's gives a decoding error.
    engine.on("POST", "/stt", FakeReply::text(200, "<html>"));
    EXPECT_EQ(hear(c, "x"), "");

    SpeechPlace nowhere;
    nowhere.http = client;
    nowhere.blocking = &pool;
    // Relies on nothing listening on port 1, so the connection itself fails and the message gets
    // the voice engine prefix.
    nowhere.engine.address = "http://127.0.0.1:1";
    const std::string failed = test::text_or_error(
        [&] { return test::run_async(transcribe_speech(c, secrets, "x", "speech.wav", "audio/wav", nowhere)); });
    EXPECT_TRUE(failed.starts_with("the voice engine did not answer: request to http://127.0.0.1:1/stt")) << failed;
}

TEST_F(Transcribe, TheCommandKindRunsTheShellOnAQuotedFile) {
    // A temporary folder whose name would break an unquoted path.
    test::TempDir tmp;
    const fs::path odd = tmp.path() / "it's $(here) ;";
    fs::create_directories(odd);
    // Temporary files now land in the odd folder. That puts its name into the command's path and
    // lets leftovers look in the right spot.
    test::ScopedEnv tmpdir("TMPDIR", odd.string());
    // Counts entries whose names start with "cvn-stt-"; each comparison adds 0 or 1.
    auto leftovers = [&] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(odd)) count += entry.path().filename().string().starts_with("cvn-stt-");
        return count;
    };
    // The rows show in turn that the file holds the whole recording, that output is trimmed, that
    // the caller's file name is kept, and that stderr becomes the reason on failure. In the last
    // one the shell kills itself without writing anything, so the reason is empty.
    struct Case {
        std::string command, expected;
    } cases[] = {
        {"wc -c < {file} | tr -d ' '", std::to_string(recordings.wav.size())},
        {"printf '  %s  \\n' word", "word"},
        {"basename {file}", "speech.wav"},
        {"echo 'it broke' >&2; exit 1", "transcription command failed: it broke"},
        {"kill -9 $$", "transcription command failed: "},
    };
    SpeechConfig c = kind("command");
    for (const Case& k : cases) {
        c.stt_command = k.command;
        EXPECT_EQ(hear(c, recordings.wav, "speech.wav", "audio/wav"), k.expected) << k.command;
        // Checked after each command, so cleanup must also happen when the command fails or is
        // killed.
        EXPECT_EQ(leftovers(), 0u) << k.command;
    }
    // Inside single quotes an apostrophe cannot be escaped, so x'y becomes 'x'\''y': close the
    // quote, add an escaped apostrophe, open it again. Both placeholders are replaced.
    EXPECT_EQ(command_with_file("a {file} b {file}", "/t/x'y"), "a '/t/x'\\''y' b '/t/x'\\''y'");
    EXPECT_EQ(command_with_file("no file", "/t/x"), "no file");
}

}  // namespace
}  // namespace corvane

// Text to speech against the local stand-ins of the services: the voice each kind chooses, what it
// sends, what it gives back, its refusals before any request, and the engine kind's spoken file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/speech/synthesize.hpp"
#include "support/error_of.hpp"
#include "support/fake_speech_services.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::kSpeechKey;

class Synthesize : public ::testing::Test {
protected:
    // Runs the asynchronous call to its end before returning, so a test may read the recorded
    // requests right after it.
    SpokenAudio say(const SpeechConfig& config, std::string text, std::optional<std::string> voice = std::nullopt) {
        return test::run_async(synthesize_speech(config, secrets, std::move(text), std::move(voice), place()));
    }
    // The text is fixed, because these tests are about the config and the voice. Any audio that
    // does come back is dropped.
    std::string refusal(const SpeechConfig& config, std::optional<std::string> voice = std::nullopt) {
        return test::error_of([&] { say(config, "hi", std::move(voice)); });
    }
    // Built anew for each call but pointing at the same client, pool and engine, which belong to
    // the fixture. The pool is passed as a plain pointer and has to outlive the call.
    SpeechPlace place() {
        SpeechPlace p;
        p.http = client;
        p.blocking = &pool;
        p.engine.address = engine.url();
        p.engine.scratch_dir = scratch.path() / "tmp";
        return p;
    }
    // The default secret is a reference, found through `secrets` as kSpeechKey. Passing nullopt
    // means no key is set, and a text without "secret:" is used as the key itself.
    static SpeechConfig kind(const char* name, std::optional<std::string> secret = "secret:tts_api_key") {
        SpeechConfig c;
        c.tts_kind = name;
        c.tts_secret = std::move(secret);
        return c;
    }
    size_t scratch_files() {
        size_t count = 0;
        std::error_code ec;
        // With the error code overload a missing folder does not throw but ends the loop at once,
        // so a folder that was never made counts as 0 files.
        for (auto it = fs::directory_iterator(scratch.path() / "tmp", ec); !ec && it != fs::directory_iterator(); ++it)
            ++count;
        return count;
    }

    // Members are destroyed in reverse order, so the pool and the client declared first go last,
    // after the servers and the scratch folder.
    BlockingPool pool{2};
    std::shared_ptr<HttpClient> client = HttpClient::create();
    test::FakeSpeechServices services;
    test::FakeHttpServer engine;
    test::TempDir scratch;
    Secrets secrets{{"tts_api_key", kSpeechKey}};
};

TEST_F(Synthesize, EachKindChoosesItsVoice) {
    services.elevenlabs_voice("Rachel");
    services.elevenlabs_voice("stored");
    // A non-empty given voice wins, then the stored one, then the kind's default. Deepgram also
    // wants a name of its own sort: "en-US-JennyNeural", a voice of another service, gives way to
    // aura-2-thalia-en.
    struct Case {
        const char* kind;
        std::optional<std::string> stored, given;
        std::string said;
    } cases[] = {
        {"openai-compat", std::nullopt, std::nullopt, "openai said alloy: hi"},
        {"openai-compat", "", std::nullopt, "openai said : hi"},  // an empty stored voice is a voice
        {"openai-compat", "nova", "", "openai said nova: hi"},    // an empty given voice is none
        {"openai-compat", "nova", "echo", "openai said echo: hi"},
        {"elevenlabs", "stored", "Rachel", "elevenlabs said eleven_multilingual_v2: hi"},
        {"elevenlabs", "stored", std::nullopt, "elevenlabs said eleven_multilingual_v2: hi"},
        {"deepgram", std::nullopt, "aura-2-zeus-en", "deepgram said aura-2-zeus-en: hi"},
        {"deepgram", std::nullopt, "en-US-JennyNeural", "deepgram said aura-2-thalia-en: hi"},
        {"cartesia", std::nullopt, "c-voice", "cartesia said c-voice: hi"},
        {"google", std::nullopt, std::nullopt, "google said en-US-Neural2-F: hi"},
        {"google", "cmn-CN-Wavenet-A", std::nullopt, "google said cmn-CN-Wavenet-A: hi"},
    };
    for (const Case& k : cases) {
        SpeechConfig c = kind(k.kind);
        c.tts_voice = k.stored;
        // Set for every row to keep the loop simple. The openai-compat rows need it, as that kind
        // refuses to speak without an address.
        c.tts_url = services.openai_base();
        SpokenAudio audio = say(c, "hi", k.given);
        EXPECT_EQ(audio.bytes, k.said) << k.kind;
        EXPECT_EQ(audio.mime, "audio/mpeg") << k.kind;
    }
}

TEST_F(Synthesize, WhatEachServiceIsSent) {
    services.elevenlabs_voice("a%2Fb%3Fc");  // the voice as it reaches the address, encoded
    SpeechConfig eleven = kind("elevenlabs");
    eleven.tts_model = "eleven_v3";
    say(eleven, "Hello", "a/b?c");
    auto sent = services.server.last_request();
    // "/" and "?" inside the voice id arrive as %2F and %3F. Unencoded, they would split the path
    // and start the query too early.
    EXPECT_EQ(sent.target, "/v1/text-to-speech/a%2Fb%3Fc?output_format=mp3_44100_128");
    EXPECT_EQ(sent.header("xi-api-key"), kSpeechKey);
    // Bodies are compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(sent.body), json({{"model_id", "eleven_v3"}, {"text", "Hello"}}));

    SpeechConfig cartesia = kind("cartesia");
    // An empty model counts as none, so the body below carries the default sonic-3.5. The spaces
    // around and inside the text must arrive untouched.
    cartesia.tts_model = "";
    say(cartesia, " two  words ", "v1");
    sent = services.server.last_request();
    EXPECT_EQ(sent.header("Cartesia-Version"), "2026-03-01");
    EXPECT_EQ(json::parse(sent.body),
              json({{"model_id", "sonic-3.5"},
                    {"output_format", {{"bit_rate", 128000}, {"container", "mp3"}, {"sample_rate", 44100}}},
                    {"transcript", " two  words "},
                    {"voice", {{"id", "v1"}, {"mode", "id"}}}}));

    // No language is given anywhere: the "en-GB" in the body is taken from the start of the voice
    // name.
    say(kind("google"), "Hi", "en-GB-News-K");
    sent = services.server.last_request();
    EXPECT_EQ(sent.target, "/v1/text:synthesize");
    EXPECT_EQ(sent.header("x-goog-api-key"), kSpeechKey);
    EXPECT_EQ(json::parse(sent.body), json({{"audioConfig", {{"audioEncoding", "MP3"}}},
                                            {"input", {{"text", "Hi"}}},
                                            {"voice", {{"languageCode", "en-GB"}, {"name", "en-GB-News-K"}}}}));

    SpeechConfig openai = kind("openai-compat");
    // The address already ends in "/v1/", and the path below shows that neither the version nor
    // the slash is doubled.
    openai.tts_url = services.openai_base() + "/v1/";
    say(openai, "Hi");
    sent = services.server.last_request();
    EXPECT_EQ(sent.path, "/openai/v1/audio/speech");
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kSpeechKey);
    // With no model and no voice configured, tts-1 and alloy are filled in.
    EXPECT_EQ(json::parse(sent.body), json({{"input", "Hi"}, {"model", "tts-1"}, {"response_format", "mp3"}, {"voice", "alloy"}}));
}

TEST_F(Synthesize, AzureGetsEscapedSsml) {
    SpeechConfig c = kind("azure");
    c.tts_url = "eastus";
    // The voice has an apostrophe because it lands in an attribute quoted with apostrophes, where
    // a raw one would end the value. The text has all five characters that XML reserves.
    SpokenAudio audio = say(c, R"(Tom & Jerry <b>"it's"</b>)", "en-US-Guy'Neural");
    const auto sent = services.server.last_request();
    EXPECT_EQ(sent.header("content-type"), "application/ssml+xml");
    EXPECT_EQ(sent.header("X-Microsoft-OutputFormat"), "audio-24khz-48kbitrate-mono-mp3");
    EXPECT_EQ(sent.header("user-agent"), "corvane");
    EXPECT_EQ(sent.body, "<speak version='1.0' xml:lang='en-US'><voice name='en-US-Guy&apos;Neural'>"
                         "Tom &amp; Jerry &lt;b&gt;&quot;it&apos;s&quot;&lt;/b&gt;</voice></speak>");
    EXPECT_EQ(audio.bytes, "azure said " + sent.body);
    // The language is the first two parts between hyphens. A name with two parts or fewer comes
    // back whole.
    EXPECT_EQ(voice_language("en-US-JennyNeural"), "en-US");
    EXPECT_EQ(voice_language("en-US"), "en-US");
    EXPECT_EQ(voice_language("alloy"), "alloy");
    // Text that already looks escaped is escaped again, so a listener hears what was typed: the
    // "&" of "&lt;" becomes "&amp;" and the rest stays.
    EXPECT_EQ(azure_ssml("en", "v", "&lt;"), "<speak version='1.0' xml:lang='en'><voice name='v'>&amp;lt;</voice></speak>");
}

TEST_F(Synthesize, RefusalsComeBeforeAnyRequest) {
    const std::string region = "Type your Microsoft Speech region (such as eastus) in Settings › Voice.";
    SpeechConfig azure_no_region = kind("azure");
    SpeechConfig azure_bad_region = kind("azure");
    azure_bad_region.tts_url = "eastus.example.com/";
    // Several rows lack more than one thing, which fixes the order of the checks: without a key,
    // ElevenLabs, Cartesia and Microsoft complain about the key before the voice or region.
    // "Azure" with a capital is no known kind and gets the general text. "secret:gone" names a
    // secret that isn't stored and counts as no key.
    struct Case {
        SpeechConfig config;
        std::string expected;
    } cases[] = {
        {kind("Azure"), "Speaking is not set up yet. Choose how it works in Settings › Voice."},
        {kind("openai-compat"), "no speech server URL set"},
        {kind("elevenlabs", std::nullopt), "ElevenLabs key is not stored"},
        {kind("elevenlabs"), "no ElevenLabs voice id set (agent voice or default voice)"},
        {kind("deepgram", "secret:gone"), "The Deepgram key is not stored. Paste it in Settings › Voice."},
        {kind("cartesia", std::nullopt), "The Cartesia key is not stored. Paste it in Settings › Voice."},
        {kind("cartesia"), "Pick a Cartesia voice in Settings › Voice."},
        {kind("google", std::nullopt), "The Google Cloud key is not stored. Paste it in Settings › Voice."},
        {kind("azure", std::nullopt), "The Microsoft key is not stored. Paste it in Settings › Voice."},
        {azure_no_region, region},
        {azure_bad_region, region},
    };
    for (const Case& k : cases) EXPECT_EQ(refusal(k.config), k.expected) << k.config.tts_kind.value_or("(none)");
    // Has to stand before the next call, which does reach the service.
    EXPECT_TRUE(services.server.requests().empty());

    // "wrong" has no "secret:" prefix, so it is sent as the key itself. With a voice given too,
    // nothing is left to refuse locally and the answer comes from the service.
    EXPECT_EQ(refusal(kind("cartesia", "wrong"), "v"), "Cartesia answered 401 Unauthorized: invalid credentials");
}

TEST_F(Synthesize, AnswersReadBack) {
    SpeechConfig openai = kind("openai-compat");
    openai.tts_url = services.server.url() + "/wav";
    // The type the service declares is passed on. The second answer below replaces this one at the
    // same path and declares none, which falls back to audio/mpeg.
    services.server.on("POST", "/wav/v1/audio/speech", FakeReply::pieces({"RIFF"}, "audio/wav"));
    EXPECT_EQ(say(openai, "x").mime, "audio/wav");
    services.server.on("POST", "/wav/v1/audio/speech", FakeReply::pieces({"ID3"}, ""));
    EXPECT_EQ(say(openai, "x").mime, "audio/mpeg");

    // A good answer without the audio field gives empty audio rather than an error.
    services.server.on("POST", "/v1/text:synthesize", FakeReply::json(200, "{}"));
    SpokenAudio silent = say(kind("google"), "x");
    EXPECT_EQ(silent.bytes, "");
    EXPECT_EQ(silent.mime, "audio/mpeg");
    // "*" is not in the base64 alphabet, so decoding fails at the very first character.
    services.server.on("POST", "/v1/text:synthesize", FakeReply::json(200, R"({"audioContent": "***"})"));
    EXPECT_EQ(refusal(kind("google")), "invalid base64 character at offset 0");
    services.server.on("POST", "/v1/text:synthesize", FakeReply::text(200, "<html>"));
    // Only the start is compared, because the rest is the JSON parser's own wording.
    EXPECT_TRUE(refusal(kind("google")).starts_with("error decoding response body: "));
}

TEST_F(Synthesize, TheEngineWritesAFileThatIsTakenAndRemoved) {
    std::string out_path;
    // Plays the engine's part: the request names in `out` the file to write, and the answer
    // carries no audio. The voice goes into the content, so the bytes read back also show which
    // voice was asked for.
    engine.on("POST", "/tts", [&](const test::RecordedRequest& r) {
        const json body = json::parse(r.body);
        out_path = body["out"];
        write_file(out_path, "RIFF-spoken-" + body["voice"].get<std::string>());
        return FakeReply::json(200, R"({"ok": true})");
    });
    SpokenAudio audio = say(kind("engine"), "Hello");
    // No voice was given or stored, so af_heart is the engine's default here.
    EXPECT_EQ(audio.bytes, "RIFF-spoken-af_heart");
    EXPECT_EQ(audio.mime, "audio/wav");
    EXPECT_EQ(json::parse(engine.last_request().body)["text"], "Hello");
    // The caller picks the file name, inside the scratch folder.
    EXPECT_TRUE(out_path.starts_with((scratch.path() / "tmp" / "cvn-tts-").string())) << out_path;
    EXPECT_TRUE(out_path.ends_with(".wav"));
    // The file is gone once its bytes have been read.
    EXPECT_EQ(scratch_files(), 0u);

    // A failure the engine reports leaves no file, even one it wrote.
    engine.on("POST", "/tts", [&](const test::RecordedRequest& r) {
        // Leaves an unfinished file behind before failing, so the count below really tests the
        // clean-up.
        write_file(json::parse(r.body)["out"].get<std::string>(), "half");
        return FakeReply::json(500, R"({"error": "the voice is still downloading"})");
    });
    // The person sees the engine's own `error` text, without the status code around it.
    EXPECT_EQ(refusal(kind("engine"), "af_bella"), "the voice is still downloading");
    EXPECT_EQ(scratch_files(), 0u);
    // An engine text a person cannot act on comes in their words.
    engine.on("POST", "/tts", FakeReply::json(500, R"({"error": "No module named 'kokoro_onnx'"})"));
    EXPECT_TRUE(refusal(kind("engine")).starts_with(
        "The engine on this computer is missing a part it needs (the Python package kokoro_onnx)."));

    // The engine reports success but wrote no file. The refusal is then the system's message from
    // trying to read it.
    engine.on("POST", "/tts", FakeReply::json(200, "{}"));
    EXPECT_EQ(refusal(kind("engine")), "No such file or directory");
}

// No speaking setting, or an empty one, means the app's own voice engine, as the Voice page says.
TEST_F(Synthesize, NoKindSpeaksThroughTheEngine) {
    engine.on("POST", "/tts", [&](const test::RecordedRequest& r) {
        const json body = json::parse(r.body);
        // Writes to the path the caller chose, since the bytes are read from there once the answer
        // arrives.
        write_file(body["out"].get<std::string>(), "RIFF-" + body["voice"].get<std::string>());
        return FakeReply::json(200, R"({"ok": true})");
    });
    // Two ways of having no setting are tried: a kind that is absent and one that is an empty
    // text.
    SpeechConfig empty;
    empty.tts_kind = "";
    for (const SpeechConfig& c : {SpeechConfig{}, empty}) {
        EXPECT_EQ(say(c, "Hello").bytes, "RIFF-af_heart");
        // The chosen kind and the readiness have to agree with what `say` just did. Otherwise a
        // setup that speaks could be shown as not ready.
        EXPECT_EQ(speaking_kind(c), "engine");
        EXPECT_TRUE(tts_ready(c));
    }
    // No outside service may be asked when nothing was chosen.
    EXPECT_TRUE(services.server.requests().empty());
}

TEST(SpeakableLines, MarkdownMarksAtALineStartAreNotRead) {
    using Lines = std::vector<std::string>;
    // Marks at a line start are removed one after another, so "## * word" loses both, and "  *  ->
    // deep" loses its spaces, "*", "-" and ">". A leading tab is kept, as are marks further into a
    // line. Both "\r\n" and "\n" end a line. Text after the last line end counts as a line even
    // when empty: "###\n" gives two empty lines and "" gives one.
    const std::pair<std::string, Lines> cases[] = {
        {"## * word", {"word"}},
        {"- item\r\n> quoted\n\n  *  -> deep", {"item", "quoted", "", "deep"}},
        {"\tindented #1\nlast", {"\tindented #1", "last"}},
        {"a - b * c", {"a - b * c"}},
        {"###\n", {"", ""}},
        {"", {""}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(speakable_lines(text), lines) << text;
}

}  // namespace
}  // namespace corvane

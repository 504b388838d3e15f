// The speech routes through a running node, with the speech services' local stand-ins: settings with
// their keys filed in secrets.toml only, recordings of every content type, the voice and text of
// speech, the engine kind on a computer without the engine, and work sent to another computer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/config/secrets.hpp"
#include "core/team/agents.hpp"
#include "server/api/handlers/speech.hpp"
#include "server/node_fixture.hpp"
#include "core/runtime/runner_table.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_speech_services.hpp"
#include "support/test_account_nodes.hpp"
#include "support/test_recordings.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Calls the speech routes of a node running inside the test, then checks three sides of the
// outcome: the reply, the config and secrets left on disk, and what the receiving service got.
// Tests write their settings with edit_config before start(); an edit made later needs /api/reload
// to take effect. The fake services answer with the voice, text or byte count they received, so a
// reply body also proves what was passed on. A second fixture further down adds another computer
// to which the work can be sent.
class SpeechRoutes : public NodeFixture {
protected:
    // Hands the headers to the client as given, so a test can send a recording with no
    // content-type at all.
    HttpReply post(std::string_view target, std::string_view body, HeaderList headers) {
        HttpTestClient client(node->port());
        return client.request("POST", target, headers, body);
    }
    // Gives back the reply unchecked, since several tests save settings that must be refused.
    HttpReply save(const json& body) { return call("POST", "/api/speech/config", body.dump()); }
    json settings() { return json_of(call("GET", "/api/speech/config")); }
    // The speech section as the node holds it.
    SpeechConfig held() { return load_app_config(paths).speech; }
    // The raw text of a file in the account's directory. Searching it finds a key wherever it was
    // written, even in a place the config loader would ignore.
    std::string file_text(const std::string& name) { return read_file(paths.account_dir / name); }

    FakeSpeechServices services;
};

TEST_F(SpeechRoutes, SettingsStartEmpty) {
    start();
    const json answer = settings();
    // Unset settings are sent as null rather than left out, so the count covers every field. A
    // setting added to the section changes this number.
    ASSERT_EQ(answer["config"].size(), 11u);
    for (const auto& [name, value] : answer["config"].items()) EXPECT_TRUE(value.is_null()) << name;
    // No setting means the app's own engine, which needs nothing more to be tried.
    EXPECT_EQ(answer["stt_ready"], true);
    EXPECT_EQ(answer["tts_ready"], true);
}

TEST_F(SpeechRoutes, KeysAreFiledInSecretsAndShownAsReferences) {
    start();
    // The two keys go to different names: the hearing key to stt_api_key, the speaking key to
    // elevenlabs_api_key because of its kind. Blanks around a key are cut, so " k " is stored as
    // "k".
    json body = {{"config", {{"stt_kind", "deepgram"}, {"tts_kind", "elevenlabs"}, {"tts_voice", "v1"}}},
                 {"stt_key", " dg-key-123 "},
                 {"tts_key", " k "}};
    ASSERT_EQ(save(body).status, 200);
    Secrets secrets = load_secrets(paths);
    EXPECT_EQ(secrets.at("stt_api_key"), "dg-key-123");
    EXPECT_EQ(secrets.at("elevenlabs_api_key"), "k");
    struct stat st {};
    ASSERT_EQ(::stat(secrets_file(paths).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_text("config.toml").find("dg-key-123"), std::string::npos);
    json shown = settings();
    EXPECT_EQ(shown["config"]["stt_secret"], "secret:stt_api_key");
    EXPECT_EQ(shown["config"]["tts_secret"], "secret:elevenlabs_api_key");
    EXPECT_EQ(shown["stt_ready"], true);
    EXPECT_EQ(shown["tts_ready"], true);

    // A blank key keeps the stored one, and the reference stays as sent; another letter case of the
    // kind files the speaking key under the general name; a plain key typed into the field itself is
    // filed too.
    body = {{"config", {{"stt_kind", "deepgram"}, {"stt_secret", "secret:stt_api_key"}, {"tts_kind", "ElevenLabs"}}},
            {"stt_key", "   "},
            {"tts_key", "other-999"}};
    ASSERT_EQ(save(body).status, 200);
    secrets = load_secrets(paths);
    EXPECT_EQ(secrets.at("stt_api_key"), "dg-key-123");
    EXPECT_EQ(secrets.at("tts_api_key"), "other-999");
    EXPECT_EQ(held().stt_secret, "secret:stt_api_key");
    EXPECT_EQ(held().tts_secret, "secret:tts_api_key");
    // No tts_key is sent here. The text in tts_secret is not a reference, so it is taken as the
    // key itself: it replaces other-999 under tts_api_key, and the config keeps only the
    // reference.
    ASSERT_EQ(save(json{{"config", {{"tts_kind", "cartesia"}, {"tts_secret", "typed-in-777"}}}}).status, 200);
    EXPECT_EQ(load_secrets(paths).at("tts_api_key"), "typed-in-777");
    EXPECT_EQ(held().tts_secret, "secret:tts_api_key");
    EXPECT_EQ(file_text("config.toml").find("typed-in-777"), std::string::npos);

    // No config: refused before anything changes. An empty config clears the settings, not the keys.
    EXPECT_EQ(call("POST", "/api/speech/config", R"({"stt_key": "x"})").status, 422);
    // The kind from the save before is still there, which shows that the 422 came before any
    // change.
    EXPECT_EQ(held().tts_kind, "cartesia");
    ASSERT_EQ(save(json{{"config", json::object()}}).status, 200);
    EXPECT_EQ(held(), SpeechConfig{});
    // Sizes are compared, not contents: `secrets` was loaded before typed-in-777 replaced the
    // value under tts_api_key. The names are the same, so the count must be too.
    EXPECT_EQ(load_secrets(paths).size(), secrets.size());
}

TEST_F(SpeechRoutes, AKeyFieldNamesOnlyItsOwnKeyOrThatOfAModelServiceOnTheSameServer) {
    // Adds to the keys already on file instead of starting from an empty set. The whole set is
    // compared with the file again at the end of the test.
    Secrets stored = load_secrets(paths);
    stored["telnyx_api_key"] = "CARRIER-KEY";
    stored["openai_api_key"] = "OPENAI-KEY";
    save_secrets(stored, paths);
    // The provider entry ties openai_api_key to a server. A speech side may borrow that key only
    // when its own URL leads to this base_url.
    edit_config([](AppConfig& c) {
        ProviderConfig openai;
        openai.base_url = "https://api.openai.com/v1";
        openai.secret = "openai_api_key";
        c.providers["openai"] = openai;
    });
    start();
    const std::string tail = "; paste the key itself instead.";
    // Each case fails for its own reason: the first names a key that belongs to no model service,
    // the second a service's key with a URL on another server, the third the right server but a
    // kind that is not that service's.
    struct Case {
        const char* label;
        json config;
        std::string error;
    } refused[] = {
        {"the carrier's key heard elsewhere",
         {{"stt_kind", "openai-compat"}, {"stt_url", "https://evil.example/v1"}, {"stt_secret", "secret:telnyx_api_key"}},
         "stt_secret may name only its own stored key, secret:stt_api_key" + tail},
        {"a service's key on another server",
         {{"tts_kind", "openai-compat"}, {"tts_url", "https://evil.example/v1"}, {"tts_secret", "secret:openai_api_key"}},
         "tts_secret may name only its own stored key, secret:tts_api_key" + tail},
        {"a service's key for a kind of another maker",
         {{"stt_kind", "deepgram"}, {"stt_url", "https://api.openai.com/v1"}, {"stt_secret", "secret:openai_api_key"}},
         "stt_secret may name only its own stored key, secret:stt_api_key" + tail},
    };
    for (const Case& c : refused) {
        const HttpReply reply = save(json{{"config", c.config}});
        EXPECT_EQ(reply.status, 400) << c.label;
        EXPECT_EQ(json_of(reply), (json{{"error", c.error}})) << c.label;
        // The whole section must still be at its defaults, so a refused reference does not leave
        // the kind or the URL behind either.
        EXPECT_EQ(held(), SpeechConfig{}) << c.label;
    }
    // The key of the model service on the server a side speaks to, and the speaking side's own keys
    // whatever its kind now, are taken.
    const json taken = {{"stt_kind", "openai-compat"}, {"stt_url", "https://api.openai.com/v1/"},
                        {"stt_secret", "secret:openai_api_key"}, {"tts_kind", "engine"},
                        {"tts_secret", "secret:elevenlabs_api_key"}};
    ASSERT_EQ(save(json{{"config", taken}}).status, 200);
    EXPECT_EQ(held().stt_secret, "secret:openai_api_key");
    EXPECT_EQ(held().tts_secret, "secret:elevenlabs_api_key");
    // Saving references alone adds, changes and removes no stored key.
    EXPECT_EQ(load_secrets(paths), stored);
}

TEST_F(SpeechRoutes, APlainKeyInAHandEditedFileIsNeverShown) {
    // Writes the key straight into the config, past the save route that would have filed it. This
    // has to happen before start(), because the start is what moves it.
    edit_config([](AppConfig& c) {
        c.speech.tts_kind = "deepgram";
        c.speech.tts_secret = "plain-in-the-file";
    });
    start();
    const json shown = settings();  // moved to secrets.toml when the node started
    EXPECT_EQ(shown["config"]["tts_secret"], "secret:tts_api_key");
    EXPECT_EQ(load_secrets(paths).at("tts_api_key"), "plain-in-the-file");
    EXPECT_EQ(shown["tts_ready"], true);
    // Searches the whole reply body, so the key would be found in any field and not just in
    // tts_secret.
    EXPECT_EQ(call("GET", "/api/speech/config").body.find("plain-in-the-file"), std::string::npos);
}

TEST_F(SpeechRoutes, AFailedSecretsWriteChangesNothing) {
    start();
    // Stores a kind first, so that "unchanged" below can be told from "reset to the defaults".
    ASSERT_EQ(save(json{{"config", {{"stt_kind", "engine"}}}}).status, 200);
    const fs::path file = secrets_file(paths);
    fs::remove(file);
    // A directory in the file's place stops root as well, which taking away permissions would not.
    fs::create_directory(file);  // secrets.toml can be neither read nor written now
    const HttpReply refused = save(json{{"config", {{"stt_kind", "deepgram"}}}, {"stt_key", "k"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(held().stt_kind, "engine");
    // The file and the route's answer are both checked, so a change that reached only one of them
    // is noticed.
    EXPECT_EQ(settings()["config"]["stt_kind"], "engine");
    fs::remove(file);
}

TEST_F(SpeechRoutes, RecordingsOfEveryTypeReachTheServer) {
    edit_config([&](AppConfig& c) {
        c.speech.stt_kind = "openai-compat";
        c.speech.stt_url = services.openai_base();
    });
    start();
    // The same Ogg bytes go out under every type, so the file name can follow only from the header
    // and not from the content.
    const std::string recording = test_recordings().ogg;
    // `type` is the header sent, or none; `sent_type` and `file` are what the service must
    // receive. A missing header counts as audio/webm and gives speech.webm. AUDIO/WEBM in capitals
    // gets speech.wav, while its type still goes on exactly as written.
    struct Case {
        std::optional<std::string> type;
        std::string sent_type, file;
    } cases[] = {
        {"audio/ogg; codecs=opus", "audio/ogg; codecs=opus", "speech.ogg"},
        {"video/mp4", "video/mp4", "speech.m4a"},
        {"audio/mpeg", "audio/mpeg", "speech.mp3"},
        {"AUDIO/WEBM", "AUDIO/WEBM", "speech.wav"},
        {std::nullopt, "audio/webm", "speech.webm"},
        {"audio/x-m4a", "audio/x-m4a", "speech.m4a"},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        if (c.type) headers.emplace_back("content-type", *c.type);
        const HttpReply reply = post("/api/speech/transcribe", recording, headers);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json_of(reply), json({{"text", "openai heard " + std::to_string(recording.size()) + " bytes"}}));
        const auto parts = form_parts(services.server.last_request());
        // Ends the test here if the form had no parts, as the next lines read parts[0].
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts[0].file_name, c.file) << c.sent_type;
        EXPECT_EQ(parts[0].content_type, c.sent_type);
        EXPECT_EQ(parts[0].data, recording);
    }
}

// A take of a few minutes is heard whole; a longer one is refused with words that say what to do,
// as every refusal the page shows.
TEST_F(SpeechRoutes, ARecordingOfAFewMinutesIsHeardAndALongerOneRefusedInWords) {
    edit_config([&](AppConfig& c) {
        c.speech.stt_kind = "openai-compat";
        c.speech.stt_url = services.openai_base();
    });
    start();
    // That is 2,097,153 bytes. At 32,000 bytes a second it makes about 65 seconds, and it is one
    // byte more than a body limit of 2 MiB would let through.
    const std::string minutes(2 * 1024 * 1024 + 1, 'r');  // over a minute at 16 kHz, 16-bit mono
    const HttpReply heard = post("/api/speech/transcribe", minutes, {{"content-type", "audio/wav"}});
    ASSERT_EQ(heard.status, 200) << heard.body;
    EXPECT_EQ(json_of(heard)["text"], "openai heard " + std::to_string(minutes.size()) + " bytes");
    // One byte past kRecordingLimit, so the test follows the constant when it changes. The limit
    // has to stay above the length heard just before.
    const HttpReply refused =
        post("/api/speech/transcribe", std::string(kRecordingLimit + 1, 'r'), {{"content-type", "audio/wav"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused), json({{"error", "That recording is too long to turn into text at once. Record it in "
                                                "parts of a minute or so."}}));
}

TEST_F(SpeechRoutes, TheCommandKindHearsTheRealRecording) {
    edit_config([](AppConfig& c) {
        c.speech.stt_kind = "command";
        // soxi -r prints a file's sample rate, and {file} stands for the recording's path. The
        // answer 48000 therefore shows that the command read the real recording, and that the line
        // end it prints was cut. SoX must be installed for this test.
        c.speech.stt_command = "soxi -r {file}";
    });
    start();
    const HttpReply reply = post("/api/speech/transcribe", test_recordings().wav48, {{"content-type", "audio/wav"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_of(reply)["text"], "48000");
}

TEST_F(SpeechRoutes, TheEngineKindWithoutTheEngine) {
    // Chosen, or as a fresh install has it with no speech setting at all: the answer says how to
    // install it, and carries the mark the page offers the install by.
    const std::string expected =
        R"({"error":"Voice is not installed yet on this computer. Install it with Install now in Settings › Voice; it downloads once (not-installed:voice)."})";
    for (bool chosen : {true, false}) {
        edit_config([&](AppConfig& c) {
            // Clears what the round before stored. Without it the second round would still have
            // the engine kind chosen and would not test a fresh install.
            c.speech = SpeechConfig{};
            if (chosen) c.speech.stt_kind = c.speech.tts_kind = "engine";
        });
        start();
        // Four bytes are enough as a recording, because the answer about the install comes before
        // any hearing.
        EXPECT_EQ(post("/api/speech/transcribe", "RIFF", {{"content-type", "audio/wav"}}).body, expected) << chosen;
        EXPECT_EQ(call("POST", "/api/speech/speak", R"({"text": "hi"})").body, expected) << chosen;
        // Ends this node so that the next round's start() brings up one with the changed settings.
        node.reset();
    }
}

TEST_F(SpeechRoutes, TheEngineKindStartsTheEngineAndHearsAndSpeaksThroughIt) {
    // The real engine script on stub model libraries, with the voice and a hearing model in place.
    TempDir work;
    FakeEngine engine(paths.data_dir, work.path(), FakeEngine::Kind::real_with_stubs);
    const fs::path voices = paths.data_dir / "models" / "voices";
    create_dirs(voices);
    // The files hold just a word each: with the stub libraries it is enough that they exist under
    // these names.
    write_file(voices / "kokoro-v1.0.onnx", "model");
    write_file(voices / "voices-v1.0.bin", "voices");
    // The last directory is the hearing model's name and has to match stt_model below.
    create_dirs(paths.data_dir / "models" / "media" / "whisper" / "base");
    edit_config([](AppConfig& c) {
        c.speech.stt_kind = c.speech.tts_kind = "engine";
        c.speech.stt_model = "base";
    });
    AgentSpec bella;
    bella.name = "Bella";
    bella.voice = "af_bella";
    create_agent(paths, "bella", bella);
    start();

    const std::string recording = test_recordings().wav;
    HttpReply heard = post("/api/speech/transcribe", recording, {{"content-type", "audio/wav"}});
    ASSERT_EQ(heard.status, 200) << heard.body;
    EXPECT_EQ(json_of(heard), json({{"text", "hello world"}}));
    // The agent is named by its id and no voice is sent, so the voice must come from the agent's
    // own setting, af_bella.
    HttpReply spoken = call("POST", "/api/speech/speak", R"({"text": "Hi **there**", "agent": "bella"})");
    ASSERT_EQ(spoken.status, 200) << spoken.body;
    EXPECT_EQ(spoken.header("content-type"), "audio/wav");
    EXPECT_TRUE(spoken.body.starts_with("RIFF")) << spoken.body.substr(0, 16);

    const std::string calls = read_file(work.path() / "calls.jsonl");
    // The engine's log puts a space after each colon, and the searched text has to match that. The
    // size equals the recording's length, so the engine got all of it.
    EXPECT_NE(calls.find(R"("size": )" + std::to_string(recording.size())), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("text": "Hi there", "voice": "af_bella")"), std::string::npos) << calls;
    // The file the speech was written to must be gone once the reply is sent. The iterator throws
    // if tmp does not exist, so the test also needs that directory to be there.
    for (const auto& entry : fs::directory_iterator(paths.data_dir / "tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("cvn-tts-")) << entry.path();
    // `engine` and `work` are locals and go away before the fixture's node does, so the engine
    // process is stopped while its files are still there.
    stop_all_runners(*current()->runner_table);
}

TEST_F(SpeechRoutes, SpeakingChoosesTheVoiceAndCleansTheText) {
    edit_config([&](AppConfig& c) {
        c.speech.tts_kind = "openai-compat";
        c.speech.tts_url = services.openai_base();
    });
    AgentSpec bella;
    bella.name = "Bella";
    bella.voice = "af_bella";
    create_agent(paths, "bella", bella);
    start();
    // An empty voice counts as none, so the agent's voice is used. The line break becomes a space,
    // and the asterisks and backquotes are dropped.
    HttpReply reply = call("POST", "/api/speech/speak", R"({"text": "First line\nthe **second** and `code`", "voice": "", "agent": "bella"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "audio/mpeg");
    EXPECT_EQ(reply.body, "openai said af_bella: First line the second and code");

    // Headings, bullets and quotes reach the service without their marks.
    reply = call("POST", "/api/speech/speak",
                 json{{"text", "## Plan\r\n- first\n  * second\n> quoted `x`\n\n**Bold** end"}}.dump());
    // Each line break turns into one space, so the empty line before Bold leaves two. With neither
    // a voice nor an agent the voice is alloy.
    EXPECT_EQ(reply.body, "openai said alloy: Plan first second quoted x  Bold end");
    // Text is cut to its first 4000 characters instead of being refused, and an agent that does
    // not exist falls back to alloy without an error.
    reply = call("POST", "/api/speech/speak", json{{"text", std::string(5000, 'a')}, {"agent", "nobody"}}.dump());
    EXPECT_EQ(reply.body, "openai said alloy: " + std::string(4000, 'a'));
    // A voice in the request wins over the agent's. The order is request, then agent, then alloy.
    reply = call("POST", "/api/speech/speak", R"({"text": "x", "agent": "bella", "voice": "echo"})");
    EXPECT_EQ(reply.body, "openai said echo: x");
    // The text is the one member that cannot be left out.
    EXPECT_EQ(call("POST", "/api/speech/speak", R"({"agent": "bella"})").status, 422);
}

TEST_F(SpeechRoutes, VoiceLists) {
    edit_config([](AppConfig& c) { c.speech.tts_kind = "deepgram"; });
    start();
    json answer = json_of(call("GET", "/api/speech/voices"));
    // No key is set for this kind, and the list comes all the same. Its models are an empty array,
    // not null.
    ASSERT_EQ(answer["voices"].size(), 6u);
    EXPECT_EQ(answer["voices"][0], json({{"id", "aura-2-thalia-en"}, {"name", "Thalia"}}));
    EXPECT_EQ(answer["models"], json::array());
    // The URL is filled in, so the key is the only thing left for the next answer to ask for.
    ASSERT_EQ(save(json{{"config", {{"tts_kind", "azure"}, {"tts_url", "eastus"}}}}).status, 200);
    EXPECT_EQ(call("GET", "/api/speech/voices").body, R"({"error":"Paste your Microsoft key first."})");
}

// Adds another computer that answers both speech routes with words no local service gives, so a
// reply's body tells where the work was done. Tests call with_other_computer() after start(), as
// it changes the running node's state.
class ForwardedSpeech : public SpeechRoutes {
protected:
    void SetUp() override {
        // The base sets up the node's directories and settings first; the canned answers only need
        // `other` itself.
        SpeechRoutes::SetUp();
        other.on("POST", "/api/speech/transcribe", FakeReply::json(200, R"({"text": "heard elsewhere"})"));
        other.on("POST", "/api/speech/speak", FakeReply::pieces({"ELSEWHERE"}, "audio/wav"));
    }
    // Makes `other` known to the running node as peer-1. The entry is set before its access key is
    // read back, and `other` then answers with that same key, so the node accepts it as the
    // computer it called.
    void with_other_computer() {
        auto nodes = std::make_shared<TestAccountNodes>(current(), node->context()->blocking);
        TestComputer desk;
        desk.name = "Desk";
        desk.url = other.url();
        nodes->set("peer-1", desk);
        answer_as_computer(other, nodes->computer("peer-1").access_key);
        current()->account_nodes = nodes;
    }
    FakeHttpServer other;
};

TEST_F(ForwardedSpeech, WorkGoesToTheComputerNamedBeforeAnyLocalCheck) {
    edit_config([](AppConfig& c) {
        c.speech.on_node = "peer-1";
        c.speech.stt_kind = c.speech.tts_kind = "engine";  // no engine here: it does not matter
    });
    start();
    with_other_computer();
    const std::string recording = test_recordings().wav;
    HttpReply reply = post("/api/speech/transcribe", recording, {{"content-type", "audio/wav"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_of(reply)["text"], "heard elsewhere");
    RecordedRequest sent = other.last_request();
    EXPECT_EQ(sent.path, "/api/speech/transcribe");
    EXPECT_EQ(sent.header("content-type"), "audio/wav");
    EXPECT_EQ(sent.header("x-cvn-node"), load_app_config(paths).node.id);  // signed by this computer
    // The recording arrives byte for byte as it was sent here.
    EXPECT_EQ(sent.body, recording);

    reply = call("POST", "/api/speech/speak", R"({"text": "a **b**\nc"})");
    EXPECT_EQ(reply.body, "ELSEWHERE");
    EXPECT_EQ(reply.header("content-type"), "audio/wav");
    sent = other.last_request();
    // The text goes on with its marks and line break, so cleaning it is left to the computer that
    // speaks. Members missing from the request are written as null.
    EXPECT_EQ(sent.body, R"({"text":"a **b**\nc","agent":null,"voice":null})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
}

TEST_F(ForwardedSpeech, WorkSentHereIsDoneHereWhileTheEngineIsShared) {
    edit_config([&](AppConfig& c) {
        c.speech.on_node = "peer-1";  // never asked for forwarded work
        c.speech.tts_kind = "openai-compat";
        c.speech.tts_url = services.openai_base();
    });
    start();
    with_other_computer();
    // The mark says that the work was already sent on once. It is done here although on_node names
    // peer-1, which keeps two computers from passing the same work back and forth.
    HttpReply reply = call("POST", "/api/speech/speak", R"({"text": "hi"})", {{"x-cvn-for-device", "1"}});
    EXPECT_EQ(reply.body, "openai said alloy: hi");
    EXPECT_TRUE(other.requests().empty());

    // Sharing is switched off in the file of a running node, so the reload is needed before the
    // next call sees it.
    edit_config([](AppConfig& c) { c.media.share = false; });
    ASSERT_EQ(call("POST", "/api/reload").status, 200);
    // The value yes counts as the mark just as 1 did above.
    reply = call("POST", "/api/speech/speak", R"({"text": "hi"})", {{"x-cvn-for-device", "yes"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json_of(reply)["error"], "That computer does not share its engine with your other devices. Switch it on "
                                       "there in Settings › Picture, video, music.");

    // A call another computer signed was sent here by it, with or without the mark: refused as well,
    // and never sent on.
    const std::string key = "account-key";
    // Files the account's key through the running state, so that the node can check the signature
    // made with it below.
    change_secrets(current()->app_paths, current()->secrets, [&](Secrets& s) { s["api_key_account"] = key; });
    const std::string body = R"({"text": "hi"})";
    HeaderList signed_call;
    // The signature is made over the method, path, sender and body, so the call after it has to
    // repeat all of them exactly.
    for (auto& [n, v] : sign_request(key, "POST", "/api/speech/speak", "peer-2", body).headers()) signed_call.emplace_back(n, v);
    reply = call("POST", "/api/speech/speak", body, signed_call);
    EXPECT_EQ(reply.status, 400) << reply.body;
    // on_node still names peer-1, so a signed call taken for a local one would have shown up
    // there.
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace corvane::test

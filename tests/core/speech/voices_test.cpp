// The voice lists: the fixed ones, and those asked of the services (filtered, named and sorted as
// the settings page shows them), with their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/speech/voices.hpp"
#include "support/error_of.hpp"
#include "support/fake_speech_services.hpp"
#include "support/run_async.hpp"

namespace corvane {

// Asks list_voices for the voices and models of each kind of speech service and compares ids,
// names and order with what is expected. The fixture sends requests to local fakes of the
// services; list returns the result and refusal the error message. Replacing a fake's route with
// on() lasts to the end of the test, so later steps in a test build on earlier ones. PrintTo lets
// gtest show a readable VoiceChoice when a comparison fails, and it sits outside the unnamed
// namespace so that gtest can find it through the type's own namespace.
void PrintTo(const VoiceChoice& choice, std::ostream* out) { *out << "{" << choice.id << ", " << choice.name << "}"; }

namespace {

using nlohmann::json;
using test::FakeReply;
using test::kSpeechKey;

// Keeps the order of the list, so comparing the result checks the sorting too.
std::vector<std::string> ids(const std::vector<VoiceChoice>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
}
std::vector<std::string> names(const std::vector<VoiceChoice>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}

class Voices : public ::testing::Test {
protected:
    VoiceLists list(const SpeechConfig& config) { return test::run_async(list_voices(config, secrets, client)); }
    // For calls expected to fail: the lists are dropped and only the error's text is kept.
    std::string refusal(const SpeechConfig& config) {
        return test::error_of([&] { list(config); });
    }
    // Refers to the stored key unless told otherwise. Tests pass nullopt for no key, "secret:gone"
    // for a reference to nothing stored, and a plain word to use that word as the key.
    static SpeechConfig kind(const char* name, std::optional<std::string> secret = "secret:tts_api_key") {
        SpeechConfig c;
        c.tts_kind = name;
        c.tts_secret = std::move(secret);
        return c;
    }

    std::shared_ptr<HttpClient> client = HttpClient::create();
    test::FakeSpeechServices services;
    Secrets secrets{{"tts_api_key", kSpeechKey}};
};

TEST_F(Voices, FixedListsNeedNoRequest) {
    // With no kind chosen the voice list is empty, not an error.
    SpeechConfig none;
    EXPECT_TRUE(list(none).voices.empty());
    EXPECT_TRUE(list(kind("engine")).models.empty());

    // Passes no key on purpose: a fixed list must be there before the person has stored one.
    VoiceLists deepgram = list(kind("deepgram", std::nullopt));
    // An ASSERT, since front() and back() on an empty list would be undefined.
    ASSERT_EQ(deepgram.voices.size(), 6u);
    EXPECT_EQ(deepgram.voices.front(), (VoiceChoice{"aura-2-thalia-en", "Thalia"}));
    EXPECT_EQ(deepgram.voices.back(), (VoiceChoice{"aura-2-asteria-en", "Asteria"}));
    EXPECT_TRUE(deepgram.models.empty());

    VoiceLists openai = list(kind("openai-compat", std::nullopt));
    ASSERT_EQ(openai.voices.size(), 11u);
    EXPECT_EQ(openai.voices.front(), (VoiceChoice{"alloy", "Alloy"}));
    EXPECT_EQ(openai.voices.back(), (VoiceChoice{"verse", "Verse"}));
    EXPECT_EQ(names(openai.models), (std::vector<std::string>{"gpt-4o-mini-tts", "tts-1", "tts-1-hd"}));

    SpeechConfig groq = kind("openai-compat", std::nullopt);
    // Same kind as above, but the address alone switches both lists to Groq's voices and models.
    groq.tts_url = "https://api.groq.com/openai/v1";
    VoiceLists g = list(groq);
    // A fixed order that is not alphabetical: "austin" comes after "hannah".
    EXPECT_EQ(ids(g.voices), (std::vector<std::string>{"autumn", "diana", "hannah", "austin", "daniel", "troy"}));
    EXPECT_EQ(g.voices[0].name, "Autumn");
    EXPECT_EQ(g.models, (std::vector<VoiceChoice>{{"canopylabs/orpheus-v1-english", "Orpheus (English)"},
                                                  {"canopylabs/orpheus-arabic-saudi", "Orpheus (Arabic, Saudi)"}}));
    EXPECT_TRUE(services.server.requests().empty());

    // Only the name is changed, never the id. Upper-casing the first letter can lengthen it: ß
    // becomes SS, so it has to work on whole characters, not bytes.
    EXPECT_EQ(voice_entry_titled({"ßeta"}), (std::vector<VoiceChoice>{{"ßeta", "SSeta"}}));
    EXPECT_EQ(voice_entry_plain({"tts-1-hd"}), (std::vector<VoiceChoice>{{"tts-1-hd", "tts-1-hd"}}));
}

TEST_F(Voices, AzureAndGoogleKeepEnglishVoicesSorted) {
    SpeechConfig azure = kind("azure");
    azure.tts_url = "eastus";
    VoiceLists a = list(azure);
    // By name in byte order: capitals first.
    EXPECT_EQ(a.voices, (std::vector<VoiceChoice>{{"en-US-JennyNeural", "Jenny (English (United States), female)"},
                                                  {"en-GB-RyanNeural", "en-GB-RyanNeural (English (United Kingdom), male)"}}));
    EXPECT_EQ(services.server.last_request().header("Ocp-Apim-Subscription-Key"), kSpeechKey);

    VoiceLists g = list(kind("google"));
    // Here the id serves as the name, with the gender added in brackets.
    EXPECT_EQ(g.voices, (std::vector<VoiceChoice>{{"en-GB-News-K", "en-GB-News-K (male)"},
                                                  {"en-US-Neural2-F", "en-US-Neural2-F (female)"}}));
    // The target has no query, so the key is not part of the address.
    EXPECT_EQ(services.server.last_request().target, "/v1/voices");
    EXPECT_TRUE(g.models.empty());

    // Without a display name the id is used, and a missing language or gender leaves its place in
    // the brackets empty.
    EXPECT_EQ(parse_azure_voice(json{{"ShortName", "en-AU-X"}}), (VoiceChoice{"en-AU-X", "en-AU-X (, )"}));
    // A name that is not a string gives no entry at all, instead of throwing.
    EXPECT_EQ(parse_google_voice(json{{"name", 5}}), std::nullopt);
}

TEST_F(Voices, RefusalsInTheirOrder) {
    // Has a key but no region. The first row below has neither and must report the key, so the key
    // is checked before the region.
    SpeechConfig azure_empty_region = kind("azure");
    azure_empty_region.tts_url = "";
    struct Case {
        SpeechConfig config;
        std::string expected;
    } cases[] = {
        {kind("azure", std::nullopt), "Paste your Microsoft key first."},
        {azure_empty_region, "Type your Microsoft Speech region first, such as eastus."},
        {kind("google", "secret:gone"), "Paste your Google Cloud key first."},
        {kind("cartesia", std::nullopt), "Paste your Cartesia key first."},
        {kind("elevenlabs", std::nullopt), "Enter your ElevenLabs key and save it first."},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.config), c.expected);
    EXPECT_TRUE(services.server.requests().empty());

    SpeechConfig azure = kind("azure", "wrong");
    azure.tts_url = "eastus";
    EXPECT_EQ(refusal(azure), "Microsoft answered 401 Unauthorized when asked for its voices.");
    EXPECT_EQ(refusal(kind("cartesia", "wrong")), "Cartesia answered 401 Unauthorized when asked for its voices.");
    // The body is longer than what may be shown: of its 1000 characters the message keeps the
    // first 300. Microsoft's and Cartesia's messages above give the status without the body.
    services.server.on("GET", "/v1/voices", FakeReply::text(403, std::string(1000, 'q')));
    EXPECT_EQ(refusal(kind("google")), "Google answered 403 Forbidden: " + std::string(300, 'q'));
}

TEST_F(Voices, ElevenLabsPutsThePersonsOwnFirst) {
    VoiceLists e = list(kind("elevenlabs"));
    // Ownership shows twice: in the "(yours)" added to the name and in the place at the top.
    EXPECT_EQ(names(e.voices), (std::vector<std::string>{"amy (yours)", "Bob", "Zed"}));
    EXPECT_EQ(e.models, (std::vector<VoiceChoice>{{"eleven_multilingual_v2", "Multilingual v2"},
                                                  {"eleven_flash_v2_5", "Flash v2.5"}}));

    // A refusal of the models must not cost the person the voices: the three are still listed and
    // only the models are empty.
    services.server.on("GET", "/v1/models", FakeReply::text(401, "no"));
    e = list(kind("elevenlabs"));
    EXPECT_EQ(e.voices.size(), 3u);
    EXPECT_TRUE(e.models.empty());

    // An unreadable answer with status 200 gives an empty list, whereas the 401 below is an error.
    services.server.on("GET", "/v1/voices", FakeReply::text(200, "not json"));
    EXPECT_TRUE(list(kind("elevenlabs")).voices.empty());

    // The body's "missing_permissions" leads to a message about the key's rights, not the general
    // one about the status.
    services.server.on("GET", "/v1/voices", FakeReply::text(401, R"({"detail":"missing_permissions"})"));
    EXPECT_TRUE(refusal(kind("elevenlabs")).starts_with("The ElevenLabs key may not read voices."));
}

TEST(ElevenLabsModels, OnlyThoseThatSpeak) {
    // Only a real boolean false drops an entry. A missing flag, the string "false" and the number
    // 0 all keep it. An entry without an id or one that is not an object is skipped, and a missing
    // name becomes empty text.
    const json answer = json::parse(R"([
        {"model_id": "off", "name": "Hears only", "can_do_text_to_speech": false},
        {"model_id": "plain", "name": "No flag"},
        {"model_id": "yes", "name": "Speaks", "can_do_text_to_speech": true},
        {"model_id": "odd", "name": "Flag of another type", "can_do_text_to_speech": "false"},
        {"model_id": "zero", "can_do_text_to_speech": 0},
        {"name": "No id", "can_do_text_to_speech": true},
        "not an entry"
    ])");
    EXPECT_EQ(elevenlabs_tts_models(answer), (std::vector<VoiceChoice>{{"plain", "No flag"},
                                                                     {"yes", "Speaks"},
                                                                     {"odd", "Flag of another type"},
                                                                     {"zero", ""}}));
    // An object where a list is expected gives no models and does not throw.
    EXPECT_TRUE(elevenlabs_tts_models(json::object()).empty());
}

TEST_F(Voices, CartesiaReadsAWrappedOrABareList) {
    VoiceLists wrapped = list(kind("cartesia"));
    // Sorted by name without regard to case: by bytes "Brook" (B is 66) would come before "alba"
    // (a is 97). The voice without a name sorts first.
    EXPECT_EQ(wrapped.voices, (std::vector<VoiceChoice>{{"c3", ""}, {"c1", "alba"}, {"c2", "Brook"}}));
    EXPECT_EQ(wrapped.models, (std::vector<VoiceChoice>{{"sonic-3.5", "Sonic 3.5"}, {"sonic-3", "Sonic 3"}}));
    EXPECT_EQ(services.server.last_request().target, "/voices?limit=100");
    // The same route now answers with a bare array. Its second entry has no id, so it could not be
    // chosen and is left out.
    services.server.on("GET", "/voices", FakeReply::json(200, R"([{"id": "z", "name": "Zoe"}, {"name": "no id"}])"));
    EXPECT_EQ(list(kind("cartesia")).voices, (std::vector<VoiceChoice>{{"z", "Zoe"}}));
}

}  // namespace
}  // namespace corvane

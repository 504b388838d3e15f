// What every speech call shares: readiness, key lookup, the WAV reader (on real recordings and on
// hand-made edge cases), the hosts with their region check, and the refusal texts.
#include <gtest/gtest.h>

#include "core/common/text.hpp"
#include "core/speech/speech_config.hpp"
#include "support/scoped_env.hpp"
#include "support/test_recordings.hpp"

namespace corvane {
namespace {

using test::ScopedEnv;

// Little-endian whatever the host's byte order, as WAV files store numbers: 8000 is 0x1F40 and
// becomes the bytes 40 1F 00 00.
std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// `declared` replaces the true payload size in the header, which lets a test claim more bytes than
// follow. No pad byte is added, so a caller with an odd payload has to append one before the next
// chunk. The id must have four characters.
std::string chunk(std::string_view id, std::string_view payload, std::optional<uint32_t> declared = std::nullopt) {
    std::string out(id);
    out += le32(declared.value_or(static_cast<uint32_t>(payload.size())));
    out += payload;
    return out;
}

// A 16-byte payload for PCM, one channel, 16 bits: two bytes a sample, hence the byte rate of rate
// * 2. The explicit length 4 is needed because these literals hold zero bytes, at which a plain
// string construction would stop.
std::string fmt_of(uint32_t rate) {
    return chunk("fmt ", std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) + std::string("\x02\x00\x10\x00", 4));
}

// The RIFF size counts what follows it, so the 4 bytes of "WAVE" are added to the chunks. The
// first chunk starts at offset 12.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }

TEST(SpeechSettings, ReadinessFollowsEachKindsNeeds) {
    struct Case {
        const char* label;
        SpeechConfig config;
        bool stt, tts;
    };
    // Applies a change to a fresh config, so that each row below states only the fields it sets
    // and the others stay at their defaults.
    const auto with = [](auto change) {
        SpeechConfig c;
        change(c);
        return c;
    };
    // An empty key counts as present and only an absent one makes google not ready, whereas an
    // empty azure region or an empty command counts as not set. Kinds are compared with their
    // letter case: the ElevenLabs row has a key and still fails. Rows that set only the listening
    // side stay ready to speak, as an unset kind means the engine.
    const Case cases[] = {
        {"nothing: the engine", {}, true, true},
        {"engine alone", with([](SpeechConfig& c) { c.stt_kind = c.tts_kind = "engine"; }), true, true},
        {"google with an empty key", with([](SpeechConfig& c) { c.stt_kind = c.tts_kind = "google"; c.stt_secret = c.tts_secret = ""; }), true, true},
        {"google without a key", with([](SpeechConfig& c) { c.stt_kind = c.tts_kind = "google"; }), false, false},
        {"azure with an empty region", with([](SpeechConfig& c) { c.stt_kind = c.tts_kind = "azure"; c.stt_url = c.tts_url = ""; }), false, false},
        {"azure with a region, no key", with([](SpeechConfig& c) { c.stt_kind = c.tts_kind = "azure"; c.stt_url = c.tts_url = "eastus"; }), true, true},
        {"kinds in other letter case", with([](SpeechConfig& c) { c.stt_kind = "Engine"; c.tts_kind = "ElevenLabs"; c.tts_secret = "k"; }), false, false},
        {"servers without addresses", with([](SpeechConfig& c) { c.stt_kind = "whisper-server"; c.tts_kind = "openai-compat"; c.stt_url = ""; }), false, false},
        {"a command, speaking by the engine", with([](SpeechConfig& c) { c.stt_kind = "command"; c.stt_command = "cat {file}"; }), true, true},
        {"an empty command", with([](SpeechConfig& c) { c.stt_kind = "command"; c.stt_command = ""; }), false, true},
        {"deepgram and cartesia", with([](SpeechConfig& c) { c.stt_kind = "deepgram"; c.tts_kind = "cartesia"; c.stt_secret = c.tts_secret = "s"; }), true, true},
    };
    // Both directions are checked for each row, since listening and speaking are judged apart.
    for (const Case& c : cases) {
        EXPECT_EQ(stt_ready(c.config), c.stt) << c.label;
        EXPECT_EQ(tts_ready(c.config), c.tts) << c.label;
    }
}

TEST(SpeechSettings, KeysAndSmallRules) {
    // The entry with the empty name lets "secret:" with nothing after it be told apart from a
    // missing name.
    const Secrets secrets{{"tts_api_key", "T"}, {"", "nameless"}};
    EXPECT_EQ(speech_key(std::nullopt, secrets), std::nullopt);
    // After the prefix "secret:" the rest is looked up by name, and an unknown name gives none,
    // not the reference text. A text without the prefix is itself the key, even when empty.
    EXPECT_EQ(speech_key("secret:tts_api_key", secrets), "T");
    EXPECT_EQ(speech_key("secret:missing", secrets), std::nullopt);
    EXPECT_EQ(speech_key("secret:", secrets), "nameless");
    EXPECT_EQ(speech_key("short", secrets), "short");
    EXPECT_EQ(speech_key("", secrets), "");

    EXPECT_EQ(non_empty_or_none(""), std::nullopt);
    // Only the length counts: a single space is a value.
    EXPECT_EQ(non_empty_or_none(" "), " ");
    // The bare prefix "aura" is enough, but it must be complete and in lower case.
    EXPECT_EQ(aura_voice_or_none("aura"), "aura");
    EXPECT_EQ(aura_voice_or_none("aur"), std::nullopt);
    EXPECT_EQ(aura_voice_or_none("Aura-2-x"), std::nullopt);
    // Only an absent value is replaced. An empty one is kept, unlike with `non_empty_or_none`.
    EXPECT_EQ(value_or("", "x"), "");
    EXPECT_EQ(value_or(std::nullopt, "x"), "x");

    EXPECT_EQ(openai_audio_address("http://h/v1/", "audio/speech"), "http://h/v1/audio/speech");
    EXPECT_EQ(openai_audio_address("http://h//", "audio/speech"), "http://h/v1/audio/speech");
    EXPECT_EQ(openai_audio_address("", "audio/speech"), "/v1/audio/speech");
}

TEST(SpeechSettings, WavReaderOnRealRecordings) {
    const test::Recordings& r = test::test_recordings();
    struct Case {
        const char* label;
        // Points into the shared recordings, so the large files are not copied into the table.
        const std::string* file;
        uint32_t rate;
    } cases[] = {
        {"espeak-ng", &r.wav, 22050},
        {"sox at 48 kHz", &r.wav48, 48000},
        {"float with a fact chunk", &r.float_wav, 22050},
        {"a LIST chunk first", &r.list_wav, 22050},
    };
    for (const Case& c : cases) {
        std::optional<WavAudio> wav = parse_wav(*c.file);
        ASSERT_TRUE(wav) << c.label;
        EXPECT_EQ(wav->sample_rate, c.rate) << c.label;
        EXPECT_EQ(wav->pcm, test::wav_samples(*c.file)) << c.label;
        // Without this, two empty results would pass the comparison above.
        EXPECT_GT(wav->pcm.size(), 10000u) << c.label;
    }
    EXPECT_FALSE(parse_wav(r.ogg));
}

TEST(SpeechSettings, WavReaderEdges) {
    // 12 bytes of RIFF header, 24 of the fmt chunk and 8 of the data header make 44. The data
    // chunk claims 100 bytes and has none yet.
    const std::string header44 = riff(fmt_of(8000) + chunk("data", "", 100));
    ASSERT_EQ(header44.size(), 44u);
    // The samples are a view into the bytes read, which stay here.
    const std::string cut = header44 + "abc";
    std::optional<WavAudio> short_data = parse_wav(cut);
    ASSERT_TRUE(short_data);
    EXPECT_EQ(short_data->pcm, "abc");  // declared 100 bytes, three follow
    EXPECT_EQ(short_data->sample_rate, 8000u);
    // One byte short of those 44 cuts into the data header, and the reader gives nothing.
    EXPECT_FALSE(parse_wav(header44.substr(0, 43)));

    // data before fmt: the default rate.
    const std::string data_first = riff(chunk("data", std::string(40, 'x')) + fmt_of(44100));
    std::optional<WavAudio> early = parse_wav(data_first);
    ASSERT_TRUE(early);
    // The 44100 in the later fmt chunk is not used: the rate is the one known when the data chunk
    // is met.
    EXPECT_EQ(early->sample_rate, 16000u);

    // An odd 3-byte chunk at 12 puts the next header at 24 (a pad byte after it).
    const std::string list_first =
        riff(chunk("LIST", "abc") + std::string(1, '\0') + fmt_of(11025) + chunk("data", std::string(20, 'y')));
    std::optional<WavAudio> padded = parse_wav(list_first);
    ASSERT_TRUE(padded);
    // 12 + 8 + 3 is 23. A reader that forgot the pad byte would look for the next id there, one
    // byte early, and miss the fmt chunk.
    EXPECT_EQ(padded->sample_rate, 11025u);
    EXPECT_EQ(padded->pcm, std::string(20, 'y'));

    // Offset 8 holds the form type. "RIFF" at the start is not enough, since other formats use the
    // same container.
    std::string not_wave = header44;
    not_wave.replace(8, 4, "AVI ");
    EXPECT_FALSE(parse_wav(not_wave));
    // A chunk whose size runs past the end leaves no data chunk to reach.
    EXPECT_FALSE(parse_wav(riff(chunk("junk", std::string(40, 'z'), 0xfffffff0u))));
}

TEST(SpeechSettings, AzureRegionsNeverChangeTheHost) {
    // Listening has no override and must build the real host, while speaking has one, so both ways
    // to an address are covered. Each `{region}` in the override is filled in, not just the first.
    ScopedEnv stt("MG_AZURE_STT_URL", std::nullopt);
    ScopedEnv tts("MG_AZURE_TTS_URL", "http://127.0.0.1:9/{region}/x/{region}");
    EXPECT_EQ(azure_stt_base("eastus"), "https://eastus.stt.speech.microsoft.com");
    EXPECT_EQ(azure_tts_base("westeurope2"), "http://127.0.0.1:9/westeurope2/x/westeurope2");
    // A region becomes part of the host name, so a stray character could change where the request
    // goes: "evil.com#" would turn the rest of the host into a fragment, and "a/b" would end the
    // host after a. Upper case, spaces and dots are refused too. The speaking check shows that the
    // rule also holds with an override set.
    for (const char* region : {"", "EastUS", "east us", "evil.com#", "a/b", "eastus.", "x@y"}) {
        EXPECT_EQ(azure_stt_base(std::string(region)), std::nullopt) << region;
        EXPECT_EQ(azure_tts_base(std::string(region)), std::nullopt) << region;
    }
    EXPECT_EQ(azure_stt_base(std::nullopt), std::nullopt);
}

TEST(SpeechSettings, RefusalTexts) {
    // The words after the number are derived from the status code. 599 has none and gets the
    // placeholder, and the colon stays even when the service sent no message.
    EXPECT_STREQ(service_refusal("Deepgram", 401, "bad key").what(), "Deepgram answered 401 Unauthorized: bad key");
    EXPECT_STREQ(service_refusal("Microsoft", 599, "").what(), "Microsoft answered 599 <unknown status code>: ");
    // The status is judged before the body. On 401 the detail `missing_permissions` selects the
    // advice on access rights, and a body that isn't JSON falls back to the text about the key. On
    // 500 the same word changes nothing.
    EXPECT_STREQ(elevenlabs_status_error(401, R"({"detail":{"status":"missing_permissions"}})").what(),
                 "The ElevenLabs key may not read voices. On elevenlabs.io, give the key Text to Speech (Access), "
                 "Voices (Read) and Models (Access).");
    EXPECT_STREQ(elevenlabs_status_error(401, "nope").what(),
                 "ElevenLabs did not accept the key. Check it on elevenlabs.io under Developers › API Keys.");
    EXPECT_STREQ(elevenlabs_status_error(500, "missing_permissions").what(),
                 "ElevenLabs answered 500 Internal Server Error when asked for its voices.");
    EXPECT_STREQ(engine_unreachable_error("refused").what(), "the voice engine did not answer: refused");
}

TEST(SpeechSettings, FirstLetterUpperCase) {
    // Upper-casing can change the length: "ß" becomes the two letters "SS", and "é" takes two
    // bytes that must change together. Empty text, digits and a byte that is not valid UTF-8 come
    // back unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"thalia", "Thalia"}, {"", ""}, {"Alloy", "Alloy"}, {"ßeta", "SSeta"}, {"élan", "Élan"},
                 {"1st", "1st"}, {"\xff" "x", "\xff" "x"}};
    for (const Case& c : cases) EXPECT_EQ(utf8_upper_first(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane

/*
 * Plays several speech services from one local server, telling them apart by path and, where they
 * share one, by key header. The replies are built from the request itself: recognition answers
 * with the number of bytes it received, and synthesis returns readable text in place of audio, so
 * a test can check what was sent by looking at the result. The handlers keep no state between
 * requests. Routes whose path holds a voice or a region are added by elevenlabs_voice and
 * azure_region, which must run before a request for them arrives.
 */
#include "support/fake_speech_services.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane::test {

namespace {

using nlohmann::json;

FakeReply refused() { return FakeReply::text(401, "invalid credentials"); }

// The "audio" is plain text sent as a single piece, so a test can compare it as a string.
FakeReply audio(const std::string& text, const std::string& type = "audio/mpeg") {
    return FakeReply::pieces({text}, type);
}

// For example "deepgram heard 320 bytes", which shows whether the whole recording arrived.
std::string heard(const std::string& who, size_t bytes) { return who + " heard " + std::to_string(bytes) + " bytes"; }

// The "parameter=value" of a header such as content-type, "" when missing.
std::string parameter(const std::string& header, const std::string& name) {
    // From "multipart/form-data; boundary=abc" the name "boundary" gives "abc". The name is
    // matched with its case, and the first match counts.
    const std::string mark = name + "=";
    size_t at = header.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    size_t end = header.find(';', at);
    std::string value = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Quotes come off only as a pair; the size check keeps a lone quote character from counting as
    // both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// The quoted value of name="..." in a part's Content-Disposition.
std::optional<std::string> disposition(const std::string& head, const std::string& name) {
    // The mark for "name" is also the tail of filename="...", so the name parameter has to come
    // before filename in the part's head.
    const std::string mark = name + "=\"";
    size_t at = head.find(mark);
    if (at == std::string::npos) return std::nullopt;
    at += mark.size();
    return head.substr(at, head.find('"', at) - at);
}

}  // namespace

// Splits a multipart body by walking from delimiter to delimiter. With boundary B and the body
// "--B\r\nHEAD\r\n\r\nabc\r\n--B--", the head spans 5 to 9 and the data 13 to 16, giving "abc".
// The walk goes on at 18, the second delimiter, where the "--" after it ends the loop.
std::vector<ReceivedPart> form_parts(const RecordedRequest& request) {
    std::vector<ReceivedPart> out;
    const std::string boundary = parameter(request.header("content-type").value_or(""), "boundary");
    // Without a boundary the delimiter would be a bare "--", which could match anywhere in the
    // data.
    if (boundary.empty()) return out;
    const std::string delimiter = "--" + boundary;
    const std::string& body = request.body;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        // The closing delimiter is followed by "--" instead of a line end.
        if (body.compare(at, 2, "--") == 0) break;
        at += 2;  // the line end after the delimiter
        const size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const std::string head = body.substr(at, head_end - at);
        const size_t data_begin = head_end + 4;
        // Searching for the line end together with the delimiter keeps that line end out of the
        // data, while line breaks inside the data stay. A part with no delimiter after it is cut
        // off, and is left out.
        const size_t next = body.find("\r\n" + delimiter, data_begin);
        if (next == std::string::npos) break;
        ReceivedPart part;
        part.name = disposition(head, "name").value_or("");
        part.file_name = disposition(head, "filename");
        for_each_line(head, [&](std::string_view line) {
            // 13 is the length of "content-type:". Header names are compared without regard to
            // case, and a header with nothing after the colon leaves content_type as it was.
            if (line.size() > 13 && ascii_iequals(line.substr(0, 13), "content-type:"))
                part.content_type = std::string(trim_ascii(line.substr(13)));
            return true;
        });
        part.data = body.substr(data_begin, next - data_begin);
        out.push_back(std::move(part));
        // Skips only the line end, so that the loop starts on the delimiter itself.
        at = next + 2;
    }
    return out;
}

// The initialisers read server.url(), so server has to be constructed before these members. The
// {region} in the Azure addresses is literal text for the client to replace; the result must match
// a path registered by azure_region.
FakeSpeechServices::FakeSpeechServices()
    : deepgram_("MG_DEEPGRAM_URL", server.url()),
      elevenlabs_("MG_ELEVENLABS_URL", server.url()),
      cartesia_("MG_CARTESIA_URL", server.url()),
      google_stt_("MG_GOOGLE_STT_URL", server.url()),
      google_tts_("MG_GOOGLE_TTS_URL", server.url()),
      azure_stt_("MG_AZURE_STT_URL", server.url() + "/azure-stt/{region}"),
      azure_tts_("MG_AZURE_TTS_URL", server.url() + "/azure-tts/{region}") {
    server.on("POST", "/v1/listen", [](const RecordedRequest& r) {
        // The header is optional, so a missing one compares unequal and is refused like a wrong
        // key.
        if (r.header("authorization") != std::string("Token ") + kSpeechKey) return refused();
        // The spaces around the transcript show whether the client trims it.
        json alternative = {{"transcript", " " + heard("deepgram", r.body.size()) + " "}};
        // Gives results.channels[0].alternatives[0].transcript. json::array is spelled out because
        // bare braces around a pair that starts with a string would make an object.
        json answer = {{"results", {{"channels", json::array({{{"alternatives", json::array({alternative})}}})}}}};
        return FakeReply::json(200, answer.dump());
    });
    server.on("POST", "/v1/speak", [](const RecordedRequest& r) {
        if (r.header("authorization") != std::string("Token ") + kSpeechKey) return refused();
        // Model "m1" in the query and text "hi" in the body give "deepgram said m1: hi".
        return audio("deepgram said " + query_value(r, "model").value_or("") + ": " +
                     member_text(json::parse(r.body), "text"));
    });
    server.on("GET", "/v1/voices", [](const RecordedRequest& r) {
        // Google and ElevenLabs both list voices at this path, and both addresses point at this
        // server, so the key header decides whose list is sent. A wrong Google key falls through
        // to the ElevenLabs check and is refused there.
        if (r.header("x-goog-api-key") == kSpeechKey) {
            json voices = json::array({{{"name", "en-US-Neural2-F"}, {"ssmlGender", "FEMALE"}},
                                       {{"name", "fr-FR-Neural2-A"}, {"ssmlGender", "FEMALE"}},
                                       {{"name", "en-GB-News-K"}, {"ssmlGender", "MALE"}}});
            return FakeReply::json(200, json{{"voices", voices}}.dump());
        }
        if (r.header("xi-api-key") != kSpeechKey) return refused();
        // The names are out of alphabetical order and differ in case, and the last voice has no
        // category, so a client has to cope with both.
        json voices = json::array({{{"voice_id", "z1"}, {"name", "Zed"}, {"category", "premade"}},
                                   {{"voice_id", "a1"}, {"name", "amy"}, {"category", "cloned"}},
                                   {{"voice_id", "b1"}, {"name", "Bob"}}});
        return FakeReply::json(200, json{{"voices", voices}}.dump());
    });
    server.on("GET", "/v1/models", [](const RecordedRequest& r) {
        if (r.header("xi-api-key") != kSpeechKey) return refused();
        // The middle model cannot do text to speech, so a client that filters on that flag keeps
        // two of the three. The answer is a bare array, not an object around one.
        json models = json::array(
            {{{"model_id", "eleven_multilingual_v2"}, {"name", "Multilingual v2"}, {"can_do_text_to_speech", true}},
             {{"model_id", "eleven_multilingual_sts_v2"}, {"name", "Multilingual v2 (voice changer)"},
              {"can_do_text_to_speech", false}},
             {{"model_id", "eleven_flash_v2_5"}, {"name", "Flash v2.5"}, {"can_do_text_to_speech", true}}});
        return FakeReply::json(200, models.dump());
    });
    server.on("POST", "/tts/bytes", [](const RecordedRequest& r) {
        // Both headers must carry the key; either one alone is refused.
        if (r.header("X-API-Key") != kSpeechKey || r.header("authorization") != std::string("Bearer ") + kSpeechKey)
            return refused();
        const json body = json::parse(r.body);
        // body is const, so [] cannot add a missing member: the request must contain a voice
        // object.
        return audio("cartesia said " + body["voice"].value("id", "") + ": " + member_text(body, "transcript"));
    });
    server.on("GET", "/voices", [](const RecordedRequest& r) {
        if (r.header("X-API-Key") != kSpeechKey) return refused();
        // The last voice has an id but no name.
        json voices = json::array({{{"id", "c2"}, {"name", "Brook"}}, {{"id", "c1"}, {"name", "alba"}}, {{"id", "c3"}}});
        return FakeReply::json(200, json{{"data", voices}}.dump());
    });
    server.on("POST", "/v1/speech:recognize", [](const RecordedRequest& r) {
        if (r.header("x-goog-api-key") != kSpeechKey) return refused();
        const json body = json::parse(r.body);
        // The samples arrive as base64 inside JSON and are counted after decoding; content that
        // does not decode counts as 0 bytes.
        const std::string samples = base64_decode(body["audio"].value("content", "")).value_or("");
        // dump keeps the JSON type visible: the number 16000 gives 16000, while a string would
        // keep its quotes.
        const std::string rate = body["config"]["sampleRateHertz"].dump();
        // The transcript is split over the first and third results, with one lacking alternatives
        // between them, so a client must skip that one and join the others. For 3200 bytes at
        // 16000 the third reads "3200 bytes at 16000 Hz".
        json results = json::array({{{"alternatives", json::array({{{"transcript", "google heard"}}})}},
                                    {{"resultEndTime", "1s"}},
                                    {{"alternatives", json::array({{{"transcript",
                                                                     std::to_string(samples.size()) + " bytes at " + rate + " Hz"}}})}}});
        return FakeReply::json(200, json{{"results", results}}.dump());
    });
    server.on("POST", "/v1/text:synthesize", [](const RecordedRequest& r) {
        if (r.header("x-goog-api-key") != kSpeechKey) return refused();
        const json body = json::parse(r.body);
        const std::string said = "google said " + body["voice"].value("name", "") + ": " + body["input"].value("text", "");
        // This service returns its audio as base64 in a JSON member, so the client has to decode
        // it before it can read the text.
        return FakeReply::json(200, json{{"audioContent", base64_encode(said)}}.dump());
    });
    // The OpenAI and Whisper routes check no key, so they answer whether or not one is sent.
    server.on("POST", "/openai/v1/audio/transcriptions", [](const RecordedRequest& r) {
        std::vector<ReceivedPart> parts = form_parts(r);
        // Only the first part is measured, so the audio file has to come first in the form. A body
        // without readable parts counts as 0 bytes.
        const size_t bytes = parts.empty() ? 0 : parts.front().data.size();
        return FakeReply::json(200, json{{"text", " " + heard("openai", bytes) + " "}}.dump());
    });
    server.on("POST", "/openai/v1/audio/speech", [](const RecordedRequest& r) {
        const json body = json::parse(r.body);
        return audio("openai said " + member_text(body, "voice") + ": " + member_text(body, "input"));
    });
    server.on("POST", "/whisper/inference", [](const RecordedRequest& r) {
        std::vector<ReceivedPart> parts = form_parts(r);
        const size_t bytes = parts.empty() ? 0 : parts.front().data.size();
        // Unlike the OpenAI answer above, this text has no spaces around it.
        return FakeReply::json(200, json{{"text", heard("whisper", bytes)}}.dump());
    });
    // One region is ready from the start; a test that uses another must call azure_region for it.
    azure_region("eastus");
}

void FakeSpeechServices::elevenlabs_voice(const std::string& voice) {
    // The voice is part of the path, so each voice needs its own route, and the model and text are
    // echoed from the body.
    server.on("POST", "/v1/text-to-speech/" + voice, [](const RecordedRequest& r) {
        if (r.header("xi-api-key") != kSpeechKey) return refused();
        const json body = json::parse(r.body);
        return audio("elevenlabs said " + member_text(body, "model_id") + ": " + member_text(body, "text"));
    });
}

void FakeSpeechServices::azure_region(const std::string& region) {
    server.on("POST", "/azure-stt/" + region + "/speech/recognition/conversation/cognitiveservices/v1",
              [](const RecordedRequest& r) {
                  if (r.header("Ocp-Apim-Subscription-Key") != kSpeechKey) return refused();
                  // The rate comes from the content type: "audio/wav; samplerate=16000" with 3200
                  // bytes gives "azure heard 3200 bytes at 16000 Hz".
                  const std::string rate = parameter(r.header("content-type").value_or(""), "samplerate");
                  json answer = {{"DisplayText", heard("azure", r.body.size()) + " at " + rate + " Hz"},
                                 {"RecognitionStatus", "Success"}};
                  return FakeReply::json(200, answer.dump());
              });
    server.on("POST", "/azure-tts/" + region + "/cognitiveservices/v1", [](const RecordedRequest& r) {
        if (r.header("Ocp-Apim-Subscription-Key") != kSpeechKey) return refused();
        // The body is echoed whole and unparsed, so a test sees the exact markup that was sent,
        // escapes included.
        return audio("azure said " + r.body);
    });
    server.on("GET", "/azure-tts/" + region + "/cognitiveservices/voices/list", [](const RecordedRequest& r) {
        if (r.header("Ocp-Apim-Subscription-Key") != kSpeechKey) return refused();
        // Only the first voice has all four members. The others lack a display name, a locale name
        // or a gender, and one short name starts in capitals, so a client needs fallbacks and a
        // locale match that ignores case to handle them alike.
        json voices = json::array({{{"ShortName", "en-US-JennyNeural"}, {"DisplayName", "Jenny"},
                                    {"LocaleName", "English (United States)"}, {"Gender", "Female"}},
                                   {{"ShortName", "fr-FR-DeniseNeural"}, {"DisplayName", "Denise"}},
                                   {{"ShortName", "EN-GB-Odd"}, {"DisplayName", "Odd"}},
                                   {{"ShortName", "en-GB-RyanNeural"}, {"LocaleName", "English (United Kingdom)"},
                                    {"Gender", "Male"}}});
        return FakeReply::json(200, voices.dump());
    });
}

}  // namespace corvane::test

// Local stand-ins for the outside speech services, all on one FakeHttpServer, each speaking its own
// wire form: Deepgram (listen, speak), ElevenLabs (speech, voices, models), Cartesia (speech,
// voices), Google Cloud (recognize, synthesize, voices), Microsoft Azure (recognition, speech, voice
// list under a path per region) and an OpenAI-compatible speech server (transcriptions, speech) with
// the whisper.cpp server's /inference. While it lives, the MG_ variables of the speech hosts point at
// it. Every request is recorded by `server`.
//
// Each service takes only kSpeechKey in its own key header and answers 401 otherwise. What they hear
// tells what arrived: a transcript names the bytes (and for Google and Azure the sample rate) that
// came, and spoken audio is the text "<service> said <what>" with the service's audio type.
//
//   FakeSpeechServices speech;
//   speech.elevenlabs_voice("v1");                      // ElevenLabs speaks in voices it was told of
//   config.stt_url = speech.openai_base();              // "http://127.0.0.1:<p>/openai"
//   ... speech.server.last_request() ...
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {

inline constexpr const char* kSpeechKey = "sk-speech";

// One part of a multipart/form-data body as received.
struct ReceivedPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

// The parts of a recorded multipart request, in order; empty when it is none.
std::vector<ReceivedPart> form_parts(const RecordedRequest& request);

class FakeSpeechServices {
public:
    FakeSpeechServices();

    // The OpenAI-compatible server's base ("<url>/openai") and the whisper.cpp server's ("<url>/whisper").
    std::string openai_base() const { return server.url() + "/openai"; }
    std::string whisper_base() const { return server.url() + "/whisper"; }

    // ElevenLabs speaks in this voice from now on.
    void elevenlabs_voice(const std::string& voice);
    // Microsoft answers for this region too ("eastus" from the start).
    void azure_region(const std::string& region);

    FakeHttpServer server;

private:
    ScopedEnv deepgram_, elevenlabs_, cartesia_, google_stt_, google_tts_, azure_stt_, azure_tts_;
};

}  // namespace corvane::test

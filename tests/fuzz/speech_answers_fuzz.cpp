// The readers of what reaches the speech code from outside: a recording (the WAV reader), the entries
// of the speech services' voice lists, and the texts of the speech routes (a recording's content
// type, the text read aloud, the SSML sent to Microsoft). The first byte picks the reader (its low
// three bits); for the voice lists the rest is a JSON array whose every entry goes to every reader,
// and the whole array to the filter of ElevenLabs' models.
//
// Properties: no reader throws; the samples found lie inside the recording; Azure and Google choices
// are English voices with their id in front of the name; a recording's file name is "speech." and a
// known extension; the text read aloud is valid UTF-8, at most 4000 characters, without line feeds or
// backticks; the SSML holds the text only escaped.
#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/speech/speech_config.hpp"
#include "core/speech/synthesize.hpp"
#include "core/speech/voices.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/handlers/speech.hpp"

namespace corvane::fuzz {
namespace {

void recording(std::string_view bytes) {
    std::optional<WavAudio> wav = parse_wav(bytes);
    if (!wav) return;
    if (wav->pcm.data() < bytes.data() || wav->pcm.data() + wav->pcm.size() > bytes.data() + bytes.size())
        broken("samples outside the recording", bytes);
}

void voice_lists(std::string_view body) {
    nlohmann::json list;
    try {
        list = parse_json_strict(body);
    } catch (const std::exception&) {
        return;
    }
    if (!list.is_array()) list = nlohmann::json::array({list});
    for (const nlohmann::json& entry : list) {
        try {
            for (auto* reader : {parse_azure_voice, parse_google_voice}) {
                if (std::optional<VoiceChoice> choice = reader(entry)) {
                    if (!choice->id.starts_with("en-")) broken("a voice that is not English", body);
                    if (!utf8_valid(choice->name)) broken("a name that is not UTF-8", body);
                }
            }
            for (auto* reader : {parse_cartesia_voice, parse_elevenlabs_voice, parse_elevenlabs_model})
                if (std::optional<VoiceChoice> choice = reader(entry); choice && !utf8_valid(choice->name))
                    broken("a name that is not UTF-8", body);
        } catch (const std::exception& e) {
            broken("a voice reader threw", e.what());
        }
    }
    try {
        for (const VoiceChoice& model : elevenlabs_tts_models(list))
            if (!utf8_valid(model.name)) broken("a model name that is not UTF-8", body);
    } catch (const std::exception& e) {
        broken("the ElevenLabs model filter threw", e.what());
    }
}

void route_texts(std::string_view text) {
    const std::string name = recording_file_name(text);
    static const char* kNames[] = {"speech.webm", "speech.ogg", "speech.m4a", "speech.mp3", "speech.wav"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) broken("an odd file name", name);
    const std::string spoken = spoken_text(utf8_lossy(text));
    if (!utf8_valid(spoken)) broken("spoken text that is not UTF-8", text);
    if (utf8_prefix(spoken, 4000).size() != spoken.size()) broken("more than 4000 characters spoken", text);
    if (spoken.find_first_of("\n`") != std::string::npos) broken("a line feed or backtick left", text);
}

void ssml(std::string_view text) {
    const std::string doc = azure_ssml(voice_language(text), text, text);
    const std::string inner = doc.substr(doc.find("'>", doc.find("<voice")) + 2);
    const std::string body = inner.substr(0, inner.size() - std::string_view("</voice></speak>").size());
    if (body.find_first_of("<>'\"") != std::string::npos) broken("unescaped markup in the SSML", text);
    if (std::count(doc.begin(), doc.end(), '\'') != 6) broken("a quote of the voice or language left", text);
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    switch (choice & 7) {
        case 0:
        case 1: recording(rest); break;
        case 2:
        case 3: voice_lists(rest); break;
        case 4:
        case 5: route_texts(rest); break;
        default: ssml(rest); break;
    }
}

}  // namespace corvane::fuzz

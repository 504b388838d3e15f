// Text to speech: one text turned into spoken audio by the speaking kind the speech settings name
// (the local voice engine, an OpenAI-compatible server, ElevenLabs, Deepgram, Cartesia, Google Cloud
// or Microsoft Azure), in the voice chosen for the request, else the settings' voice, else the
// kind's own.
//
// A call makes at most one request and changes no settings. The engine kind has the engine write
// "cvn-tts-<uuid>.wav" in the engine's scratch folder and removes that file however the call ends.
// In the SSML sent to Microsoft the voice, the language and the text are escaped for XML.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/speech/speech_config.hpp"

namespace corvane {

struct SpokenAudio {
    std::string bytes;
    std::string mime;  // "audio/wav" or "audio/mpeg"
};

// The audio of the text as given (not trimmed). Throws Error with the person's text.
boost::asio::awaitable<SpokenAudio> synthesize_speech(SpeechConfig config, Secrets secrets, std::string text,
                                                      std::optional<std::string> voice, SpeechPlace place);

// The lines of a text to be read aloud, without the marks that Markdown puts at a line's start: split
// at line feeds (a carriage return before one dropped), each line without its leading run of blanks,
// "#", "*", "-" and ">"; other white space (a tab) stays, and empty lines stay empty.
std::vector<std::string> speakable_lines(std::string_view text);

// The language of a voice name: its first two pieces between "-" ("en-US-JennyNeural" gives
// "en-US"); a name with fewer than two "-" is its own language.
std::string voice_language(std::string_view voice);

// The SSML document Microsoft reads for one text.
std::string azure_ssml(std::string_view language, std::string_view voice, std::string_view text);

}  // namespace corvane

// The speech routes: GET and POST /api/speech/config (the hearing and speaking settings and their
// keys), GET /api/speech/voices (the speaking service's voices and models), POST
// /api/speech/transcribe (a recording to text) and POST /api/speech/speak (a text to audio).
//
// The two working routes send the unchanged request to the computer that `on_node` names, unless it
// was sent here by another computer (a call it signed, or one marked "x-cvn-for-device"), which this
// computer then serves only while it shares its engine; a forwarded request is never sent on again. Keys typed in go to secrets.toml
// before the settings change; answers show a key field only as its "secret:" reference.
#pragma once
#include <cstddef>
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct SpeakBody;
struct SpeechBody;

// The largest recording that is turned into text: 8 MiB, about four minutes of the page's 16 kHz
// 16-bit mono WAV. It stays below the 25 MB an OpenAI-style transcription server takes in one
// request and, once base64-encoded, below the body the account service's tunnel carries from a page
// on the web. Some speech services take only about a minute at once: the refusal asks for parts of
// that length.
inline constexpr std::size_t kRecordingLimit = 8 * 1024 * 1024;

http::Answer get_speech_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer set_speech_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SpeechBody body,
                               http::Request& request);
http::Answer get_speech_voices(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer transcribe_recording(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer speak_text(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SpeakBody body,
                        http::Request& request);

// The recording's content type: the header when it is there and holds only visible ASCII and tabs,
// else "audio/webm". And the file name a recording of that type is given ("speech.<ext>").
std::string recording_type(const http::Request& request);
std::string recording_file_name(std::string_view content_type);

// The text that is read aloud: line feeds as blanks, no "**" and no backticks, at most 4000
// characters.
std::string spoken_text(std::string_view text);

}  // namespace corvane

// Speech to text: one recording turned into the text that was said, by the hearing kind the speech
// settings name (the local voice engine, an OpenAI-compatible or whisper.cpp server, a command of the
// person's own, Deepgram, Google Cloud or Microsoft Azure).
//
// The recording is moved into the one request (or the one file of the command kind), never copied.
// A call makes at most one request or runs at most one command and changes no settings. The command
// kind works in a folder "cvn-stt-<uuid>" of the system's temporary folder, which is gone when the
// call ends, however it ends; its command runs under "sh -c" with the recording's path quoted for the
// shell, and at 300 s its whole process group is killed and reaped before the folder goes.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/speech/speech_config.hpp"

namespace corvane {

// The text that was said (possibly empty), trimmed. Throws Error with the person's text.
boost::asio::awaitable<std::string> transcribe_speech(SpeechConfig config, Secrets secrets, std::string audio,
                                                      std::string file_name, std::string mime, SpeechPlace place);

// The command line with every "{file}" replaced by the path quoted for the shell ('...', an inner
// ' written as '\'').
std::string command_with_file(std::string_view command, std::string_view path);

}  // namespace corvane

// Creating an Ollama model: the Modelfile text goes into a work folder of its own
// ("cvn-modelfile-<uuid>" in the temporary folder) and the Ollama program's create command runs on
// it, for at most an hour.
#pragma once
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"

namespace corvane {

// MG_OLLAMA_BIN when set and valid UTF-8 (an empty value used as it is), else "ollama". Read anew
// at every call.
std::string ollama_program();

// Runs "<program> create <name> -f <Modelfile>" and answers its standard output followed by its
// standard error. Throws "could not run '<program>': <error> (is Ollama installed?)", "ollama create
// failed: <output, trimmed>", "ollama create took longer than an hour" (the command is then ended),
// or the system's error when the work folder or Modelfile cannot be written.
boost::asio::awaitable<std::string> ollama_create(std::string name, std::string modelfile, BlockingPool& blocking,
                                                  std::chrono::milliseconds limit = std::chrono::hours(1));

}  // namespace corvane

// The Python scripts the node carries inside itself and writes into the data folder's scripts
// folder, so that the engine's Python always runs the node's own version: cvn-media.py, the media and
// voice engine.
#pragma once
#include <span>
#include <string_view>

#include "core/config/paths.hpp"

namespace corvane {

// One embedded script: its file name in the scripts folder and its bytes.
struct EmbeddedScript {
    std::string_view name;
    std::string_view bytes;
};

// Every embedded script, in file name order.
std::span<const EmbeddedScript> embedded_scripts();

// Writes every embedded script into <data folder>/scripts byte for byte, each by an atomic replace
// and only when the file on disk differs. Called whenever an engine state is opened; a failure is
// logged as a warning and never thrown. Blocking.
void install_scripts(const AppPaths& paths);

}  // namespace corvane

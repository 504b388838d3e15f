// The making of the engine state from every subsystem's part: the state's constructor and
// load_engine, which opens an account folder's state and, at an account switch, hands the previous
// state's process-wide members on. It sits above the subsystems (core/state declares the state and
// depends only downward; the subsystems include that declaration).
#pragma once
#include <memory>

#include "core/config/paths.hpp"
#include "core/state/state.hpp"

namespace corvane {

// Opens the state of an account folder: config.toml, secrets.toml, the chat database, and writes the
// program's built-in scripts into the data folder (install_scripts; a failure only warns); the
// program's first state (no `previous`) also writes the missing starter ComfyUI workflows. With
// `previous` (an account switch) the runner table, the local runtime, the HTTP clients and the
// providers' caches are taken over, and so are the sync port, the announced addresses, the screen
// capture, the account memory, the media engine's run and the blobs measures. Blocking work.
// Throws the first error unchanged; no state is made then.
std::shared_ptr<EngineState> load_engine(const AppPaths& paths, const std::shared_ptr<EngineState>& previous = nullptr);

}  // namespace corvane

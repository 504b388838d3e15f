// Ready-made runner definitions the person can start from when adding a background program: a
// ComfyUI installed in the home folder and an Ollama server. Fixed data: nothing is probed, nothing
// is started or saved here (saving a runner expands the "~" of its command, starting it the "~" of
// its working folder).
#pragma once
#include <vector>

#include "core/config/records.hpp"

namespace corvane {

// The ComfyUI preset, then the Ollama preset; the same on every call and every computer.
std::vector<RunnerConfig> runner_presets();

}  // namespace corvane

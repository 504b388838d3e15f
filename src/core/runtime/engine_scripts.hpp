// The Python scripts built into the program that the engine's Python runs (the training script,
// scripts/cvn-train.py), and their installation into the data folder's scripts/ folder, so that what
// runs is always the script of this very program.
//
// install_scripts never fails: each step is tried on its own and a failure is logged as a warning.
#pragma once
#include <span>
#include <string_view>

#include "core/config/paths.hpp"

namespace corvane {

struct EngineScript {
    std::string_view file;   // its name in scripts/
    std::string_view bytes;  // its text, byte for byte
};

// Every built-in script.
std::span<const EngineScript> engine_scripts();

// At every opening of an engine state: creates <data folder>/scripts and writes each built-in script
// there (replaced atomically, only when its bytes differ), removes the scripts of older versions
// (finetune-lora.py, chatterbox-server.py), and creates training/datasets and training/jobs of the
// account folder. Blocking.
void install_scripts(const AppPaths& paths);

}  // namespace corvane

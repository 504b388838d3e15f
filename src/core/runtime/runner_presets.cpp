/*
 * Fills two RunnerConfig values from literals and returns them in a list.
 */
#include "core/runtime/runner_presets.hpp"

namespace corvane {

std::vector<RunnerConfig> runner_presets() {
    RunnerConfig comfyui;
    comfyui.id = "comfyui";
    comfyui.name = "ComfyUI you installed yourself (images, video, music)";
    comfyui.description = "Then set the ComfyUI address under Images, video, music \u2192 Advanced.";
    comfyui.command = "~/ComfyUI/venv/bin/python";
    comfyui.args = {"main.py", "--listen", "127.0.0.1", "--port", "8188"};
    comfyui.cwd = "~/ComfyUI";
    comfyui.health_url = "http://127.0.0.1:8188/system_stats";

    RunnerConfig ollama;
    ollama.id = "ollama";
    ollama.name = "Ollama (only if it is not already a system service)";
    ollama.description = "Its models then appear under Your models.";
    ollama.command = "ollama";
    ollama.args = {"serve"};
    // 11434 is the port "ollama serve" listens on by default.
    ollama.health_url = "http://127.0.0.1:11434/api/tags";

    return {std::move(comfyui), std::move(ollama)};
}

}  // namespace corvane

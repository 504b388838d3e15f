/*
 * Reads a setting as an owned string and renders the settings table as Markdown list lines.
 */
#include "core/common/env_settings.hpp"

#include <cstdlib>

namespace corvane {

std::optional<std::string> env_filled(EnvName name) {
    const char* value = env_text(name);
    if (!value || !*value) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer getenv gave.
    return std::string(value);
}

std::string env_settings_list() {
    std::string out;
    for (const EnvSetting& s : kEnvSettings) {
        out += "- `";
        out += s.name;
        out += "`: ";
        out += s.meaning;
        out += " (default: ";
        out += s.fallback;
        out += ")\n";
    }
    return out;
}

}  // namespace corvane

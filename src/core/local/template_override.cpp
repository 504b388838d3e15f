/*
 * Cuts a model's built-in prompt out of its chat template and stores the result as the model's
 * override. The cutting works on literal text, line by line, and the new template is then probed
 * to see which prompt lines it still renders. Lines that survive go back to the caller as a
 * report, not as an error.
 */
#include "core/local/template_override.hpp"

#include <algorithm>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/chat_template.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"

namespace corvane {

namespace {

// The prompt's lines, trimmed, empty ones skipped.
std::vector<std::string> prompt_lines(std::string_view prompt) {
    std::vector<std::string> out;
    for_each_line(prompt, [&](std::string_view raw) {
        const std::string_view line = trim_whitespace(raw);
        if (!line.empty()) out.emplace_back(line);
        return true;
    });
    return out;
}

// Deletes each occurrence of `what` in a single pass. The joined result is not searched again:
// cutting "ab" from "aabb" leaves "ab". `what` must not be empty, since an empty match never
// advances the position and the loop would not end; prompt_lines drops empty lines.
void replace_all(std::string& text, std::string_view what) {
    size_t pos = 0;
    std::string out;
    while (true) {
        size_t hit = text.find(what, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        pos = hit + what.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

}  // namespace

fs::path template_path(const AppPaths& paths, std::string_view file) {
    return paths.data_dir / "models" / "templates" / (std::string(file) + ".jinja");
}

StrippedTemplate strip_builtin_prompt(std::string_view template_text, std::string_view builtin_prompt) {
    StrippedTemplate out{std::string(template_text), {}};
    const auto lines = prompt_lines(builtin_prompt);
    for (const auto& line : lines) {
        if (out.text.find(line) != std::string::npos) replace_all(out.text, line);
        else out.not_removed.push_back(line);
    }
    // A template can assemble a line from pieces that the literal search misses, so the rendered
    // prompt is checked too; a line already listed is not added again.
    const std::string probed = probe_builtin_prompt(out.text).prompt;
    for (const auto& line : lines) {
        if (probed.find(line) != std::string::npos &&
            std::find(out.not_removed.begin(), out.not_removed.end(), line) == out.not_removed.end())
            out.not_removed.push_back(line);
    }
    return out;
}

std::vector<std::string> write_stripped_template(const AppPaths& paths, std::string_view file) {
    ModelMeta meta = read_model_meta(paths, file);
    if (!meta.header) throw Error("could not read the model file's header");
    // Returns before any write, so an override already on disk stays as it is.
    if (trim_whitespace(meta.header->builtin_prompt).empty()) return {};
    StrippedTemplate stripped = strip_builtin_prompt(meta.header->chat_template, meta.header->builtin_prompt);
    models_dir(paths);  // makes models/templates
    write_file_atomic(template_path(paths, file), stripped.text);
    // A member of a local is not moved implicitly on return; without std::move the list would be
    // copied.
    return std::move(stripped.not_removed);
}

}  // namespace corvane

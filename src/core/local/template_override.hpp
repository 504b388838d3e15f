// A model's chat template without its built-in prompt: models/templates/<file>.jinja, written when
// a variant that removes the maker's prompt is saved and handed to the model runner when it is used.
// Blocking file work.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/config/paths.hpp"

namespace corvane {

// models/templates/<file>.jinja; nothing is created.
fs::path template_path(const AppPaths& paths, std::string_view file);

struct StrippedTemplate {
    std::string text;
    std::vector<std::string> not_removed;  // prompt lines that could not be cut out, in order
};

// Cuts every line of the built-in prompt out of the template text by plain replacement, then
// lists the lines not found and those the new template still renders.
StrippedTemplate strip_builtin_prompt(std::string_view template_text, std::string_view builtin_prompt);

// Writes the override of the model from the template in its header record and answers the lines
// not removed; writes nothing when the built-in prompt is empty. Throws Error: "could not read the
// model file's header", or the system's text.
std::vector<std::string> write_stripped_template(const AppPaths& paths, std::string_view file);

}  // namespace corvane

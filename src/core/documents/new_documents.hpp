// New .docx and .odt files made from plain text: one paragraph per line, a line that begins with
// one to three "#" and a blank becomes a heading of that level. The document is made whole in
// memory; the caller puts it in place.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace fs = std::filesystem;

// A heading line: its level (1-3) and its text; nothing for a plain line.
struct HeadingLine {
    int level = 0;
    std::string_view text;
};
std::optional<HeadingLine> heading_line(std::string_view line);

// The bytes of a new document of the kind `name` names. Throws "not a document file name", the PDF
// refusal, or the writer's error text.
std::string new_document(const fs::path& name, std::string_view text);

}  // namespace corvane

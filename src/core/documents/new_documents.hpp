// New .docx and .odt files made from plain text: one paragraph per line, a line that begins with
// one to three "#" and a blank becomes a heading of that level. The file is written whole to
// "<name>.<random>.cvn-tmp" and renamed over the path, so an old document of that name stays whole
// when writing fails. Blocking work.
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

// Writes the new document. Throws "not a document file name", the PDF refusal, or the writer's or
// operating system's error text. Parent folders are not made here.
void create_document(const fs::path& path, std::string_view text);

}  // namespace corvane

// The text that stands for an attached PDF in a model request.
#pragma once
#include <string>
#include <string_view>

namespace corvane {

// Decodes the standard-base64 data, extracts the PDF's text, trims it and keeps its first 200,000
// characters. Never fails: a document without text (or one that does not read) gives a sentence
// saying so.
std::string pdf_part_text(std::string_view title, std::string_view data);

}  // namespace corvane

// The PDF module (libcorvane_pdf.so beside the program): the only code that calls Poppler, and
// through it its font, colour and image libraries. Only the PDF reader child (the program in its
// extractor mode, pdf.hpp) loads it; pdf.cpp is its only caller.
#pragma once
#include <string>

namespace corvane::pdf_module {

struct Functions {
    // The text of the PDF `bytes`, its pages joined with "\n" (bytes as Poppler gives them, not yet
    // checked for UTF-8): true, with the text in `out`; or false, with the reason in `out`. Throws
    // nothing but for a lack of memory.
    bool (*text)(const std::string& bytes, std::string& out);
};

// The module's entry: gives its functions.
inline constexpr const char* kEntry = "corvane_pdf_module";
using Entry = const Functions* (*)();

}  // namespace corvane::pdf_module

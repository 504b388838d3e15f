// Word (.docx, .docm), OpenDocument (.odt) and PDF documents read as plain text.
//
// A document is told by its file name's extension alone. The text of a .docx or .odt comes from its
// main XML part with fixed rules for paragraphs, tabs, breaks and tables; a PDF is read by the PDF
// text extractor in a child process, so that a document that crashes or hangs it cannot harm the
// program. Every call is blocking work; none keeps state between calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace fs = std::filesystem;

enum class DocumentKind { Docx, Odt, Pdf };

// The kind a path names by its extension (ASCII letters in any case); nothing for other paths.
std::optional<DocumentKind> document_kind(const fs::path& path);

// "word/document.xml" for Docx, "content.xml" for Odt.
std::string_view document_main_part(DocumentKind kind);

// The named entry of the document's container as UTF-8 text (see read_zip_text_entry).
std::string read_document_part(const fs::path& path, std::string_view part);

// The most text read out of one .docx or .odt, in bytes. Readers keep far less (a tool's read or an
// attachment keeps 200,000 characters, under 1 MiB), so this only stops a small compressed part
// that expands without end (thousands of "text:s" spaces per tag) from filling the memory.
inline constexpr size_t kMaxDocumentTextBytes = size_t{16} << 20;

// The plain text of the main part of a .docx or .odt, given the part's XML. Reading stops once the
// text reaches kMaxDocumentTextBytes; the text is then cut there (at a character boundary).
std::string document_xml_text(std::string_view xml, DocumentKind kind);

// The largest PDF that is read: a PDF is read whole and handed to the extractor child.
inline constexpr uint64_t kMaxPdfBytes = uint64_t{256} << 20;

// The document's plain text; nothing for a path that names no document. Throws Error with the
// reading step's text when it cannot be read, "<path> is over 256 MiB, too large to read" for a
// PDF larger than kMaxPdfBytes.
std::optional<std::string> read_document_text(const fs::path& path);
// The same for the document `path` names (its kind told by that name) read from `source`, another
// name of the same file (an open file's /proc/self/fd/<n>).
std::optional<std::string> read_document_text(const fs::path& path, const fs::path& source);

}  // namespace corvane

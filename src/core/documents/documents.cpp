#include "core/documents/documents.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/pdf.hpp"
#include "core/documents/xml.hpp"
#include "core/documents/zip_container.hpp"

namespace corvane {

namespace {

// "text:s": the count of "text:c" as an unsigned decimal (a leading "+" allowed), at most 200;
// 1 when missing or unreadable.
size_t space_count(std::string_view attributes) {
    auto value = xml_attribute(attributes, "text:c");
    if (!value) return 1;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 1;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 1;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 0xFFFFFFFFFFFFull) return 1;  // far beyond any count that is kept
    }
    return n > 200 ? 200 : static_cast<size_t>(n);
}

void trim_trailing_spaces(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Lines with trailing white space removed, runs of blank lines kept as one empty line, every line
// ended by a line feed, the whole trimmed.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool last_blank = false;
    for_each_line(text, [&](std::string_view line) {
        line = trim_end_whitespace(line);
        bool blank = trim_whitespace(line).empty();
        if (!blank || !last_blank) {
            out.append(line);
            out += '\n';
        }
        last_blank = blank;
        return true;
    });
    // Trimmed in place: the text can be many megabytes.
    std::string_view kept = trim_whitespace(out);
    const size_t front = static_cast<size_t>(kept.data() - out.data());
    out.resize(front + kept.size());
    out.erase(0, front);
    return out;
}

}  // namespace

std::optional<DocumentKind> document_kind(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ascii_iequals(ext, "docx") || ascii_iequals(ext, "docm")) return DocumentKind::Docx;
    if (ascii_iequals(ext, "odt")) return DocumentKind::Odt;
    if (ascii_iequals(ext, "pdf")) return DocumentKind::Pdf;
    return std::nullopt;
}

std::string_view document_main_part(DocumentKind kind) {
    return kind == DocumentKind::Odt ? "content.xml" : "word/document.xml";
}

std::string read_document_part(const fs::path& path, std::string_view part) { return read_zip_text_entry(path, part); }

std::string document_xml_text(std::string_view xml, DocumentKind kind) {
    const bool docx = kind == DocumentKind::Docx;
    std::string out;
    out.reserve(std::min(xml.size() / 4, kMaxDocumentTextBytes));
    bool in_run_text = false;
    long paragraph_depth = 0;
    long skip_depth = 0;
    long cell_depth = 0;
    auto paragraph_end = [&] { out += cell_depth > 0 ? ' ' : '\n'; };

    XmlTokenizer tokenizer(xml);
    XmlToken t;
    while (out.size() < kMaxDocumentTextBytes && tokenizer.next(t)) {
        switch (t.kind) {
            case XmlToken::Kind::Text:
                if (skip_depth == 0 && (docx ? in_run_text : paragraph_depth > 0))
                    xml_unescape_to(xml.substr(t.start, t.end - t.start), out);
                break;
            case XmlToken::Kind::Open: {
                std::string_view n = t.name;
                if (!t.self_closing) {
                    if (n == "w:t") in_run_text = true;
                    else if (n == "text:p" || n == "text:h") ++paragraph_depth;
                    else if (n == "w:delText" || n == "w:instrText") ++skip_depth;
                    else if (n == "w:tc" || n == "table:table-cell") ++cell_depth;
                }
                if (n == "w:br" || n == "w:cr" || n == "text:line-break") out += '\n';
                else if (n == "w:tab" || n == "text:tab") out += '\t';
                else if (n == "text:s") out.append(space_count(t.attributes), ' ');
                else if (t.self_closing && (docx ? n == "w:p" : (n == "text:p" || n == "text:h"))) paragraph_end();
                break;
            }
            case XmlToken::Kind::Close: {
                std::string_view n = t.name;
                if (n == "w:t") {
                    in_run_text = false;
                } else if (docx ? n == "w:p" : (n == "text:p" || n == "text:h")) {
                    paragraph_end();
                    if (!docx) --paragraph_depth;
                } else if (n == "w:delText" || n == "w:instrText") {
                    --skip_depth;
                } else if (n == "w:tc" || n == "table:table-cell") {
                    --cell_depth;
                    trim_trailing_spaces(out);
                    out += " | ";
                } else if (n == "w:tr" || n == "table:table-row") {
                    while (!out.empty() && (out.back() == '|' || out.back() == ' ')) out.pop_back();
                    out += '\n';
                }
                break;
            }
        }
    }
    if (out.size() > kMaxDocumentTextBytes) out.resize(utf8_cut(out, kMaxDocumentTextBytes).size());
    return tidy_lines(out);
}

std::optional<std::string> read_document_text(const fs::path& path) { return read_document_text(path, path); }

std::optional<std::string> read_document_text(const fs::path& path, const fs::path& source) {
    auto kind = document_kind(path);
    if (!kind) return std::nullopt;
    // Only a plain file is read: a named pipe would hold the thread.
    struct stat st {};
    const bool known = ::stat(source.c_str(), &st) == 0;
    if (known && !S_ISREG(st.st_mode))
        throw Error(fmt::format("{} is not a plain file, so it does not open as a document", path.string()));
    if (*kind == DocumentKind::Pdf) {
        if (known && static_cast<uint64_t>(st.st_size) > kMaxPdfBytes)
            throw Error(fmt::format("{} is over {} MiB, too large to read", path.string(), kMaxPdfBytes >> 20));
        std::string bytes = read_file(source);
        std::string text = extract_pdf_text(bytes, path.string());
        std::string_view trimmed = trim_whitespace(text);
        if (trimmed.empty())
            return std::string(
                "(This PDF has no text in it: it is probably scanned pages, which are pictures. A model that sees "
                "pictures can read a screenshot of it.)");
        return std::string(trimmed);
    }
    return document_xml_text(read_document_part(source, document_main_part(*kind)), *kind);
}

}  // namespace corvane

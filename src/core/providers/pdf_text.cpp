/*
 * Turns an attached PDF into labelled text for a model request: base64 is decoded, poppler reads
 * the pages in order, and the result is trimmed and cut. Bad base64, a locked document or an
 * exception during reading all end in the same no-text sentence.
 */
#include "core/providers/pdf_text.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "core/common/text.hpp"

namespace corvane {

namespace {

constexpr size_t kMaxChars = 200000;

void quiet(const std::string&, void*) {}

std::string extract_text(const std::string& bytes) {
    // The static's initialiser runs once, even when several threads arrive together.
    static const bool silenced = [] {
        poppler::set_debug_error_function(quiet, nullptr);
        return true;
    }();
    (void)silenced;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) return {};
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text().to_utf8();
        // Depends on the page index, so pages without text still leave line breaks; trimming later
        // drops the outer ones.
        if (i > 0) text += '\n';
        text.append(utf8.data(), utf8.size());
    }
    return text;
}

}  // namespace

std::string pdf_part_text(std::string_view title, std::string_view data) {
    std::string text;
    try {
        if (auto bytes = base64_decode(data)) text = utf8_lossy(extract_text(*bytes));
    } catch (...) {
        text.clear();  // a document the reader cannot take counts as one without text
    }
    // Trimming comes first, so leading blanks use up none of the limit. The view points into
    // `text`.
    std::string_view kept = utf8_prefix(trim_whitespace(text), kMaxChars);
    if (kept.empty()) return fmt::format("[Attached PDF: {}. It has no text to read (probably scanned pages).]", title);
    return fmt::format("[Attached PDF: {}]\n```\n{}\n```", title, kept);
}

}  // namespace corvane

#include "core/documents/pdf.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

constexpr size_t kAttachmentChars = 200000;

void quiet(const std::string&, void*) {}

// The extractor itself, run inside the child. A failure the extractor reports gives its reason.
struct Extracted {
    bool ok = false;
    std::string text;  // the text, or the reason it could not be read
};

Extracted pdf_text_here(const std::string& bytes) {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return {false, "the file is not a PDF or is damaged"};
    if (doc->is_locked()) return {false, "the document is locked with a password"};
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text().to_utf8();
        if (i > 0) text += '\n';
        text.append(utf8.data(), utf8.size());
    }
    return {true, utf8_lossy(text)};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int run_pdf_extractor_mode() {
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 3;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    Extracted result = pdf_text_here(bytes);
    if (!write_all(STDOUT_FILENO, result.text)) return 3;
    return result.ok ? 0 : 2;
}

std::string extract_pdf_text(std::string_view bytes, std::string_view label) {
    // Until the child-process runner is in place the extractor runs here, guarded.
    Extracted result;
    try {
        result = pdf_text_here(std::string(bytes));
    } catch (...) {
        throw Error(fmt::format("{} could not be read as a PDF", label));
    }
    if (!result.ok) throw Error(fmt::format("{} could not be read as a PDF ({})", label, result.text));
    return result.text;
}

std::string pdf_attachment_text(std::string_view name, std::string_view data) {
    std::string text;
    if (auto bytes = base64_decode(data)) {
        try {
            text = extract_pdf_text(*bytes, name);
        } catch (const Error&) {
            text.clear();  // a document that does not read counts as one without text
        }
    }
    std::string_view kept = utf8_prefix(trim_whitespace(text), kAttachmentChars);
    if (kept.empty()) return fmt::format("[Attached PDF: {}. It has no text to read (probably scanned pages).]", name);
    return fmt::format("[Attached PDF: {}]\n```\n{}\n```", name, kept);
}

}  // namespace corvane

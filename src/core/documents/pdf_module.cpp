// The PDF module: Poppler's side of pdf_module.hpp, built as libcorvane_pdf.so. It calls nothing of
// the program, so that it loads into any program of this build.
#include "core/documents/pdf_module.hpp"

#include <memory>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace corvane::pdf_module {

namespace {

void quiet(const std::string&, void*) {}

bool text(const std::string& bytes, std::string& out) {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) {
        out = "the file is not a PDF or is damaged";
        return false;
    }
    if (doc->is_locked()) {
        out = "the document is locked with a password";
        return false;
    }
    out.clear();
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text().to_utf8();
        if (i > 0) out += '\n';
        out.append(utf8.data(), utf8.size());
    }
    return true;
}

constexpr Functions kFunctions{text};

}  // namespace

}  // namespace corvane::pdf_module

extern "C" __attribute__((visibility("default"))) const corvane::pdf_module::Functions* corvane_pdf_module() {
    return &corvane::pdf_module::kFunctions;
}

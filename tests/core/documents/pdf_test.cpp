#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/pdf.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// A one-page PDF that shows `text` (ASCII, no parentheses) in Helvetica, or no text at all.
std::string make_pdf(const std::string& text) {
    std::string content = text.empty() ? "0 0 1 rg 10 10 50 50 re f" : "BT /F1 18 Tf 40 700 Td (" + text + ") Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return pdf;
}

TEST(PdfAttachmentText, GivesTheDocumentsTextOrSaysThereIsNone) {
    EXPECT_EQ(pdf_attachment_text_blocking("report.pdf", base64_encode(make_pdf("Quarterly results rose"))),
              "[Attached PDF: report.pdf]\n```\nQuarterly results rose\n```");

    const std::string none = "[Attached PDF: scan.pdf. It has no text to read (probably scanned pages).]";
    EXPECT_EQ(pdf_attachment_text_blocking("scan.pdf", base64_encode(make_pdf(""))), none);
    EXPECT_EQ(pdf_attachment_text_blocking("scan.pdf", "not base64!"), none);
    EXPECT_EQ(pdf_attachment_text_blocking("scan.pdf", base64_encode("%PDF-1.4 garbage")), none);
}

TEST(PdfText, DocumentsAreReadByTheExtractorChild) {
    TempDir tmp;
    write_file(tmp / "r.pdf", make_pdf("Quarterly results rose"));
    EXPECT_EQ(read_document_text(tmp / "r.pdf"), "Quarterly results rose");
    write_file(tmp / "scan.PDF", make_pdf(""));
    EXPECT_EQ(read_document_text(tmp / "scan.PDF"),
              "(This PDF has no text in it: it is probably scanned pages, which are pictures. A model that sees "
              "pictures can read a screenshot of it.)");
    write_file(tmp / "bad.pdf", "%PDF-1.4 garbage");
    EXPECT_EQ(test::error_of([&] { read_document_text(tmp / "bad.pdf"); }),
              (tmp / "bad.pdf").string() + " could not be read as a PDF (the file is not a PDF or is damaged)");
    EXPECT_EQ(test::error_of([&] { read_document_text(tmp / "none.pdf"); }), "No such file or directory");
}

}  // namespace
}  // namespace corvane

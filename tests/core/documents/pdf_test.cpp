#include <gtest/gtest.h>

#include <sodium.h>

#include "core/documents/pdf.hpp"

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

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

TEST(PdfAttachmentText, GivesTheDocumentsTextOrSaysThereIsNone) {
    EXPECT_EQ(pdf_attachment_text("report.pdf", base64(make_pdf("Quarterly results rose"))),
              "[Attached PDF: report.pdf]\n```\nQuarterly results rose\n```");

    const std::string none = "[Attached PDF: scan.pdf. It has no text to read (probably scanned pages).]";
    EXPECT_EQ(pdf_attachment_text("scan.pdf", base64(make_pdf(""))), none);
    EXPECT_EQ(pdf_attachment_text("scan.pdf", "not base64!"), none);
    EXPECT_EQ(pdf_attachment_text("scan.pdf", base64("%PDF-1.4 garbage")), none);
}

}  // namespace
}  // namespace corvane

/*
 * Covers reading text out of PDFs by three routes: an attachment sent as base64, a file given to
 * read_document_text, and the external pdftotext program. The first two are fed small PDFs
 * assembled in memory, with text or with just a drawing. The last runs shell scripts put in place
 * of the real program, so that its arguments, exit code and running time can be controlled. The
 * routes differ in how they report trouble: attachments turn it into a note, while the other two
 * throw.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/pdf.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// A one-page PDF that shows `text` (ASCII, no parentheses) in Helvetica, or no text at all.
std::string make_pdf(const std::string& text) {
    // The textless page still draws a filled square, so it has content but no words, like a scan.
    // Its stream is 25 bytes long, and that becomes the /Length below.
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
        // The offset must be taken before the object is appended, because the cross-reference
        // table points at the first byte of "N 0 obj". The header is 9 bytes, so object 1 starts
        // at 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // A cross-reference entry is exactly 20 bytes, hence the zero padding and the blank before
        // the newline. Object 1 gives "0000000009 00000 n ".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return pdf;
}

TEST(PdfAttachmentText, GivesTheDocumentsTextOrSaysThereIsNone) {
    auto attachment = [](std::string name, std::string data) {
        return test::run_async(pdf_attachment_text(std::move(name), std::move(data)));
    };
    EXPECT_EQ(attachment("report.pdf", base64_encode(make_pdf("Quarterly results rose"))),
              "[Attached PDF: report.pdf]\n```\nQuarterly results rose\n```");

    // An empty page, invalid base64 and a damaged PDF all end in this same note; none of them
    // throws.
    const std::string none = "[Attached PDF: scan.pdf. It has no text to read (probably scanned pages).]";
    EXPECT_EQ(attachment("scan.pdf", base64_encode(make_pdf(""))), none);
    EXPECT_EQ(attachment("scan.pdf", "not base64!"), none);
    EXPECT_EQ(attachment("scan.pdf", base64_encode("%PDF-1.4 garbage")), none);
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
    // Unlike the attachment route, a damaged file is an error here and the message carries its
    // full path.
    EXPECT_EQ(test::error_of([&] { read_document_text(tmp / "bad.pdf"); }),
              (tmp / "bad.pdf").string() + " could not be read as a PDF (the file is not a PDF or is damaged)");
    EXPECT_EQ(test::error_of([&] { read_document_text(tmp / "none.pdf"); }), "No such file or directory");
}

// Whether the process is gone (or only its exit is left to collect).
bool process_ended(const std::string& pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + pid + "/stat");
    } catch (const std::exception&) {
        return true;
    }
    // The command name stands in parentheses and may itself hold blanks or ")", so the search runs
    // from the end. In "123 (sleep) Z 1" the last ")" is at 10 and the state at 12; "Z" is a
    // process that has exited but was not yet collected.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(Pdftotext, RunsUnderATimeLimitThatEndsItsWholeGroup) {
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    test::ScopedEnv path("PATH", bin.string());  // the system's own pdftotext stays out of reach
    // With PATH cut down to this folder, the scripts can use shell built-ins or absolute paths
    // such as /bin/sleep. Mode 0755 makes them executable.
    auto stand_in = [&](const std::string& body) { write_file(bin / "pdftotext", "#!/bin/sh\n" + body, 0755); };
    const fs::path pdf = tmp / "r.pdf";
    write_file(pdf, "%PDF-1.4");
    auto text_of = [&](std::chrono::milliseconds limit) {
        return test::error_of([&] { test::run_async(pdftotext_text(pdf, limit)); });
    };

    // The script prints just when its arguments are exactly "-layout", the path and "-". The byte
    // \377 is not valid UTF-8 and must come back as U+FFFD, the three bytes EF BF BD.
    stand_in("[ \"$1 $2 $3\" = \"-layout " + pdf.string() + " -\" ] && printf 'Page one\\n\\377'\n");
    EXPECT_EQ(test::run_async(pdftotext_text(pdf)), "Page one\n\xEF\xBF\xBD");
    stand_in("exit 1\n");
    EXPECT_EQ(text_of(kPdfReadTime), "pdftotext could not read r.pdf (exit 1)");

    // A reader that hangs, with a helper of its own in its group: both end at the limit.
    const fs::path helper_pid = tmp / "helper.pid";
    // The shell records the pid of its background sleep and then waits for it, so both outlive the
    // limit. Ending the shell alone would leave the sleep running.
    stand_in("/bin/sleep 30 &\necho $! > " + helper_pid.string() + "\nwait\n");
    EXPECT_EQ(text_of(std::chrono::milliseconds(1500)), "pdftotext did not finish within 1500 ms, so it was stopped");
    const std::string helper(trim_whitespace(read_file(helper_pid)));
    // An empty pid would make process_ended read /proc//stat, the system-wide statistics, and
    // prove nothing.
    ASSERT_FALSE(helper.empty());
    EXPECT_TRUE(test::eventually([&] { return process_ended(helper); })) << helper;

    fs::remove(bin / "pdftotext");
    EXPECT_EQ(text_of(kPdfReadTime), "No such file or directory");
}

}  // namespace
}  // namespace corvane

/*
 * Checks how plain text with "#" headings becomes a .docx or .odt file. Most tests write a new
 * document into a temporary folder, then read the ZIP container back: its entry listing, the raw
 * XML of the body and, for .docx, the text that read_document_text recovers. The expected sizes,
 * dates and XML are exact, so a change in the generated markup shows up here even when a word
 * processor would display the same page.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/documents/doc_fixtures.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/new_documents.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::lines_of;
using test::zip_listing;

// The new document written to `path`.
void write_document(const fs::path& path, std::string_view text) { write_file(path, new_document(path, text)); }

TEST(NewDocuments, HeadingLines) {
    struct Case {
        const char* line;
        int level;
        const char* text;
    };
    const Case cases[] = {
        {"# Title", 1, "Title"}, {"## Part", 2, "Part"}, {"### Note", 3, "Note"}, {"#### Four", 0, ""},
        {"#NoBlank", 0, ""},      {"# ", 1, ""},         {" # Indented", 0, ""}, {"##  Two", 2, " Two"},
        {"###", 0, ""},
    };
    for (const auto& c : cases) {
        auto h = heading_line(c.line);
        // Level 0 stands for "no heading", which keeps a refused line apart from "# ", a level 1
        // heading with empty text. One blank after the marks is consumed and the rest stays as it
        // is, so "##  Two" yields " Two".
        EXPECT_EQ(h ? h->level : 0, c.level) << c.line;
        if (h) {
            EXPECT_EQ(h->text, c.text) << c.line;
        }
    }
}

TEST(NewDocuments, DocxEntriesAndBody) {
    TempDir tmp;
    fs::path path = tmp / "x.DOCX";
    // The input mixes a CRLF, characters that XML must escape, an empty line and a final newline.
    // It has to give four paragraphs: the "\r" vanishes, the empty line becomes an empty paragraph
    // and the last newline adds none.
    write_document(path, "# Title\r\nplain & <b>\n\n##  Two\n");
    auto entries = lines_of(zip_listing(path));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].starts_with("[Content_Types].xml 8 ")) << entries[0];
    // Size, date and mode are fixed, while the compressed size in front of them is left unchecked.
    // The constant 1980 date, the earliest a ZIP can hold, keeps the listing independent of when
    // the file was written.
    EXPECT_NE(entries[0].find(" 429 (1980, 1, 1, 0, 0, 0) 0o100644 "), std::string::npos) << entries[0];
    EXPECT_TRUE(entries[1].starts_with("_rels/.rels 8 ")) << entries[1];
    EXPECT_NE(entries[1].find(" 297 (1980, 1, 1, 0, 0, 0) 0o100644 "), std::string::npos) << entries[1];
    EXPECT_TRUE(entries[2].starts_with("word/document.xml 8 ")) << entries[2];

    std::string xml = read_zip_text_entry(path, "word/document.xml");
    EXPECT_NE(xml.find("<w:body><w:p><w:r><w:rPr><w:b/><w:sz w:val=\"36\"/></w:rPr><w:t xml:space=\"preserve\">Title"
                       "</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">plain &amp; &lt;b&gt;</w:t></w:r></w:p>"
                       "<w:p><w:r><w:t xml:space=\"preserve\"></w:t></w:r></w:p><w:p><w:r><w:rPr><w:b/>"
                       "<w:sz w:val=\"30\"/></w:rPr><w:t xml:space=\"preserve\"> Two</w:t></w:r></w:p><w:sectPr>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(read_document_text(path), "Title\nplain & <b>\n\n Two");

    // Writing again replaces the old document whole.
    write_document(path, "");
    // Empty text gives no paragraph at all, just the page setup.
    EXPECT_EQ(read_zip_text_entry(path, "word/document.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document xmlns:w=\"http://schemas."
              "openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
              "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" "
              "w:footer=\"720\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>");
    // A macro-enabled name gets the very container of an ordinary .docx.
    write_document(tmp / "m.docm", "a");
    write_document(tmp / "m.docx", "a");
    EXPECT_EQ(zip_listing(tmp / "m.docm"), zip_listing(tmp / "m.docx"));
}

TEST(NewDocuments, OdtEntriesAndBody) {
    TempDir tmp;
    fs::path path = tmp / "n.odt";
    write_document(path, "# H\n### Three\ntext \"q\" 'a'");
    auto entries = lines_of(zip_listing(path));
    ASSERT_EQ(entries.size(), 3u);
    // OpenDocument wants the mimetype entry first and uncompressed. Method 0 means stored, so both
    // sizes are 39, the length of "application/vnd.oasis.opendocument.text".
    EXPECT_TRUE(entries[0].starts_with("mimetype 0 ")) << entries[0];
    EXPECT_NE(entries[0].find(" 39 39 (1980, 1, 1, 0, 0, 0) 0o100644 "), std::string::npos) << entries[0];
    EXPECT_TRUE(entries[1].starts_with("META-INF/manifest.xml 8 ")) << entries[1];
    EXPECT_NE(entries[1].find(" 361 (1980, 1, 1, 0, 0, 0)"), std::string::npos) << entries[1];
    std::string xml = read_zip_text_entry(path, "content.xml");
    // A missing tag fails here too: npos plus 13 wraps round to 12, not 820.
    EXPECT_EQ(xml.find("<office:text>") + std::string("<office:text>").size(), 820u);
    EXPECT_EQ(xml.substr(820), "<text:h text:style-name=\"H1\" text:outline-level=\"1\">H</text:h><text:h "
                               "text:style-name=\"H3\" text:outline-level=\"3\">Three</text:h><text:p>text \"q\" "
                               "'a'</text:p></office:text></office:body></office:document-content>");
    write_document(path, "");
    EXPECT_NE(read_zip_text_entry(path, "content.xml").find("<office:text></office:text>"), std::string::npos);
}

TEST(NewDocuments, OnlyWordAndOpenDocumentFilesAreMade) {
    // The name alone decides, and the refusal comes from new_document itself, before any file is
    // written.
    EXPECT_EQ(error_of([&] { new_document("x.txt", "a"); }), "not a document file name");
    EXPECT_EQ(error_of([&] { new_document("x.pdf", "a"); }),
              "PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from the word "
              "processor.");
}

}  // namespace
}  // namespace corvane

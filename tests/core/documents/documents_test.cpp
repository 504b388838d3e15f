#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/doc_fixtures.hpp"
#include "core/documents/zip_container.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

TEST(Documents, KindByExtension) {
    const std::pair<const char*, std::optional<DocumentKind>> cases[] = {
        {"Report.DOCX", DocumentKind::Docx}, {"x.docm", DocumentKind::Docx}, {"a.b.odt", DocumentKind::Odt},
        {"/p/x.PdF", DocumentKind::Pdf},     {"notes", std::nullopt},        {".docx", std::nullopt},
        {"x.doc", std::nullopt},             {"x.rtf", std::nullopt},        {"dir/..", std::nullopt},
        {"dir/", std::nullopt},              {"/", std::nullopt},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(document_kind(path), kind) << path;
    EXPECT_EQ(read_document_text("notes.txt"), std::nullopt);
}

TEST(Documents, DocxTextRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"<w:p/><w:p></w:p>", ""},
        {R"(<w:p><w:r><w:t xml:space="preserve">Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>)", "Hello world"},
        {"<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>new</w:t></w:r></w:ins></w:p>",
         "new"},
        {"<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>1</w:t></w:r></w:p>", "1"},
        {"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc>"
         "</w:tr><w:tr><w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>d</w:t></w:r></w:p></w:tc>"
         "</w:tr></w:tbl>",
         "a | b\nc | d"},
        {"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p><w:r><w:t>y</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
         "x y"},
        {"<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p/><w:p/><w:p/><w:p><w:r><w:t>two</w:t></w:r></w:p><w:p/>",
         "one\n\ntwo"},
        {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c &lt;d&gt;</w:t></w:r></w:p>", "a\tb\nc <d>"},
        {"<w:p><w:r><w:t>keep <!-- a > b --></w:t></w:r></w:p>", "keep  b -->"},
    };
    for (const auto& [body, text] : cases) EXPECT_EQ(document_xml_text(test::docx_xml(body), DocumentKind::Docx), text) << body;
}

TEST(Documents, OdtTextRules) {
    // A part whose spaces expand it a hundredfold is read up to the cap and cut there.
    std::string spaced = "<text:p>";
    for (int i = 0; i < 2'000'000; ++i) spaced += "<text:s text:c=\"200\"/>a";
    spaced += "</text:p>";
    std::string capped;
    while (capped.size() < kMaxDocumentTextBytes) capped += std::string(200, ' ') + 'a';
    capped = std::string(trim_whitespace(std::string_view(capped).substr(0, kMaxDocumentTextBytes)));

    const std::pair<std::string, std::string> cases[] = {
        {"<text:h>Title</text:h><text:p>a<text:s text:c=\"3\"/>b</text:p>", "Title\na   b"},
        {"<text:p>a<text:s text:c=\"500\"/>b</text:p>", std::string("a") + std::string(200, ' ') + "b"},
        {"<text:p>a<text:s text:c=\"x\"/>b<text:s text:c=\"0\"/>c<text:s/>d</text:p>", "a bc d"},
        {"<text:p>x<text:line-break/>y<text:tab/>z</text:p><text:p/><text:p/><text:p>w</text:p>", "x\ny\tz\n\nw"},
        {"<table:table-row><table:table-cell><text:p>a</text:p></table:table-cell><table:table-cell><text:p>b</text:p>"
         "</table:table-cell></table:table-row>",
         "a | b"},
        {"outside<text:p>in</text:p>", "in"},
        {spaced, capped},
    };
    for (const auto& [body, text] : cases) {
        const std::string got = document_xml_text(test::odt_xml(body), DocumentKind::Odt);
        const std::string_view shown = std::string_view(body).substr(0, 200);
        ASSERT_LE(got.size(), kMaxDocumentTextBytes) << shown;
        EXPECT_EQ(got, text) << shown;
    }
}

TEST(Documents, ReadingFilesAndTheirFailures) {
    TempDir tmp;
    test::write_docx(tmp / "a.docx", "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>");
    EXPECT_EQ(read_document_text(tmp / "a.docx"), "Hi");
    test::write_odt(tmp / "a.odt", "<text:p>Ho</text:p>");
    EXPECT_EQ(read_document_text(tmp / "a.odt"), "Ho");

    EXPECT_EQ(error_of([&] { read_document_text(tmp / "missing.docx"); }), "No such file or directory");
    write_file(tmp / "plain.docx", "just text");
    EXPECT_EQ(error_of([&] { read_document_text(tmp / "plain.docx"); }),
              (tmp / "plain.docx").string() + " does not open as a document (Not a zip archive)");
    write_new_zip(tmp / "empty.odt", {{"mimetype", "x", true}});
    EXPECT_EQ(error_of([&] { read_document_text(tmp / "empty.odt"); }),
              (tmp / "empty.odt").string() + " has no content.xml; it may be damaged");
    // A part that unpacks past the limit is not read, however small the file.
    write_new_zip(tmp / "big.docx", {{"word/document.xml", std::string(kMaxZipEntryBytes + 1, ' ')}});
    EXPECT_EQ(error_of([&] { read_document_text(tmp / "big.docx"); }),
              (tmp / "big.docx").string() + " is over 64 MiB unpacked, too large to read");
    write_new_zip(tmp / "latin.docx", {{"word/document.xml", "caf\xE9"}});
    EXPECT_EQ(error_of([&] { read_document_text(tmp / "latin.docx"); }), "word/document.xml is not valid UTF-8 text");

    // A PDF is read whole, so one past the limit is refused before it is read (this one is sparse).
    write_file(tmp / "x.pdf", "");
    fs::resize_file(tmp / "x.pdf", kMaxPdfBytes + 1);
    EXPECT_EQ(error_of([&] { read_document_text(tmp / "x.pdf"); }), (tmp / "x.pdf").string() + " is over 256 MiB, too large to read");
}

}  // namespace
}  // namespace corvane

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/documents/doc_fixtures.hpp"
#include "core/documents/editing.hpp"
#include "core/documents/new_documents.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::lines_of;
using test::zip_listing;

// The edit made on the file at `path`, its new container written over it.
std::string edit_file(const fs::path& path, const DocumentEdit& edit) {
    EditedDocument edited = edit_document(path, edit, [&] {
        unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) throw_os_error(errno);
        return f;
    });
    write_file_atomic(path, edited.container);
    return edited.answer;
}

class DocumentEditing : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path docx = tmp / "report.docx";

    std::string main_part() { return read_zip_text_entry(docx, "word/document.xml"); }
    std::string body() {
        std::string xml = main_part();
        size_t b = xml.find("<w:body>") + 8;
        return xml.substr(b, xml.rfind("</w:body>") - b);
    }
    std::string replace(const std::string& find, const std::string& with, bool all = false) {
        return edit_file(docx, ReplaceEdit{find, with, all});
    }
};

TEST_F(DocumentEditing, ReplaceAcrossRunsKeepsTheRunsAndTheirFormatting) {
    test::write_docx(docx, "<w:p><w:r><w:t xml:space=\"preserve\">Hello </w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
                              "<w:t>world</w:t></w:r></w:p>");
    EXPECT_EQ(replace("Hello world", "Hi there"), "replaced 1 place in " + docx.string());
    EXPECT_EQ(body(), "<w:p><w:r><w:t xml:space=\"preserve\">Hi there</w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
                      "<w:t xml:space=\"preserve\"></w:t></w:r></w:p>");
}

TEST_F(DocumentEditing, ReplaceCountsAndScope) {
    test::write_docx(docx, "<w:p><w:r><w:t>aaa</w:t></w:r></w:p>");
    EXPECT_EQ(replace("a", "aa", true), "replaced 3 places in " + docx.string());
    EXPECT_EQ(body(), "<w:p><w:r><w:t xml:space=\"preserve\">aaaaaa</w:t></w:r></w:p>");

    test::write_docx(docx, "<w:p><w:r><w:t>x</w:t></w:r></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>"
                              "<w:p><w:r><w:t>x</w:t></w:r></w:p>");
    EXPECT_EQ(replace("x", "y"), "replaced 1 place in " + docx.string());
    EXPECT_EQ(body(), "<w:p><w:r><w:t xml:space=\"preserve\">y</w:t></w:r></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>"
                      "<w:p><w:r><w:t>x</w:t></w:r></w:p>");

    // A tab element between runs is no part of the text; it stays between them.
    test::write_docx(docx, "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>");
    EXPECT_EQ(replace("ab", "Z"), "replaced 1 place in " + docx.string());
    EXPECT_EQ(body(), "<w:p><w:r><w:t xml:space=\"preserve\">Z</w:t><w:tab/><w:t xml:space=\"preserve\"></w:t></w:r></w:p>");

    // Unchanged runs keep their entity forms; a changed one is written with &, < and > escaped only.
    test::write_docx(docx, "<w:p><w:r><w:t>&quot;a&quot; &#65;</w:t></w:r></w:p><w:p><w:r><w:t>&#65;</w:t></w:r></w:p>");
    EXPECT_EQ(replace("A", "<B>"), "replaced 1 place in " + docx.string());
    EXPECT_EQ(body(), "<w:p><w:r><w:t xml:space=\"preserve\">\"a\" &lt;B&gt;</w:t></w:r></w:p>"
                      "<w:p><w:r><w:t>&#65;</w:t></w:r></w:p>");
}

TEST_F(DocumentEditing, ReplaceAllTakesEachMatchOnceWithinAndAcrossRuns) {
    // One paragraph of runs; a changed run's tag says its spaces are kept.
    auto runs = [](const std::vector<std::string>& texts, bool changed) {
        std::string out = "<w:p>";
        for (const std::string& t : texts)
            out += (changed ? "<w:r><w:t xml:space=\"preserve\">" : "<w:r><w:t>") + t + "</w:t></w:r>";
        return out + "</w:p>";
    };
    struct Case {
        std::vector<std::string> before;
        std::string find, with;
        size_t count;
        std::vector<std::string> after;
    } cases[] = {
        {{"xax", "x", "bx"}, "x", "yy", 4, {"yyayy", "yy", "byy"}},
        {{"abab", "ab"}, "ba", "X", 2, {"aXX", "b"}},
        {{"1ab", "c", "d2abcd"}, "abcd", "Z", 2, {"1Z", "", "2Z"}},
        {{"aa", "a"}, "a", "aa", 3, {"aaaa", "aa"}},
    };
    for (const Case& c : cases) {
        test::write_docx(docx, runs(c.before, false));
        EXPECT_EQ(replace(c.find, c.with, true), fmt::format("replaced {} places in {}", c.count, docx.string()));
        EXPECT_EQ(body(), runs(c.after, true)) << c.find;
    }
    // A run no match touches keeps its tag as it was.
    test::write_docx(docx, runs({"ab", "zz", "ab"}, false));
    EXPECT_EQ(replace("ab", "", true), "replaced 2 places in " + docx.string());
    EXPECT_EQ(body(), "<w:p><w:r><w:t xml:space=\"preserve\"></w:t></w:r><w:r><w:t>zz</w:t></w:r>"
                      "<w:r><w:t xml:space=\"preserve\"></w:t></w:r></w:p>");

    std::string many, replaced;
    for (int i = 0; i < 200'000; ++i) many += "a ", replaced += "b ";
    test::write_docx(docx, runs({many}, false));
    EXPECT_EQ(replace("a", "b", true), "replaced 200000 places in " + docx.string());
    EXPECT_TRUE(body() == runs({replaced}, true));
}

TEST_F(DocumentEditing, RefusalsLeaveTheFileUntouched) {
    test::write_docx(docx, "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>world</w:t></w:r></w:p>"
                              "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r></w:p>");
    const std::string before = read_file(docx);
    const std::string tail = " is not in " + docx.string() +
                             " (the match must sit inside one paragraph and use the same capitals)";
    EXPECT_EQ(error_of([&] { replace("hello", "x"); }), "\"hello\"" + tail);
    EXPECT_EQ(error_of([&] { replace("Helloworld", "x"); }), "\"Helloworld\"" + tail);
    EXPECT_EQ(error_of([&] { replace("gone", "x"); }), "\"gone\"" + tail);
    EXPECT_EQ(error_of([&] { replace("PAGE", "x"); }), "\"PAGE\"" + tail);
    EXPECT_EQ(error_of([&] { replace("", "x"); }), "say what text to replace");
    EXPECT_EQ(error_of([&] { replace("a\nb", "x"); }),
              "replace one paragraph at a time: the text to find cannot cross a line break");
    EXPECT_EQ(error_of([&] { edit_file(tmp / "a.txt", AppendEdit{"x"}); }),
              "edit_document works on .docx and .odt files; use write_file for text files");
    EXPECT_EQ(error_of([&] { edit_file(tmp / "a.pdf", AppendEdit{"x"}); }),
              "PDFs can be read but not edited here. Write a .docx or .odt instead, or edit the document the PDF was "
              "made from.");
    write_new_zip(tmp / "nobody.docx", {{"word/document.xml", "<w:document/>"}});
    EXPECT_EQ(error_of([&] { edit_file(tmp / "nobody.docx", AppendEdit{"x"}); }), "the document has no body");
    write_new_zip(tmp / "nobody.odt", {{"content.xml", "<office:document-content/>"}});
    EXPECT_EQ(error_of([&] { edit_file(tmp / "nobody.odt", AppendEdit{"x"}); }),
              "the document has no text body");
    EXPECT_TRUE(read_file(docx) == before);
}

TEST_F(DocumentEditing, AppendTakesTheLastParagraphsPropertiesWhole) {
    const std::string heading =
        "<w:pPr><w:pStyle w:val=\"Heading1\"/><w:pPrChange w:id=\"1\"><w:pPr><w:jc w:val=\"left\"/></w:pPr>"
        "</w:pPrChange></w:pPr>";
    const std::string sect = "<w:sectPr><w:pgSz w:w=\"12240\"/></w:sectPr>";
    test::write_docx(docx, "<w:p w:rsidR=\"1\"><w:r><w:t>Body</w:t></w:r></w:p><w:p>" + heading +
                                  "<w:r><w:t>Head</w:t></w:r></w:p>" + sect);
    EXPECT_EQ(edit_file(docx, AppendEdit{"one\r\ntwo & <three>\n\n"}),
              "added 3 paragraphs to the end of " + docx.string());
    auto para = [&](const std::string& text) {
        return "<w:p>" + heading + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
    };
    EXPECT_EQ(body(), "<w:p w:rsidR=\"1\"><w:r><w:t>Body</w:t></w:r></w:p><w:p>" + heading +
                          "<w:r><w:t>Head</w:t></w:r></w:p>" + para("one") + para("two &amp; &lt;three&gt;") + para("") +
                          sect);

    // Section properties inside a paragraph are not the body's: new paragraphs go before "</w:body>".
    test::write_docx(docx, "<w:p w:rsidR=\"2\"><w:pPr><w:sectPr/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>");
    EXPECT_EQ(edit_file(docx, AppendEdit{"y"}), "added 1 paragraph to the end of " + docx.string());
    EXPECT_EQ(body(), "<w:p w:rsidR=\"2\"><w:pPr><w:sectPr/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>"
                      "<w:p><w:pPr><w:sectPr/></w:pPr><w:r><w:t xml:space=\"preserve\">y</w:t></w:r></w:p>");

    EXPECT_EQ(edit_file(docx, AppendEdit{""}), "added 0 paragraphs to the end of " + docx.string());
}

TEST_F(DocumentEditing, OdtReplaceAndAppendWithTheLastStyle) {
    fs::path odt = tmp / "notes.odt";
    test::write_odt(odt, "<text:p text:style-name=\"P1\">Hello <text:span>world</text:span></text:p><text:p>x</text:p>");
    EXPECT_EQ(edit_file(odt, ReplaceEdit{"o w", "0_W", false}), "replaced 1 place in " + odt.string());
    EXPECT_EQ(edit_file(odt, AppendEdit{"new"}), "added 1 paragraph to the end of " + odt.string());
    std::string xml = read_zip_text_entry(odt, "content.xml");
    EXPECT_NE(xml.find("<text:p text:style-name=\"P1\">Hell0_W<text:span>orld</text:span></text:p><text:p>x</text:p>"
                       "<text:p text:style-name=\"P1\">new</text:p></office:text>"),
              std::string::npos)
        << xml;
}

TEST_F(DocumentEditing, APartOfTooManyTextNodesIsRefused) {
    // Each space element splits the paragraph's text into one more node.
    fs::path odt = tmp / "dust.odt";
    std::string body = "<text:p>";
    for (size_t i = 0; i <= kMaxEditPieces; ++i) body += "a<text:s/>";
    body += "</text:p>";
    test::write_odt(odt, body);
    const std::string before = read_file(odt);
    EXPECT_EQ(error_of([&] { edit_file(odt, ReplaceEdit{"a", "b", false}); }),
              odt.string() + " is too large to edit");
    EXPECT_TRUE(read_file(odt) == before);  // untouched
}

TEST_F(DocumentEditing, OtherEntriesAreCopiedRawInTheirOrder) {
    // A container made by another writer: an uncompressed first entry, a deflated one with its own
    // time, permissions and extra field, and the main part last.
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "i = zipfile.ZipInfo('mimetype', (2001, 2, 3, 4, 5, 6)); i.compress_type = zipfile.ZIP_STORED\n"
        "z.writestr(i, 'application/x-test')\n"
        "i = zipfile.ZipInfo('word/styles.xml', (2010, 6, 7, 8, 9, 10)); i.compress_type = zipfile.ZIP_DEFLATED\n"
        "i.external_attr = 0o100600 << 16; i.extra = b'\\xca\\xfe\\x02\\x00hi'\n"
        "z.writestr(i, '<styles>' + 'x' * 5000 + '</styles>')\n"
        "z.writestr('word/document.xml', '<w:body><w:p><w:r><w:t>old</w:t></w:r></w:p></w:body>', zipfile.ZIP_DEFLATED)\n"
        "z.close()\n";
    ASSERT_EQ(std::system(("python3 - '" + docx.string() + "' <<'EOF'\n" + script + "EOF\n").c_str()), 0);
    auto before = lines_of(zip_listing(docx));
    EXPECT_EQ(replace("old", "new"), "replaced 1 place in " + docx.string());
    auto after = lines_of(zip_listing(docx));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_TRUE(after[2].starts_with("word/document.xml 8 ")) << after[2];
    EXPECT_NE(after[2].find("(1980, 1, 1, 0, 0, 0) 0o100644"), std::string::npos) << after[2];
    EXPECT_EQ(list_dir_sorted(tmp.path()), (std::vector<fs::path>{docx}));  // no temporary file is left
}

}  // namespace
}  // namespace corvane

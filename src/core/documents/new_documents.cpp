/*
 * Turns plain text into the bytes of a complete Word or OpenDocument container. new_document picks
 * the kind from the file name, has document_lines cut the text, and turns each line into one
 * paragraph or heading element. The joined elements go between a fixed opening and closing string,
 * which are halves of one XML document and so must be appended in that order. The finished parts
 * then go to new_zip, which packs them in memory; refusals are thrown as Error before any text is
 * converted.
 */
#include "core/documents/new_documents.hpp"

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/editing.hpp"
#include "core/documents/xml.hpp"
#include "core/documents/zip_container.hpp"

namespace corvane {

namespace {

constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// The Default for "xml" covers plain XML parts; the Override is what marks the main part as a Word
// document. Its PartName must stay in step with the entry name used in new_document.
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

// Leads a reader from the package to its main part. The Target is relative to the package root, so
// it has no leading slash, unlike the PartName in kContentTypes.
constexpr std::string_view kPackageRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kDocumentOpen =
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";

// Page measures are in twentieths of a point: 12240 by 15840 is 8.5 by 11 inches, and 1440 is a
// margin of one inch. The section properties must be the last child of the body, so they belong to
// the closing half.
constexpr std::string_view kDocumentClose =
    R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/>)"
    R"(</w:sectPr></w:body></w:document>)";

// The manifest repeats this type for its "/" entry; the two must agree.
constexpr std::string_view kOdtMimetype = "application/vnd.oasis.opendocument.text";

constexpr std::string_view kOdtManifest =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">)"
    R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
    R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
    R"(</manifest:manifest>)";

// The style names H1 to H3 are the ones odt_paragraph builds from a heading's level, so a further
// level in heading_line would need its style here too.
constexpr std::string_view kOdtContentOpen =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
    R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
    R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0")"
    R"( xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2">)"
    R"(<office:automatic-styles>)"
    R"(<style:style style:name="H1" style:family="paragraph"><style:text-properties fo:font-size="18pt" fo:font-weight="bold"/></style:style>)"
    R"(<style:style style:name="H2" style:family="paragraph"><style:text-properties fo:font-size="15pt" fo:font-weight="bold"/></style:style>)"
    R"(<style:style style:name="H3" style:family="paragraph"><style:text-properties fo:font-size="13pt" fo:font-weight="bold"/></style:style>)"
    R"(</office:automatic-styles><office:body><office:text>)";

constexpr std::string_view kOdtContentClose = R"(</office:text></office:body></office:document-content>)";

// In half points: 36, 30 and 26 are 18, 15 and 13 pt, the same sizes as the styles in
// kOdtContentOpen.
int docx_run_size(int level) { return level == 1 ? 36 : level == 2 ? 30 : 26; }

std::string docx_paragraph(std::string_view line) {
    // The heading's look is set on the run itself, as bold and a size, because the package made
    // here has no styles part to refer to.
    if (auto h = heading_line(line))
        return fmt::format(
            R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="{}"/></w:rPr><w:t xml:space="preserve">{}</w:t></w:r></w:p>)",
            docx_run_size(h->level), xml_escape(h->text));
    // Without xml:space="preserve" a reader may drop blanks at the start or end of the line.
    return fmt::format(R"(<w:p><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", xml_escape(line));
}

std::string odt_paragraph(std::string_view line) {
    // The level serves twice: "## Plan" gets the style H2 and the outline level 2.
    if (auto h = heading_line(line))
        return fmt::format(R"(<text:h text:style-name="H{0}" text:outline-level="{0}">{1}</text:h>)", h->level,
                           xml_escape(h->text));
    return fmt::format("<text:p>{}</text:p>", xml_escape(line));
}

}  // namespace

std::optional<HeadingLine> heading_line(std::string_view line) {
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // The length test must come before line[hashes] is read: a line of "##" alone has nothing
    // after the marks and stays plain. So do "#Plan", which lacks the blank, and "#### Plan",
    // which has four marks.
    if (hashes < 1 || hashes > 3 || hashes >= line.size() || line[hashes] != ' ') return std::nullopt;
    // Just one blank is dropped, so "##  A" gives level 2 and the text " A". The text is a view
    // into `line` and is valid only as long as that is.
    return HeadingLine{static_cast<int>(hashes), line.substr(hashes + 1)};
}

std::string new_document(const fs::path& name, std::string_view text) {
    auto kind = document_kind(name);
    if (!kind) throw Error("not a document file name");
    if (*kind == DocumentKind::Pdf)
        throw Error(
            "PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from the word "
            "processor.");
    std::string body;
    const bool docx = *kind == DocumentKind::Docx;
    // An empty line within the text still makes an empty paragraph; an empty text has no lines and
    // leaves the body empty.
    for (std::string_view line : document_lines(text)) body += docx ? docx_paragraph(line) : odt_paragraph(line);
    // The entries own their bytes. new_zip gives libzip pointers into them, which are read when
    // the archive is closed, so they must stay unchanged until it returns.
    std::vector<NewZipEntry> entries;
    if (docx) {
        entries.push_back({"[Content_Types].xml", std::string(kContentTypes)});
        entries.push_back({"_rels/.rels", std::string(kPackageRelationships)});
        std::string document;
        document.reserve(body.size() + 512);
        document.append(kXmlDeclaration).append(kDocumentOpen).append(body).append(kDocumentClose);
        entries.push_back({"word/document.xml", std::move(document)});
    } else {
        // OpenDocument wants this entry first and uncompressed, so that the type can be read at a
        // fixed place near the start of the file. The `true` asks for storing without compression;
        // keep this push ahead of the others.
        entries.push_back({"mimetype", std::string(kOdtMimetype), true});
        entries.push_back({"META-INF/manifest.xml", std::string(kOdtManifest)});
        std::string content;
        content.reserve(body.size() + 1024);
        content.append(kOdtContentOpen).append(body).append(kOdtContentClose);
        entries.push_back({"content.xml", std::move(content)});
    }
    return new_zip(entries);
}

}  // namespace corvane

// The readers of Word and OpenDocument files: the XML tokenizer, entity decoding, the plain text of a
// main part, and one entry of a ZIP container read from a file. The first byte picks the reader; the
// rest is the XML text, or the file's bytes, or the entry put in a container of our own making.
//
// Properties: tokens lie inside the text in order, a text token runs up to the next "<" or the end,
// and a tag token from "<" to ">"; decoding what was escaped gives it back, and decoding UTF-8 gives
// UTF-8; the plain text of a UTF-8 part is UTF-8; reading an entry gives UTF-8 or fails with Error,
// and an entry we packed ourselves reads back as it was when it is UTF-8.
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/xml.hpp"
#include "core/documents/zip_container.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void tokens(std::string_view xml) {
    const auto all = tokenize_xml(xml);
    size_t last_end = 0;
    for (const auto& t : all) {
        if (t.start < last_end || t.end <= t.start || t.end > xml.size()) broken("a token out of place", xml);
        last_end = t.end;
        if (!inside(t.name, xml) || !inside(t.attributes, xml)) broken("a token's view leaves the text", xml);
        if (t.kind == XmlToken::Kind::Text) {
            if (xml[t.start] == '<' || (t.end < xml.size() && xml[t.end] != '<')) broken("a text token's ends", xml);
            if (xml.substr(t.start, t.end - t.start).find('<') != std::string_view::npos)
                broken("a text token holds a \"<\"", xml);
        } else if (xml[t.start] != '<' || xml[t.end - 1] != '>') {
            broken("a tag token's ends", xml);
        }
    }
}

void entities(std::string_view raw) {
    if (xml_unescape(xml_escape(raw)) != raw) broken("escaped text does not decode to itself", raw);
    if (utf8_valid(raw) && !utf8_valid(xml_unescape(raw))) broken("decoded UTF-8 is not UTF-8", raw);
}

void part_text(std::string_view xml, DocumentKind kind) {
    const std::string text = document_xml_text(xml, kind);
    if (utf8_valid(xml) && !utf8_valid(text)) broken("the text of a UTF-8 part is not UTF-8", xml);
}

const fs::path& scratch() {
    static const fs::path file = scratch_path() / "part.docx";
    return file;
}

// Reads the main part of the file; an entry that should read back is compared with what was packed.
void read_entry(std::string_view part, std::optional<std::string_view> packed) {
    std::string text;
    try {
        text = read_zip_text_entry(scratch(), part);
    } catch (const Error& e) {
        if (packed && utf8_valid(*packed)) broken("an entry we packed does not read back", e.what());
        return;
    }
    if (!utf8_valid(text)) broken("an entry read as text is not UTF-8", text);
    if (packed && text != *packed) broken("an entry reads back otherwise", *packed);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const std::string_view part = (choice & 0x10) ? "content.xml" : "word/document.xml";
    switch (choice % 8) {
        case 0: tokens(rest); break;
        case 1: entities(rest); break;
        case 2: part_text(rest, DocumentKind::Docx); break;
        case 3: part_text(rest, DocumentKind::Odt); break;
        case 4:
        case 5:
            write_file(scratch(), rest);
            read_entry(part, std::nullopt);
            break;
        default:
            write_new_zip(scratch(), {NewZipEntry{std::string(part), std::string(rest), (choice & 0x20) != 0}});
            read_entry(part, rest);
            break;
    }
}

#include "core/documents/editing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/xml.hpp"
#include "core/documents/zip_container.hpp"

namespace corvane {

namespace {

struct TextPiece {
    size_t paragraph = 0;
    size_t start = 0, end = 0;
    bool in_run = false;
    size_t run_tag_start = 0, run_tag_end = 0;
    std::string text;
    bool changed = false;
};

bool is_paragraph(std::string_view name, bool docx) {
    return docx ? name == "w:p" : (name == "text:p" || name == "text:h");
}

// The text nodes of the part's paragraphs, in document order. Throws "<path> is too large to edit"
// past kMaxEditPieces.
std::vector<TextPiece> text_pieces(std::string_view xml, bool docx, std::string_view path_text) {
    std::vector<TextPiece> pieces;
    std::vector<size_t> open;
    size_t next_index = 0;
    long skip_depth = 0;
    bool in_run = false;
    size_t run_start = 0, run_end = 0;
    XmlTokenizer tokenizer(xml);
    XmlToken t;
    while (tokenizer.next(t)) {
        switch (t.kind) {
            case XmlToken::Kind::Open:
                if (t.self_closing) break;
                if (is_paragraph(t.name, docx)) {
                    open.push_back(next_index++);
                } else if (t.name == "w:delText" || t.name == "w:instrText") {
                    ++skip_depth;
                } else if (t.name == "w:t") {
                    in_run = true;
                    run_start = t.start;
                    run_end = t.end;
                }
                break;
            case XmlToken::Kind::Close:
                if (is_paragraph(t.name, docx)) {
                    if (!open.empty()) open.pop_back();
                } else if (t.name == "w:t") {
                    in_run = false;
                } else if (t.name == "w:delText" || t.name == "w:instrText") {
                    --skip_depth;
                }
                break;
            case XmlToken::Kind::Text:
                if (open.empty() || skip_depth > 0 || (docx && !in_run)) break;
                if (pieces.size() == kMaxEditPieces) throw Error(fmt::format("{} is too large to edit", path_text));
                TextPiece p;
                p.paragraph = open.back();
                p.start = t.start;
                p.end = t.end;
                if (docx) {
                    p.in_run = true;
                    p.run_tag_start = run_start;
                    p.run_tag_end = run_end;
                }
                p.text = xml_unescape(xml.substr(t.start, t.end - t.start));
                pieces.push_back(std::move(p));
                break;
        }
    }
    return pieces;
}

// Replaces in one group of pieces (one paragraph's run of text nodes); gives the count made. The
// matches are found in the group's joined text from left to right without overlapping; the first
// piece a match touches gets the replacement, and every piece it touches loses the matched part.
size_t replace_in_group(std::vector<TextPiece*>& group, const ReplaceEdit& edit) {
    std::string joined;
    std::vector<size_t> begins;
    begins.reserve(group.size());
    for (TextPiece* p : group) {
        begins.push_back(joined.size());
        joined += p->text;
    }
    std::vector<size_t> matches;
    for (size_t m = joined.find(edit.find); m != std::string::npos; m = joined.find(edit.find, m + edit.find.size())) {
        matches.push_back(m);
        if (!edit.all) break;
    }
    const size_t length = edit.find.size();
    size_t first = 0;  // the first match that does not end before the current piece
    for (size_t i = 0; i < group.size(); ++i) {
        TextPiece& p = *group[i];
        const size_t ps = begins[i], pe = ps + p.text.size();
        while (first < matches.size() && matches[first] + length <= ps) ++first;
        if (first == matches.size() || matches[first] >= pe) continue;
        std::string updated;
        size_t at = ps;  // the piece's text is kept up to here
        for (size_t k = first; k < matches.size() && matches[k] < pe; ++k) {
            const size_t m = matches[k];
            if (m >= ps) {
                updated.append(joined, at, m - at);
                updated += edit.replace;
            }
            at = std::min(m + length, pe);
        }
        updated.append(joined, at, pe - at);
        p.text = std::move(updated);
        p.changed = true;
    }
    return matches.size();
}

struct Splice {
    size_t at = 0;
    size_t length = 0;  // bytes replaced
    std::string bytes;
};

std::string apply_splices(std::string_view xml, std::vector<Splice>& splices) {
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
    std::string out;
    out.reserve(xml.size() + 64 * splices.size());
    size_t pos = 0;
    for (const Splice& s : splices) {
        out.append(xml.substr(pos, s.at - pos));
        out += s.bytes;
        pos = s.at + s.length;
    }
    out.append(xml.substr(pos));
    return out;
}

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

// Where new paragraphs go in a .docx: before the section properties that are a child of the body,
// else before "</w:body>". Also gives the start of the last paragraph before that point.
struct DocxPlaces {
    std::optional<size_t> insert_at;
    std::optional<size_t> last_paragraph;
};

DocxPlaces docx_places(std::string_view xml) {
    DocxPlaces places;
    std::optional<size_t> body_sect;
    long depth = 0, body_depth = -1;
    XmlTokenizer tokenizer(xml);
    XmlToken t;
    std::vector<size_t> paragraph_starts;
    while (tokenizer.next(t)) {
        if (t.kind == XmlToken::Kind::Open) {
            if (t.name == "w:sectPr" && body_depth >= 0 && depth == body_depth + 1) body_sect = t.start;
            if (t.name == "w:p") paragraph_starts.push_back(t.start);
            if (!t.self_closing) {
                if (t.name == "w:body" && body_depth < 0) body_depth = depth;
                ++depth;
            }
        } else if (t.kind == XmlToken::Kind::Close) {
            --depth;
            if (t.name == "w:body" && body_depth >= 0 && depth == body_depth) {
                places.insert_at = body_sect ? *body_sect : t.start;
                body_depth = -2;  // the body is closed; nothing after it counts
            }
        }
    }
    if (!places.insert_at) {
        // Not well nested: the last "</w:body>" still marks the end of the body.
        size_t close = xml.rfind("</w:body>");
        if (close != std::string_view::npos) places.insert_at = close;
    }
    if (places.insert_at)
        for (auto it = paragraph_starts.rbegin(); it != paragraph_starts.rend(); ++it)
            if (*it < *places.insert_at) {
                places.last_paragraph = *it;
                break;
            }
    return places;
}

// The paragraph properties element ("w:pPr", whole and balanced) of the paragraph that starts at
// `from`, looked for before `limit`; empty when there is none.
std::string_view docx_paragraph_properties(std::string_view xml, size_t from, size_t limit) {
    std::string_view window = xml.substr(from, limit - from);
    XmlTokenizer tokenizer(window);
    XmlToken t;
    std::optional<size_t> begin;
    long depth = 0;
    bool first = true;
    while (tokenizer.next(t)) {
        if (first) {
            first = false;  // the paragraph's own start tag
            continue;
        }
        if (!begin) {
            if (t.kind == XmlToken::Kind::Open && t.name == "w:pPr") {
                if (t.self_closing) return window.substr(t.start, t.end - t.start);
                begin = t.start;
                depth = 1;
            } else if ((t.kind == XmlToken::Kind::Open && t.name == "w:p") ||
                       (t.kind == XmlToken::Kind::Close && t.name == "w:p")) {
                return {};  // the paragraph has no properties of its own
            }
            continue;
        }
        if (t.kind == XmlToken::Kind::Open && t.name == "w:pPr" && !t.self_closing) ++depth;
        if (t.kind == XmlToken::Kind::Close && t.name == "w:pPr" && --depth == 0) {
            return window.substr(*begin, t.end - *begin);
        }
    }
    return {};
}

}  // namespace

std::vector<std::string_view> document_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

namespace {

// The main part's XML with the edit applied, and the count for the answer. Throws the refusals.
struct EditedPart {
    std::string xml;
    size_t count = 0;
};

EditedPart replace_in_part(std::string_view xml, bool docx, const ReplaceEdit& edit, std::string_view path_text) {
    if (edit.find.empty()) throw Error("say what text to replace");
    if (edit.find.find('\n') != std::string::npos)
        throw Error("replace one paragraph at a time: the text to find cannot cross a line break");
    std::vector<TextPiece> pieces = text_pieces(xml, docx, path_text);
    size_t count = 0;
    for (size_t i = 0; i < pieces.size();) {
        size_t j = i;
        std::vector<TextPiece*> group;
        while (j < pieces.size() && pieces[j].paragraph == pieces[i].paragraph) group.push_back(&pieces[j++]);
        count += replace_in_group(group, edit);
        i = j;
        if (count > 0 && !edit.all) break;
    }
    if (count == 0)
        throw Error(fmt::format(
            "\"{}\" is not in {} (the match must sit inside one paragraph and use the same capitals)", edit.find,
            path_text));
    std::vector<Splice> splices;
    std::optional<size_t> last_tag;
    for (const TextPiece& p : pieces) {
        if (!p.changed) continue;
        splices.push_back({p.start, p.end - p.start, xml_escape(p.text)});
        if (p.in_run && p.run_tag_start != last_tag) {
            std::string_view tag = xml.substr(p.run_tag_start, p.run_tag_end - p.run_tag_start);
            size_t at = tag.find("<w:t");
            if (tag.find("xml:space") == std::string_view::npos && at != std::string_view::npos)
                splices.push_back({p.run_tag_start + at + 4, 0, " xml:space=\"preserve\""});
            last_tag = p.run_tag_start;
        }
    }
    return {apply_splices(xml, splices), count};
}

EditedPart append_to_part(std::string_view xml, bool docx, std::string_view text) {
    std::vector<std::string_view> lines = document_lines(text);
    std::string paragraphs;
    size_t insert_at;
    if (docx) {
        DocxPlaces places = docx_places(xml);
        if (!places.insert_at) throw Error("the document has no body");
        insert_at = *places.insert_at;
        std::string_view properties;
        if (places.last_paragraph) properties = docx_paragraph_properties(xml, *places.last_paragraph, insert_at);
        for (std::string_view line : lines)
            paragraphs += fmt::format("<w:p>{}<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>", properties,
                                      xml_escape(line));
    } else {
        size_t close = xml.rfind("</office:text>");
        if (close == std::string_view::npos) throw Error("the document has no text body");
        insert_at = close;
        std::string start_tag = "<text:p>";
        size_t last = xml.substr(0, insert_at).rfind("<text:p ");
        if (last != std::string_view::npos) {
            size_t gt = xml.find('>', last);
            std::string_view tag = gt == std::string_view::npos ? std::string_view() : xml.substr(last, gt - last);
            if (auto style = xml_attribute(tag, "text:style-name"))
                start_tag = fmt::format("<text:p text:style-name=\"{}\">", *style);
        }
        for (std::string_view line : lines) paragraphs += start_tag + xml_escape(line) + "</text:p>";
    }
    std::string out;
    out.reserve(xml.size() + paragraphs.size());
    out.append(xml.substr(0, insert_at)).append(paragraphs).append(xml.substr(insert_at));
    return {std::move(out), lines.size()};
}

}  // namespace

EditedDocument edit_document(const fs::path& path, const DocumentEdit& edit, const std::function<unique_fd()>& open) {
    auto kind = document_kind(path);
    if (!kind) throw Error("edit_document works on .docx and .odt files; use write_file for text files");
    if (*kind == DocumentKind::Pdf)
        throw Error(
            "PDFs can be read but not edited here. Write a .docx or .odt instead, or edit the document the PDF was "
            "made from.");
    const bool docx = *kind == DocumentKind::Docx;
    const std::string_view part = document_main_part(*kind);
    const unique_fd source = open();
    const std::string xml = read_zip_text_entry(source.get(), path, part);
    const std::string path_text = path.string();
    if (const auto* r = std::get_if<ReplaceEdit>(&edit)) {
        EditedPart edited = replace_in_part(xml, docx, *r, path_text);
        return {zip_with_entry_replaced(source.get(), path, part, edited.xml),
                fmt::format("replaced {} place{} in {}", edited.count, plural(edited.count), path_text)};
    }
    EditedPart edited = append_to_part(xml, docx, std::get<AppendEdit>(edit).text);
    return {zip_with_entry_replaced(source.get(), path, part, edited.xml),
            fmt::format("added {} paragraph{} to the end of {}", edited.count, plural(edited.count), path_text)};
}

}  // namespace corvane

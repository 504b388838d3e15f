#include "core/tools/html_text.hpp"

#include <array>
#include <utility>

#include "core/common/text.hpp"

namespace corvane {

namespace {

// Elements dropped with everything up to their closing tag.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDroppedElements{{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
    {"<svg", "</svg>"},
}};
// Tags (by how they begin) that end a line, and those that end a table cell.
constexpr std::array<std::string_view, 9> kLineTags{"</p",   "</div",     "</h",       "</li",   "<br",
                                                    "</tr", "</section", "</article", "</title"};
constexpr std::array<std::string_view, 2> kCellTags{"</td", "</th"};
// Decoded in this order over the whole text, each pass on what the one before left.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
}};

bool starts_with_any(std::string_view text, const auto& prefixes) {
    for (std::string_view p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// The text without its tags; dropped elements and an unclosed tag end it.
std::string strip_tags(std::string_view html) {
    const std::string lower = ascii_lower(html);
    std::string out;
    out.reserve(html.size() / 2);
    size_t i = 0;
    while (i < html.size()) {
        const size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, lt - i));
        const std::string_view rest = std::string_view(lower).substr(lt);
        bool dropped = false;
        for (const auto& [open, close] : kDroppedElements) {
            if (!rest.starts_with(open)) continue;
            const size_t end = lower.find(close, lt);
            if (end == std::string::npos) return out;
            i = end + close.size();
            dropped = true;
            break;
        }
        if (dropped) continue;
        const size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) return out;
        const std::string_view tag = rest.substr(0, gt - lt + 1);
        if (starts_with_any(tag, kLineTags))
            out += '\n';
        else if (starts_with_any(tag, kCellTags))
            out += '\t';
        i = gt + 1;
    }
    return out;
}

// The blank characters of ASCII: a byte below 0x80 is white space exactly when it is one of these.
constexpr bool is_ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space at line[i], 0 when there is none; ASCII without the general check.
size_t blank_length_at(std::string_view line, size_t i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) return is_ascii_blank(c) ? 1 : 0;
    return whitespace_length_at(line, i);
}

// One line with its runs of white space made single blanks and none at either end. The text between
// two runs goes over in one piece.
void append_collapsed(std::string& out, std::string_view line) {
    bool pending_space = false;
    for (size_t i = 0; i < line.size();) {
        if (const size_t space = blank_length_at(line, i)) {
            pending_space = true;
            i += space;
            continue;
        }
        if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
        pending_space = false;
        size_t end = i + 1;
        while (end < line.size() && blank_length_at(line, end) == 0) ++end;
        out.append(line, i, end - i);
        i = end;
    }
}

}  // namespace

std::string html_to_text(std::string_view html) {
    std::string text = strip_tags(html);
    if (text.find('&') != std::string::npos)
        for (const auto& [entity, replacement] : kEntities) replace_all(text, entity, replacement);

    std::string out;
    out.reserve(text.size());
    bool last_blank = false;
    for_each_line(text, [&](std::string_view line) {
        const size_t before = out.size();
        append_collapsed(out, line);
        if (out.size() > before) {
            out += '\n';
            last_blank = false;
        } else if (!last_blank) {
            out += '\n';
            last_blank = true;
        }
        return true;
    });
    return std::string(trim_whitespace(out));
}

}  // namespace corvane

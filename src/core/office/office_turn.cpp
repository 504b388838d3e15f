/*
 * Turns an ask from the office into the message of a turn, and the reply into office actions and
 * speech. office_ask_text builds the message; split_office_blocks parts a reply into JSON objects
 * and the text around them, which office_speech_text can flatten into one line. Split before
 * flattening: to office_speech_text an "```office" block is code like any other, and its objects
 * would be dropped with it. The functions share no state and work on their arguments alone.
 */
#include "core/office/office_turn.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane {

using nlohmann::json;

namespace {

constexpr std::string_view kBlockStart = "```office";
constexpr std::string_view kFence = "```";

// Each line of the text, a "\r" before its "\n" removed.
template <class F>
void each_line(std::string_view text, F each) {
    size_t start = 0;
    for (;;) {
        // The lines are views into the text, not copies. "a\n" gives "a" and then an empty line,
        // and an empty text gives one empty line, so a callback must cope with empty ones.
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        each(line);
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

void remove_all(std::string& text, std::string_view what) { replace_all(text, what, ""); }

// The cleaned form of one kept line (trimmed, not empty, outside code).
std::string spoken_line(std::string_view line) {
    // For example "## 1. **Go**" loses "##" and the space here, then "1. ", then the stars, and is
    // spoken "Go".
    size_t marks = 0;
    while (marks < line.size() && std::string_view("#*+->").find(line[marks]) != std::string_view::npos) ++marks;
    line = trim_whitespace(line.substr(marks));
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        // At most three characters may stand before the dot: "12. Go" becomes "Go", while "2024.
        // Go" has its dot at 4 and stays whole.
        const size_t dot = line.find(". ");
        if (dot != std::string_view::npos && dot < 4) line.remove_prefix(dot + 2);
    }
    std::string out(line);
    // In this order: a "__" that only appears once a star or backquote between two underscores is
    // gone stays ("O_*_" is spoken "O__").
    remove_all(out, "**");
    remove_all(out, "__");
    remove_all(out, "`");
    remove_all(out, "*");
    return out;
}

// Joins the text's words with single spaces.
std::string one_spaced(std::string_view text) {
    std::string out;
    size_t i = 0;
    bool gap = false;
    while (i < text.size()) {
        const size_t blank = whitespace_length_at(text, i);
        if (blank > 0) {
            gap = true;
            i += blank;
            continue;
        }
        // The space is written only once another word follows, so white space at either end leaves
        // nothing.
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += text[i++];
    }
    return out;
}

}  // namespace

std::string office_ask_text(const json& ask) {
    const std::string text(trim_whitespace(member_text(ask, "text")));
    const std::string from = member_text(ask, "from");
    const std::string where = member_text(ask, "where");
    std::string who = from.empty() ? std::string("The owner") : utf8_upper_first(from);
    who += " is in ";
    who += where.empty() ? std::string("the office") : where;
    std::string near;
    if (const json* present = json_member(ask, "present"); present && present->is_array())
        for (const json& name : *present) {
            if (!name.is_string()) continue;
            // The prefix hangs on near being empty, not on the position, so a skipped entry does
            // not use it up: [7, "ben", "cleo"] gives "near: Ben, Cleo".
            near += near.empty() ? "near: " : ", ";
            near += utf8_upper_first(name.get_ref<const std::string&>());
        }
    if (near.empty()) near = "nobody else is near";
    return text + "\n(" + who + "; " + near + ".)";
}

OfficeBlocks split_office_blocks(std::string_view reply) {
    OfficeBlocks out;
    size_t pos = 0;
    for (;;) {
        const size_t start = reply.find(kBlockStart, pos);
        if (start == std::string_view::npos) {
            out.text.append(reply.substr(pos));
            return out;
        }
        out.text.append(reply.substr(pos, start - pos));
        const size_t body = start + kBlockStart.size();
        // Without a closing fence the block runs to the end of the reply: its objects are still
        // taken, and no text follows.
        const size_t close = reply.find(kFence, body);
        const std::string_view block =
            reply.substr(body, close == std::string_view::npos ? std::string_view::npos : close - body);
        each_line(block, [&](std::string_view line) {
            json value = try_parse_json_strict(trim_whitespace(line));
            if (value.is_object()) out.objects.push_back(std::move(value));
        });
        if (close == std::string_view::npos) return out;
        // Only the fence is skipped, so the line breaks around a block stay:
        // "Hi\n```office\n{}\n```\nBye" leaves "Hi\n\nBye".
        pos = close + kFence.size();
    }
}

std::string office_speech_text(std::string_view text) {
    std::string joined;
    bool in_code = false;
    each_line(text, [&](std::string_view raw) {
        const std::string_view line = trim_whitespace(raw);
        // A fence that is never closed silences everything after it, so the result can be empty.
        if (line.starts_with(kFence)) {
            in_code = !in_code;
            return;
        }
        if (line.empty() || in_code) return;
        joined += spoken_line(line);
        joined += ' ';
    });
    return one_spaced(joined);
}

}  // namespace corvane

#include "core/connectors/imap_answer.hpp"

#include <charconv>

#include "core/common/text.hpp"

namespace corvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> read_u64(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A cursor over the answer's bytes.
struct Cursor {
    std::string_view text;
    size_t pos = 0;
    bool cut = false;  // a literal announced more bytes than the text holds

    bool done() const { return pos >= text.size(); }
    char peek() const { return done() ? '\0' : text[pos]; }
    void skip_spaces() {
        while (!done() && text[pos] == ' ') ++pos;
    }
    // Where `ch` next stands on the current line, or npos: a literal's length and an origin end on
    // the line they start on, and looking further would read the rest of the answer each time.
    size_t find_on_line(char ch) const {
        for (size_t i = pos; i < text.size() && text[i] != '\n'; ++i)
            if (text[i] == ch) return i;
        return std::string_view::npos;
    }
    // Moves past the end of the current line.
    void next_line() {
        size_t nl = text.find('\n', pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    std::string_view atom() {
        size_t start = pos;
        // Item names carry "[...]" sections with blanks and parentheses inside: read through them.
        int depth = 0;
        while (!done()) {
            char c = text[pos];
            if (c == '[') ++depth;
            else if (c == ']' && depth > 0) --depth;
            else if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '{' || c == '"' ||
                                    c == '<'))
                break;
            ++pos;
        }
        return text.substr(start, pos - start);
    }
};

// A string value: "quoted", {n} literal, NIL or an atom. Nothing when none stands here.
std::optional<std::string> read_string(Cursor& c) {
    c.skip_spaces();
    if (c.peek() == '"') {
        std::string out;
        ++c.pos;
        while (!c.done() && c.text[c.pos] != '"') {
            if (c.text[c.pos] == '\\' && c.pos + 1 < c.text.size()) ++c.pos;
            if (c.text[c.pos] == '\r' || c.text[c.pos] == '\n') return std::nullopt;
            out += c.text[c.pos++];
        }
        if (c.done()) return std::nullopt;
        ++c.pos;
        return out;
    }
    if (c.peek() == '{') {
        size_t close = c.find_on_line('}');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view digits = c.text.substr(c.pos + 1, close - c.pos - 1);
        if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);  // LITERAL+
        auto length = read_u64(digits);
        if (!length) return std::nullopt;
        c.pos = close + 1;
        if (c.peek() == '\r') ++c.pos;
        if (c.peek() != '\n') return std::nullopt;
        ++c.pos;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(*length, c.text.size() - c.pos));
        if (take < *length) c.cut = true;
        std::string out(c.text.substr(c.pos, take));
        c.pos += take;
        return out;
    }
    std::string_view word = c.atom();
    if (word.empty()) return std::nullopt;
    if (ascii_iequals(word, "NIL")) return std::string();
    return std::string(word);
}

// Skips one value of any kind (a parenthesised list with what it holds, a string, an atom).
bool skip_value(Cursor& c, int depth = 0) {
    c.skip_spaces();
    if (depth > 64) return false;
    if (c.peek() == '(') {
        ++c.pos;
        for (;;) {
            c.skip_spaces();
            if (c.done() || c.peek() == '\r' || c.peek() == '\n') return false;
            if (c.peek() == ')') {
                ++c.pos;
                return true;
            }
            if (!skip_value(c, depth + 1)) return false;
        }
    }
    return read_string(c).has_value();
}

// The items of one FETCH, from just after its "(".
void read_fetch_items(Cursor& c, ImapFetch& out) {
    for (;;) {
        c.skip_spaces();
        if (c.done()) return;
        if (c.peek() == ')') {
            ++c.pos;
            return;
        }
        std::string name(c.atom());
        for (char& ch : name) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        if (name.empty()) return;
        if (name == "UID") {
            c.skip_spaces();
            size_t start = c.pos;
            while (!c.done() && is_digit(c.peek())) ++c.pos;
            auto value = read_u64(c.text.substr(start, c.pos - start));
            if (!value || *value > UINT32_MAX) return;
            out.uid = static_cast<uint32_t>(*value);
        } else if (name == "FLAGS") {
            c.skip_spaces();
            if (c.peek() != '(') return;
            ++c.pos;
            for (;;) {
                c.skip_spaces();
                if (c.done() || c.peek() == '\r' || c.peek() == '\n') return;
                if (c.peek() == ')') {
                    ++c.pos;
                    break;
                }
                std::string_view flag = c.atom();
                if (flag.empty()) return;
                out.flags.emplace_back(flag);
            }
        } else if (name.starts_with("BODY[") || name.starts_with("RFC822") || name.starts_with("BINARY[")) {
            // "BODY[...]<origin>" may follow the section with an origin octet.
            if (c.peek() == '<') {
                size_t close = c.find_on_line('>');
                if (close == std::string_view::npos) return;
                c.pos = close + 1;
            }
            auto value = read_string(c);
            if (!value) return;
            out.sections[name] = std::move(*value);
        } else if (!skip_value(c)) {
            return;
        }
    }
}

}  // namespace

bool ImapFetch::seen() const {
    for (const std::string& flag : flags)
        if (ascii_iequals(flag, "\\Seen")) return true;
    return false;
}

std::vector<uint32_t> imap_search_uids(std::string_view answer) {
    std::vector<uint32_t> out;
    for_each_line(answer, [&](std::string_view line) {
        if (line.size() < 8 || !ascii_iequals(line.substr(0, 8), "* SEARCH")) return true;
        line.remove_prefix(8);
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ') ++i;
            if (auto value = read_u64(line.substr(start, i - start)); value && *value > 0 && *value <= UINT32_MAX)
                out.push_back(static_cast<uint32_t>(*value));
        }
        return true;
    });
    return out;
}

std::vector<ImapFetch> imap_fetches(std::string_view answer) {
    std::vector<ImapFetch> out;
    Cursor c{answer};
    while (!c.done()) {
        // "* <n> FETCH (" at the start of a line.
        const size_t line_start = c.pos;
        if (c.text.substr(c.pos).starts_with("* ")) {
            c.pos += 2;
            size_t digits = c.pos;
            while (!c.done() && is_digit(c.peek())) ++c.pos;
            if (c.pos > digits && c.peek() == ' ') {
                ++c.pos;
                std::string_view word = c.text.substr(c.pos, 5);
                if (ascii_iequals(word, "FETCH")) {
                    c.pos += 5;
                    c.skip_spaces();
                    if (c.peek() == '(') {
                        ++c.pos;
                        ImapFetch fetch;
                        c.cut = false;
                        read_fetch_items(c, fetch);
                        fetch.cut = c.cut;
                        out.push_back(std::move(fetch));
                        // Whatever is left of the line (its end, or what broke the reading).
                        c.next_line();
                        continue;
                    }
                }
            }
        }
        c.pos = line_start;
        c.next_line();
    }
    return out;
}

std::optional<std::string> imap_refusal_text(std::string_view answer) {
    std::optional<std::string> out;
    for_each_line(answer, [&](std::string_view line) {
        if (line.empty() || line.front() == '*' || line.front() == '+') return true;
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return true;
        std::string_view rest = line.substr(space + 1);
        size_t word_end = rest.find(' ');
        std::string_view word = rest.substr(0, word_end);
        std::string_view text = word_end == std::string_view::npos ? std::string_view() : rest.substr(word_end + 1);
        if (ascii_iequals(word, "NO")) out = "No Response: " + std::string(text);
        else if (ascii_iequals(word, "BAD")) out = "Bad Response: " + std::string(text);
        return true;
    });
    return out;
}

}  // namespace corvane

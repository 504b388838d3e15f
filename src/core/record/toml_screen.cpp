// The screen in front of the TOML library: a pass over the text that knows only where strings and
// comments begin and end, where a line starts a statement, and the places the library must not see.
#include "core/record/toml_screen.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/common/text.hpp"

namespace corvane::rec {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A character as the library's own messages show it.
std::string shown(char c) {
    switch (c) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return fmt::format("\\u{:04X}", b);
    return std::string(1, c);
}

class Screen {
public:
    explicit Screen(std::string_view text) : text_(text) {}

    ScreenedToml run() {
        // The library skips a byte order mark and counts columns after it.
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = line_start_ = 3;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (static_cast<unsigned char>(c) >= 0x80) {
                outside_strings();
                statement_start_ = false;
                continue;
            }
            switch (c) {
                case '\n':
                    newline();
                    if (open_.empty()) statement_start_ = true, in_value_ = false;
                    continue;
                case ' ':
                case '\t':
                case '\r': step(); continue;
                case '#': comment(); continue;
                case '"':
                    basic_string();
                    value_read();
                    break;
                case '\'':
                    literal_string();
                    value_read();
                    break;
                case '=':
                    if (open_.empty() || open_.back().bracket == '{') in_value_ = true;
                    step();
                    break;
                case '[':
                    if (statement_start_ && open_.empty()) table_header();
                    else open_.push_back({'['}), step();
                    break;
                case '{':
                    open_.push_back({'{'});
                    in_value_ = false;
                    step();
                    break;
                case ']':
                case '}':
                    close(c);
                    break;
                case ',':
                    if (!open_.empty()) open_.back().has_value = false;
                    if (!open_.empty() && open_.back().bracket == '{') in_value_ = false;
                    step();
                    break;
                default:
                    if (in_value_ || (!open_.empty() && open_.back().bracket == '[')) {
                        bare_value();
                        value_read();
                    } else {
                        step();
                    }
            }
            statement_start_ = false;
        }
        if (out_.rewritten) out_.rewritten->append(text_.substr(copied_));
        return std::move(out_);
    }

private:
    void step() { ++pos_; }
    void newline() {
        ++pos_;
        ++line_;
        line_start_ = pos_;
    }
    int byte_at(size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

    // The code point at `i` when a well-formed UTF-8 character starts there.
    std::optional<uint32_t> character_at(size_t i) const {
        size_t j = i;
        auto cp = utf8_decode(text_, j);
        if (!cp) return std::nullopt;
        return static_cast<uint32_t>(*cp);
    }
    // Columns count characters, as the library counts them.
    uint32_t column_of(size_t i) const {
        uint32_t column = 1;
        for (size_t k = line_start_; k < i; ++k)
            if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) ++column;
        return column;
    }
    [[noreturn]] void refuse(size_t at, const std::string& message) const {
        const uint32_t column = column_of(at);
        throw ReadError(message, Place{line_, column, line_, column});
    }

    // A non-ASCII character where no string or comment is open.
    void outside_strings() {
        if (auto cp = character_at(pos_))
            refuse(pos_, fmt::format("unexpected character U+{:04X} outside a string or comment", *cp));
        step();  // not UTF-8: the library's own reader refuses it
    }

    // A value that is not a string, array or table (a number, date, boolean ...): the library reads
    // it up to white space, "]", "}", "," or "#", quotes included, testing each character.
    void bare_value() {
        date_time_needs_hour();
        step();  // its first character, which the main pass has looked at
        for (int b = byte_at(pos_); b >= 0; b = byte_at(pos_)) {
            if (b == ' ' || (b >= '\t' && b <= '\r') || b == ']' || b == '}' || b == ',' || b == '#') return;
            if (b >= 0x80) outside_strings();
            else step();
        }
    }

    // Whether the text from `at` has the shape: "d" a digit, "T" a "T" or "t", " " a space, any
    // other character itself.
    bool shaped(size_t at, std::string_view shape) const {
        for (size_t k = 0; k < shape.size(); ++k) {
            const int b = byte_at(at + k);
            const char want = shape[k];
            const bool fits = want == 'd'   ? (b >= '0' && b <= '9')
                              : want == 'T' ? (b == 'T' || b == 't')
                                            : b == want;
            if (!fits) return false;
        }
        return true;
    }

    static bool ends_value(int b) {
        return b == ' ' || (b >= '\t' && b <= '\r') || b == ']' || b == '}' || b == ',' || b == '#';
    }

    // A value that begins like a date and a "T" goes to the library's time reader, which requires a
    // digit after the "T" without testing it. A value of ten characters (underscores not counted)
    // that begins with a digit and has "-" fifth and eighth, then a space and one digit that ends
    // the value, is taken for a date and time whose hour the library scans past its end. No such text
    // is valid TOML, so refusing it loses nothing.
    void date_time_needs_hour() const {
        if (byte_at(pos_) >= '0' && byte_at(pos_) <= '9') {
            std::string kept;
            size_t i = pos_;
            for (int b = byte_at(i); b >= 0 && !ends_value(b) && kept.size() <= 10; b = byte_at(++i))
                if (b != '_') kept += static_cast<char>(b);
            if (kept.size() == 10 && kept[4] == '-' && kept[7] == '-' && byte_at(i) == ' ' &&
                byte_at(i + 1) >= '0' && byte_at(i + 1) <= '9') {
                const int next = byte_at(i + 2);
                if (next >= 0 && ends_value(next))
                    refuse(i + 2, "expected 2-digit hour, saw '" + shown(static_cast<char>(next)) + "'");
            }
        }
        if (!shaped(pos_, "dddd-dd-ddT")) return;
        const size_t at = pos_ + 11;
        const int next = byte_at(at);
        if (next >= '0' && next <= '9') return;
        if (next < 0) refuse(at, "expected 2-digit hour, saw EOF");
        if (next >= 0x80) return;  // the main pass judges it
        refuse(at, "expected 2-digit hour, saw '" + shown(static_cast<char>(next)) + "'");
    }

    void comment() {
        while (pos_ < text_.size() && text_[pos_] != '\n') step();
    }

    // "[" or "[[" that starts a table header: the library requires a key, a quote or "]" next. The
    // brackets are passed over here; the header's key is read like any other key.
    void table_header() {
        size_t i = pos_ + 1;
        while (is_blank(static_cast<char>(byte_at(i)))) ++i;
        if (byte_at(i) == '[') {
            if (i != pos_ + 1) return step();  // "[ [": the library refuses it itself
            ++i;
            while (is_blank(static_cast<char>(byte_at(i)))) ++i;
        }
        const int next = byte_at(i);
        const bool key_follows = next < 0 || next >= 0x80 ||  // the end, or what the main pass judges
                                 is_bare_key_char(static_cast<char>(next)) || next == '"' || next == '\'' ||
                                 next == ']';
        if (!key_follows)
            refuse(i, "expected bare key starting character or string delimiter, saw '" +
                          shown(static_cast<char>(next)) + "'");
        pos_ += byte_at(pos_ + 1) == '[' ? 2 : 1;
    }

    // A run of `quote` characters from pos_: how many.
    size_t run_of(char quote) const {
        size_t n = 0;
        while (byte_at(pos_ + n) == quote) ++n;
        return n;
    }

    // Past the closing delimiter of a multi-line string (three quotes, taking up to two more as
    // part of the string), or past quotes that belong to its text. True at the end of the string.
    bool quotes_in_multi_line(char quote) {
        const size_t n = run_of(quote);
        pos_ += n >= 3 ? std::min<size_t>(n, 5) : n;
        return n >= 3;
    }

    void basic_string() {
        if (text_.substr(pos_, 3) == "\"\"\"") {
            pos_ += 3;
            return multi_line_basic_string();
        }
        step();
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') return;  // the library refuses an open string at the line end
            step();
            if (c == '"') return;
            if (c == '\\' && byte_at(pos_) >= 0 && byte_at(pos_) != '\n') step();
        }
    }

    void literal_string() {
        if (text_.substr(pos_, 3) == "'''") {
            pos_ += 3;
            while (pos_ < text_.size()) {
                if (text_[pos_] == '\'') {
                    if (quotes_in_multi_line('\'')) return;
                } else if (text_[pos_] == '\n') {
                    newline();
                } else {
                    step();
                }
            }
            return;
        }
        step();
        while (pos_ < text_.size() && text_[pos_] != '\n') {
            const char c = text_[pos_];
            step();
            if (c == '\'') return;
        }
    }

    void multi_line_basic_string() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                if (quotes_in_multi_line('"')) return;
            } else if (c == '\\') {
                backslash();
            } else if (c == '\n') {
                newline();
            } else {
                step();
            }
        }
    }

    // A backslash in a multi-line basic string. The library tests the character after it, and after
    // a line-ending backslash the first character of the text that follows, for white space.
    void backslash() {
        step();
        const int next = byte_at(pos_);
        if (next < 0) return;
        if (next >= 0x80) {
            if (character_at(pos_)) {
                const size_t start = pos_;
                size_t end = pos_;
                utf8_decode(text_, end);
                refuse(pos_, "unknown escape sequence '\\" + std::string(text_.substr(start, end - start)) + "'");
            }
            return;
        }
        if (!is_blank(static_cast<char>(next)) && next != '\r' && next != '\n') return step();  // an escape
        while (is_blank(static_cast<char>(byte_at(pos_)))) step();
        const bool line_end = byte_at(pos_) == '\n' || (byte_at(pos_) == '\r' && byte_at(pos_ + 1) == '\n');
        if (!line_end) {
            if (byte_at(pos_) >= 0x80 && character_at(pos_))
                refuse(pos_, "line-ending backslashes must be the last non-whitespace character on the line");
            return;
        }
        for (int b = byte_at(pos_); b == ' ' || b == '\t' || b == '\r' || b == '\n'; b = byte_at(pos_)) {
            if (b == '\n') newline();
            else step();
        }
        if (byte_at(pos_) >= 0x80) {
            if (auto cp = character_at(pos_)) write_escaped(*cp);
        }
    }

    // Hands on the character at pos_ as its escape, which the library reads as the same character.
    void write_escaped(uint32_t cp) {
        size_t end = pos_;
        utf8_decode(text_, end);
        const std::string escape = cp <= 0xFFFF ? fmt::format("\\u{:04X}", cp) : fmt::format("\\U{:08X}", cp);
        if (!out_.rewritten) out_.rewritten.emplace();
        out_.rewritten->append(text_.substr(copied_, pos_ - copied_));
        out_.rewritten->append(escape);
        out_.added[line_] = {column_of(pos_), static_cast<uint32_t>(escape.size() - 1)};
        copied_ = pos_ = end;
    }

    // An array or inline table being read, and whether a value stands since its start or last ",".
    struct Open {
        char bracket;
        bool has_value = false;
    };

    void value_read() {
        if (!open_.empty()) open_.back().has_value = true;
    }

    void close(char c) {
        const char opening = c == ']' ? '[' : '{';
        if (open_.empty() || open_.back().bracket != opening) {
            // The library reads a value where an array expects one, and "}" is none it can read.
            if (c == '}' && !open_.empty() && !open_.back().has_value) refuse(pos_, "expected value, saw '}'");
            return step();
        }
        open_.pop_back();
        in_value_ = true;  // back in the value that holds it
        value_read();
        step();
    }

    std::string_view text_;
    std::vector<Open> open_;        // the arrays and inline tables being read, innermost last
    bool in_value_ = false;         // after "=", up to the end of that value
    bool statement_start_ = true;   // only blanks since a line end outside any value
    size_t pos_ = 0;
    uint32_t line_ = 1;
    size_t line_start_ = 0;
    size_t copied_ = 0;  // bytes of the text already in out_.rewritten
    ScreenedToml out_;
};

}  // namespace

uint32_t ScreenedToml::original_column(uint32_t line, uint32_t column) const {
    auto it = added.find(line);
    if (it == added.end()) return column;
    const auto [at, extra] = it->second;
    if (column > at + extra) return column - extra;
    return std::min(column, at);
}

ScreenedToml screen_toml(std::string_view text) { return Screen(text).run(); }

}  // namespace corvane::rec

// The pull reader over JSON texts. Its fault messages and the places it reports them at are those
// the node API's callers see.
#include "core/record/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane::rec {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

std::string fault_text(const std::string& message, const std::string& path, uint32_t line, uint32_t column) {
    return (path.empty() ? message : path + ": " + message) + fmt::format(" at line {} column {}", line, column);
}

}  // namespace

// The base class is initialised before the members, so fault_text sees message and path before
// they are moved from. The parts are kept beside the full text.
JsonFault::JsonFault(Kind kind, std::string message, std::string path, uint32_t line, uint32_t column)
    : Error(fault_text(message, path, line, column)),
      kind_(kind),
      message_(std::move(message)),
      path_(std::move(path)),
      line_(line),
      column_(column) {}

// Takes the shortest round-trip digits from to_chars and lays them out again: plain decimals for
// moderate sizes, an exponent for the rest. A whole number keeps ".0", so a message shows that it
// was read as floating point.
std::string shortest_float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also catches negative zero, which a comparison with 0 would miss; it comes out as
    // "-0.0".
    if (std::signbit(d)) {
        out += '-';
        d = -d;
    }
    if (d == 0) return out + "0.0";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = s.substr(e + 1);
    // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
    // above.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // value = 0.<digits> * 10^kk
    const int length = static_cast<int>(digits.size());
    // kk is where the decimal point falls, counted from the first digit, and k is how many zeros
    // are missing before it. 100 has digits "1", kk 3 and k 2, giving "100.0"; 1.5 has digits
    // "15", kk 1 and k -1, giving "1.5". 0.00001 has kk -4 and stays plain, while 1e-6 has kk -5
    // and 1e16 has kk 17, so both take an exponent.
    const int kk = exp10 + 1;
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string describe_number(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Kind::UInt: return fmt::format("integer `{}`", n.u);
        case JsonNumber::Kind::Int: return fmt::format("integer `{}`", n.i);
        case JsonNumber::Kind::Float: return fmt::format("floating point `{}`", shortest_float_text(n.f));
    }
    return "number";
}

std::string describe_text(std::string_view s) {
    std::string out = "string \"";
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        const auto cp = utf8_decode(s, i);
        if (!cp) {
            // A failed decode must still move on, or the loop would not end; each such byte
            // becomes one escaped U+FFFD.
            ++i;
            out += "\\u{fffd}";
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*cp));
                else out.append(s.substr(start, i - start));
        }
    }
    return out + "\"";
}

// ---- the reader ---------------------------------------------------------------------------------

int JsonReader::peek() {
    // Skips white space for good, so pos_ rests on the returned character, which is not consumed.
    // The unsigned cast keeps bytes from 0x80 up apart from the -1 that marks the end.
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Line and column are worked out only here, by scanning the text again, so normal reading pays
// nothing for them. The column is the number of characters between the line start and `at`, with
// UTF-8 continuation bytes left out.
void JsonReader::fault(JsonFault::Kind kind, std::string_view message, size_t at) const {
    // syntax_next passes pos_ + 1, which lies past the end when the text has run out.
    at = std::min(at, text_.size());
    uint32_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < at; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    uint32_t column = 0;
    for (size_t i = line_start; i < at; ++i)
        if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    std::string path;
    // Keys are joined with dots and indexes put in brackets, as in items[2].name.
    for (const auto& seg : path_) {
        if (seg.is_index) {
            path += fmt::format("[{}]", seg.index);
        } else {
            if (!path.empty()) path += '.';
            path += seg.key;
        }
    }
    throw JsonFault(kind, std::string(message), std::move(path), line, column);
}

// syntax_here is for a character already consumed, which the column then includes. syntax_next is
// for one only peeked at, so it counts one further. Choosing the wrong one shifts the reported
// column by one.
void JsonReader::syntax_here(std::string_view message) const { fault(JsonFault::Kind::Syntax, message, pos_); }
void JsonReader::syntax_next(std::string_view message) const { fault(JsonFault::Kind::Syntax, message, pos_ + 1); }
void JsonReader::record_fault(std::string message) const { fault(JsonFault::Kind::Record, message, pos_); }

// Reads the scalar it complains about before reporting it, so a malformed value such as "nul"
// gives a syntax fault instead of a type fault, and the column lies after the value. For an array
// or object only the opening character is looked at, and the column lies before it.
void JsonReader::invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case -1: syntax_next("EOF while parsing a value");
        case 'n':
            eat();
            literal_rest("ull");
            found = "null";
            break;
        case 't':
            eat();
            literal_rest("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            literal_rest("alse");
            found = "boolean `false`";
            break;
        case '"': found = describe_text(string()); break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                found = describe_number(number());
                break;
            }
            syntax_next("expected value");
    }
    record_fault(fmt::format("invalid type: {}, expected {}", found, expected));
}

// For a number the caller has already read: nothing more is consumed, and the position is the one
// just after the number.
void JsonReader::invalid_value(const JsonNumber& n, std::string_view expected) const {
    record_fault(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

void JsonReader::invalid_number_type(const JsonNumber& n, std::string_view expected) const {
    record_fault(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

void JsonReader::literal_rest(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (pos_ >= text_.size()) syntax_here("EOF while parsing a value");
        // The position moves before the comparison, so the wrong character is counted: "trux" is
        // reported at column 4.
        if (text_[pos_++] != *p) syntax_here("expected ident");
    }
}

uint32_t JsonReader::hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) syntax_here("EOF while parsing a string");
        const int h = hex_value(text_[pos_++]);
        if (h < 0) syntax_here("invalid escape");
        v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
}

// Expects pos_ on the opening quote and leaves it after the closing one. Plain stretches are
// copied in one append, and only escapes are handled one at a time.
std::string JsonReader::string() {
    eat();  // the opening quote
    std::string out;
    for (;;) {
        size_t run = pos_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            // Bytes from 0x80 up pass through here unchecked; the whole result is validated once,
            // at the closing quote.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) syntax_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '"') {
            if (!utf8_valid(out)) syntax_here("invalid unicode code point");
            return out;
        }
        if (c < 0x20) syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ >= text_.size()) syntax_here("EOF while parsing a string");
        switch (text_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) syntax_here("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Two more bytes must exist before the backslash and the u of the second half
                    // are looked at.
                    if (pos_ + 1 >= text_.size()) syntax_here("EOF while parsing a string");
                    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') syntax_here("unexpected end of hex escape");
                    pos_ += 2;
                    const uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) syntax_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8_append(out, cp);
                break;
            }
            default: syntax_here("invalid escape");
        }
    }
}

// Expects pos_ on a minus sign or a digit. The grammar is checked by hand first, as from_chars
// alone would accept texts that JSON forbids, such as a leading zero in "01". Whole numbers stay
// exact when they fit 64 bits, and everything else becomes a double.
JsonNumber JsonReader::number() {
    const size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) eat();
    auto next_is_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };

    if (pos_ >= text_.size()) syntax_here("EOF while parsing a value");
    const char first = text_[pos_++];
    if (first == '0') {
        if (next_is_digit()) syntax_next("invalid number");
    } else if (is_digit(first)) {
        while (next_is_digit()) ++pos_;
    } else {
        syntax_here("invalid number");
    }
    const size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!next_is_digit()) {
            if (pos_ >= text_.size()) syntax_next("EOF while parsing a value");
            syntax_next("invalid number");
        }
        while (next_is_digit()) ++pos_;
        is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) syntax_here("EOF while parsing a value");
        if (!is_digit(text_[pos_++])) syntax_here("invalid number");
        while (next_is_digit()) ++pos_;
        is_float = true;
    }

    JsonNumber n;
    if (!is_float) {
        uint64_t mag = 0;
        // The sign is skipped and the magnitude parsed as unsigned, so one parse serves both
        // integer kinds. If it does not fit, as with 18446744073709551616, the number falls
        // through to floating point.
        const auto res = std::from_chars(text_.data() + start + (negative ? 1 : 0), text_.data() + int_end, mag);
        if (res.ec == std::errc()) {
            if (!negative) {
                n.kind = JsonNumber::Kind::UInt;
                n.u = mag;
                return n;
            }
            constexpr uint64_t min_magnitude = uint64_t{1} << 63;
            if (mag != 0 && mag <= min_magnitude) {
                n.kind = JsonNumber::Kind::Int;
                // The magnitude 2^63 has no positive int64_t, so the cast and negation cannot be
                // used for it and the minimum is given directly.
                n.i = mag == min_magnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
                return n;
            }
            // "-0" and whole numbers below the signed range are read as floating point.
        }
    }
    n.kind = JsonNumber::Kind::Float;
    const char* begin = text_.data() + start;
    const char* end = text_.data() + pos_;
    const auto res = std::from_chars(begin, end, n.f);
    // from_chars reports overflow and underflow with the same code and leaves n.f unset, so the
    // text itself has to tell which one it was.
    if (res.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large cannot be held.
        const std::string_view t(begin, static_cast<size_t>(end - begin));
        const size_t e = t.find_first_of("eE");
        long exp = 0;
        if (e != std::string_view::npos) {
            std::string_view et = t.substr(e + 1);
            if (!et.empty() && et.front() == '+') et.remove_prefix(1);
            // An exponent beyond the range of long still says which way the number went.
            if (std::from_chars(et.data(), et.data() + et.size(), exp).ec == std::errc::result_out_of_range)
                exp = et.starts_with('-') ? std::numeric_limits<long>::min() / 2 : std::numeric_limits<long>::max() / 2;
            // Held to half the range, so that adding the mantissa's power below cannot overflow.
            exp = std::clamp(exp, std::numeric_limits<long>::min() / 2, std::numeric_limits<long>::max() / 2);
        }
        const std::string_view mantissa = t.substr(0, e);
        const size_t first_nonzero = mantissa.find_first_of("123456789");
        if (first_nonzero != std::string_view::npos) {
            const size_t point = std::min(mantissa.find('.'), mantissa.size());
            // The power of ten of the first non-zero digit: 2 for 123, -3 for 0.005. Added to the
            // exponent it gives the size, so 123e400 comes to 402 and is refused, while 0.005e-400
            // comes to -403 and becomes zero. A minus sign shifts both positions alike and cancels
            // out.
            const long power = first_nonzero < point ? static_cast<long>(point - first_nonzero) - 1
                                                     : -static_cast<long>(first_nonzero - point);
            if (power + exp > 0) syntax_here("number out of range");
        }
        n.f = negative ? -0.0 : 0.0;
    }
    if (std::isinf(n.f)) syntax_here("number out of range");
    return n;
}

// The container that brings the counter to zero is refused before its bracket is consumed. This
// bounds the recursion of any_value, and with it the stack a deeply nested text can use.
void JsonReader::open() {
    if (--remaining_depth_ == 0) syntax_next("recursion limit exceeded");
    eat();
}

// Moves to the next element and returns true with pos_ on its first character. At the closing
// bracket it returns false and leaves the bracket for the caller to consume. `first` must start
// true for each array and be passed back unchanged, since it decides whether a comma is required.
bool JsonReader::next_element(bool& first) {
    int c = peek();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = peek();
    } else if (c == -1) {
        syntax_next("EOF while parsing a list");
    } else if (!first) {
        syntax_next("expected `,` or `]`");
    }
    // A comma straight after the opening bracket gets this far and returns true; reading the
    // element then fails with "expected value".
    first = false;
    if (c == ']') syntax_next("trailing comma");
    if (c == -1) syntax_next("EOF while parsing a value");
    return true;
}

// The object counterpart of next_element: returns the key with pos_ after its closing quote, or
// nullopt with the brace still to be consumed. The caller must call colon() before reading the
// value.
std::optional<std::string> JsonReader::next_key(bool& first) {
    int c = peek();
    if (c == '}') return std::nullopt;
    if (c == ',' && !first) {
        eat();
        c = peek();
    } else if (c == -1) {
        syntax_next("EOF while parsing an object");
    } else if (!first) {
        syntax_next("expected `,` or `}`");
    }
    first = false;
    if (c == '"') return string();
    if (c == '}') syntax_next("trailing comma");
    if (c == -1) syntax_next("EOF while parsing a value");
    syntax_next("key must be a string");
}

void JsonReader::colon() {
    const int c = peek();
    if (c == ':') {
        eat();
        return;
    }
    if (c == -1) syntax_next("EOF while parsing an object");
    syntax_next("expected `:`");
}

// Used where no further element is wanted, so a comma is a fault too: "trailing comma" if the
// bracket follows it, otherwise "trailing characters".
void JsonReader::end_array() {
    int c = peek();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        c = peek();
        if (c == ']') syntax_next("trailing comma");
        syntax_next("trailing characters");
    }
    if (c == -1) syntax_next("EOF while parsing a list");
    syntax_next("trailing characters");
}

// With a null `out` the value is checked and skipped by the same grammar, but nothing is built. No
// path segments are pushed then, so a fault inside a skipped value names only the path already on
// the reader.
void JsonReader::any_value(nlohmann::json* out) {
    const int c = peek();
    switch (c) {
        case -1: syntax_next("EOF while parsing a value");
        case 'n':
            eat();
            literal_rest("ull");
            if (out) *out = nullptr;
            return;
        case 't':
            eat();
            literal_rest("rue");
            if (out) *out = true;
            return;
        case 'f':
            eat();
            literal_rest("alse");
            if (out) *out = false;
            return;
        case '"': {
            std::string s = string();
            if (out) *out = std::move(s);
            return;
        }
        case '[': {
            open();
            if (out) *out = nlohmann::json::array();
            bool first = true;
            size_t i = 0;
            while (next_element(first)) {
                if (out) {
                    nlohmann::json item;
                    // The segment is on the path only while the item is read. A fault throws past
                    // the pop, which leaves the path naming the item that failed.
                    push(i++);
                    any_value(&item);
                    pop();
                    out->push_back(std::move(item));
                } else {
                    any_value(nullptr);
                }
            }
            eat();
            close();
            return;
        }
        case '{': {
            open();
            if (out) *out = nlohmann::json::object();
            bool first = true;
            while (auto key = next_key(first)) {
                // Checked before the colon, so the position is just after the repeated key.
                // Without refuse_repeats_ the assignment below replaces the earlier value:
                // {"a":1,"a":2} gives 2.
                if (out && refuse_repeats_ && out->contains(*key)) record_fault(fmt::format("duplicate field `{}`", *key));
                colon();
                if (out) {
                    nlohmann::json item;
                    push(*key);
                    any_value(&item);
                    pop();
                    (*out)[*key] = std::move(item);
                } else {
                    any_value(nullptr);
                }
            }
            eat();
            close();
            return;
        }
        default:
            if (c == '-' || is_digit(c)) {
                // The three kinds are stored as unsigned, signed or floating point, so a large
                // integer such as 18446744073709551615 is not rounded through a double.
                const JsonNumber n = number();
                if (out) {
                    switch (n.kind) {
                        case JsonNumber::Kind::UInt: *out = n.u; break;
                        case JsonNumber::Kind::Int: *out = n.i; break;
                        case JsonNumber::Kind::Float: *out = n.f; break;
                    }
                }
                return;
            }
            syntax_next("expected value");
    }
}

std::string_view JsonReader::value_text() {
    // Skips leading white space before the start is noted, so the slice begins at the value
    // itself.
    peek();
    const size_t start = pos_;
    // Reading with no output checks the syntax and finds where the value ends. The result keeps
    // the source spelling, inner white space included: from " [1, 2] ," it is "[1, 2]".
    any_value(nullptr);
    return text_.substr(start, pos_ - start);
}

// To be called after the last value: white space may follow it, but "1 2" is refused at the 2.
void JsonReader::finish() {
    if (peek() != -1) syntax_next("trailing characters");
}

}  // namespace corvane::rec

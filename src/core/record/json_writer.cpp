#include "core/record/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane::rec {

namespace {

constexpr int kMaxCompactDepth = 64;

// Whether a byte stands for itself inside a written string.
bool plain_in_string(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; }

// Whether one of the 8 bytes at `p` does not stand for itself inside a written string: below 0x20,
// the quotation mark or the reverse solidus. Never false for such a word.
bool word_needs_escape(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, p, 8);
    const auto below = [&](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
    return (below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) != 0;
}

int lower_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte a string's escape at `i` (its reverse solidus) stands for, and how long it is; nothing
// for an escape the writer never writes ("\/", "\u0041", "\u001F", "\u0008", a surrogate ...).
std::optional<std::pair<char, size_t>> written_escape(std::string_view s, size_t i) {
    if (i + 1 >= s.size()) return std::nullopt;
    switch (s[i + 1]) {
        case '"': return std::pair('"', 2);
        case '\\': return std::pair('\\', 2);
        case 'b': return std::pair('\b', 2);
        case 'f': return std::pair('\f', 2);
        case 'n': return std::pair('\n', 2);
        case 'r': return std::pair('\r', 2);
        case 't': return std::pair('\t', 2);
        case 'u': break;
        default: return std::nullopt;
    }
    // Only "\u00xx" in lower-case hex, for a control byte without a short escape.
    if (i + 5 >= s.size() || s.substr(i + 2, 2) != "00") return std::nullopt;
    const int high = lower_hex_digit(s[i + 4]);
    const int low = lower_hex_digit(s[i + 5]);
    if (high < 0 || high > 1 || low < 0) return std::nullopt;
    const auto byte = static_cast<char>(high * 16 + low);
    if (short_escape(byte)) return std::nullopt;
    return std::pair(byte, size_t{6});
}

// The bytes a string's inside stands for; its escapes are known to be written ones.
std::string unescaped(std::string_view inside) {
    std::string out;
    for (size_t i = 0; i < inside.size();) {
        if (inside[i] != '\\') {
            out += inside[i++];
            continue;
        }
        const auto [byte, length] = *written_escape(inside, i);
        out += byte;
        i += length;
    }
    return out;
}

// One pass over a text, in the grammar of the compact sorted form and nothing wider.
class CompactSortedCheck {
public:
    explicit CompactSortedCheck(std::string_view text) : s_(text) {}

    bool whole() { return value(0) && i_ == s_.size(); }

private:
    // A string's inside as written, and whether it holds an escape.
    struct Inside {
        std::string_view text;
        bool escaped = false;
    };

    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

    bool value(int depth) {
        if (i_ >= s_.size()) return false;
        Inside ignored;
        switch (s_[i_]) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string(ignored);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // Names compare as the bytes they stand for, unsigned, as the keyed value's map orders them.
    static bool before(const Inside& a, const Inside& b) {
        if (!a.escaped && !b.escaped) return a.text < b.text;
        return unescaped(a.text) < unescaped(b.text);
    }

    bool object(int depth) {
        if (depth > kMaxCompactDepth) return false;
        ++i_;
        if (at('}')) {
            ++i_;
            return true;
        }
        Inside previous;
        for (bool first = true;; first = false) {
            Inside name;
            if (!at('"') || !string(name)) return false;
            if (!first && !before(previous, name)) return false;
            if (!at(':')) return false;
            ++i_;
            if (!value(depth)) return false;
            previous = name;
            if (at('}')) {
                ++i_;
                return true;
            }
            if (!at(',')) return false;
            ++i_;
        }
    }

    bool array(int depth) {
        if (depth > kMaxCompactDepth) return false;
        ++i_;
        if (at(']')) {
            ++i_;
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            if (at(']')) {
                ++i_;
                return true;
            }
            if (!at(',')) return false;
            ++i_;
        }
    }

    // A string at its opening quote.
    bool string(Inside& inside) {
        const size_t start = ++i_;
        bool ascii = true;
        for (;;) {
            while (i_ < s_.size() && plain_in_string(s_[i_])) ascii &= static_cast<unsigned char>(s_[i_++]) < 0x80;
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '"') break;
            if (s_[i_] != '\\') return false;  // a raw control byte
            const auto escape = written_escape(s_, i_);
            if (!escape) return false;
            inside.escaped = true;
            i_ += escape->second;
        }
        inside.text = s_.substr(start, i_ - start);
        ++i_;
        // Escapes are ASCII: the raw bytes are valid UTF-8 exactly when the bytes they stand for are.
        return ascii || utf8_valid(inside.text);
    }

    // A whole number that reads as a signed or an unsigned 64-bit one and is written back alike.
    bool number() {
        const bool negative = at('-');
        if (negative) ++i_;
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        const std::string_view digits = s_.substr(start, i_ - start);
        if (digits.empty()) return false;
        if (digits[0] == '0' && (digits.size() > 1 || negative)) return false;  // "-0" is written as 0
        if (at('.') || at('e') || at('E')) return false;
        const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
        return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

const char* short_escape(char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: return nullptr;
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // the first byte not appended yet
    for (size_t i = 0; i < text.size(); ++i) {
        // Eight plain bytes at a time; a word with another goes byte by byte up to it.
        while (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) i += 8;
        if (i >= text.size()) break;
        const char c = text[i];
        if (plain_in_string(c)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (const char* escape = short_escape(c)) {
            out += escape;
        } else {
            out += "\\u00";
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_json_text(std::string& out, std::string_view text) {
    if (utf8_valid(text)) {
        append_json_string(out, text);
    } else {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += nlohmann::json(value).dump();
}

bool is_compact_sorted_json(std::string_view text) { return CompactSortedCheck(text).whole(); }

}  // namespace corvane::rec

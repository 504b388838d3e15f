#include "core/account/service/personal_data.hpp"

#include <cstdint>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/common/text.hpp"

namespace corvane {

namespace {

// How much backtracking one match may do before the engine gives up on it.
constexpr uint32_t kMatchLimit = 200'000;
constexpr uint32_t kDepthLimit = 10'000;

// Every expression reads UTF-8 with Unicode meanings of \b, \d, \s and \w.
pcre2_code* compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                         &offset, nullptr);
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// The fixed expressions and the match limits, made once and then only read.
struct Fixed {
    Code email{compile(R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})")};
    Code long_number{compile(R"(\b(?:\d[ -]?){9,}\d\b)")};
    Code phone{compile(R"((?:\+?\d{1,3}[\s.-]?)?(?:\(\d{3}\)|\d{3})[\s.-]?\d{3}[\s.-]?\d{4}\b)")};
    // The scheme of an authorization is any case; the token runs to white space or a quote.
    Code bearer{compile(R"((?i)\bbearer +\K[^\s"'`,;]+)")};
    Code parameter{compile(R"(\b(?:key|token|secret|password|sig|api_key|access_token)=\K[^\s&#"'`]+)")};
    Code service_key{compile(R"((?<![\w-])(?:cvn_|sk-|pk-|hf_|gsk_|AIza)[\w-]{16,}(?![\w-]))")};
    pcre2_match_context* limits = nullptr;

    Fixed() {
        limits = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(limits, kMatchLimit);
        pcre2_set_depth_limit(limits, kDepthLimit);
    }
    ~Fixed() { pcre2_match_context_free(limits); }
};

// Built by the first caller while any other waits; the patterns are constants that compile.
const Fixed& fixed() {
    static const Fixed expressions;
    return expressions;
}

// Every match of `code` in valid UTF-8 `text` replaced by `with`, leftmost first, none
// overlapping. A match that the engine gives up on ends the text there: what follows is dropped
// rather than sent unscrubbed.
std::string replace_all(const pcre2_code* code, std::string_view text, std::string_view with) {
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                                   PCRE2_NO_UTF_CHECK, data.get(), fixed().limits);
        if (rc == PCRE2_ERROR_NOMATCH) {
            out.append(text.substr(pos));
            return out;
        }
        if (rc < 0) return out;
        const PCRE2_SIZE* found = pcre2_get_ovector_pointer(data.get());
        const size_t start = found[0] < pos ? pos : found[0];
        const size_t end = found[1] < start ? start : found[1];
        out.append(text.substr(pos, start - pos));
        out.append(with);
        if (end > start) {
            pos = end;
            continue;
        }
        // An empty match takes nothing away: keep one character and look on after it.
        size_t next = start;
        if (next < text.size() && !utf8_decode(text, next)) ++next;
        out.append(text.substr(start, next - start));
        pos = next;
    }
    return out;
}

size_t characters(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// A name as a literal inside an expression: every ASCII character that is not a letter or a digit
// gets a backslash; other characters stand for themselves.
std::string escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!plain) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string scrub_valid(std::string text, const std::vector<std::string>& names) {
    const Fixed& f = fixed();
    text = replace_all(f.email.get(), text, "[email]");
    text = replace_all(f.long_number.get(), text, "[number]");
    text = replace_all(f.phone.get(), text, "[phone]");
    for (const std::string& raw : names) {
        const std::string name = utf8_lossy(raw);
        const std::string_view trimmed = trim_whitespace(name);
        if (characters(trimmed) < 3) continue;
        Code code{compile("(?i)\\b" + escaped(trimmed) + "\\b")};
        if (!code) continue;
        text = replace_all(code.get(), text, "[name]");
    }
    return text;
}

std::string keys_valid(std::string text) {
    const Fixed& f = fixed();
    text = replace_all(f.bearer.get(), text, "[key]");
    text = replace_all(f.parameter.get(), text, "[key]");
    text = replace_all(f.service_key.get(), text, "[key]");
    return text;
}

}  // namespace

std::string scrub_personal_data(std::string_view text, const std::vector<std::string>& names) {
    return scrub_valid(utf8_lossy(text), names);
}

std::string scrub_keys(std::string_view text) { return keys_valid(utf8_lossy(text)); }

std::vector<std::string> account_names(std::string_view name) {
    std::vector<std::string> names;
    const std::string_view whole = trim_whitespace(name);
    if (whole.empty()) return names;
    names.emplace_back(whole);
    size_t i = 0;
    size_t word = 0;
    while (i <= whole.size()) {
        const size_t blank = i < whole.size() ? whitespace_length_at(whole, i) : 1;
        if (blank == 0) {
            ++i;
            continue;
        }
        if (i > word) names.emplace_back(whole.substr(word, i - word));
        i += blank;
        word = i;
    }
    return names;
}

std::string report_text(std::string_view text, const std::vector<std::string>& names) {
    const std::string repaired = utf8_lossy(text);
    std::string scrubbed = keys_valid(scrub_valid(std::string(utf8_prefix(repaired, 4 * kReportTextLimit)), names));
    return std::string(utf8_prefix(scrubbed, kReportTextLimit));
}

std::string support_note_text(std::string_view text) {
    const std::string repaired = utf8_lossy(text);
    std::string scrubbed = keys_valid(std::string(utf8_prefix(repaired, 4 * kSupportTextLimit)));
    return std::string(utf8_prefix(scrubbed, kSupportTextLimit));
}

}  // namespace corvane

#include "core/text.hpp"

#include <fmt/format.h>

namespace corvane {

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// n / unit rounded to the nearest whole number, an exact half going to the even neighbour.
uint64_t div_round_half_even(uint64_t n, uint64_t unit) {
    uint64_t q = n / unit;
    uint64_t r = n % unit;
    uint64_t rest = unit - r;  // compare r with unit / 2 without overflow or truncation
    if (r > rest || (r == rest && (q % 2) == 1)) ++q;
    return q;
}

bool is_space_code_point(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length in bytes of a white-space character starting at s[i], or 0 when there is none there.
size_t space_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_space_code_point(c) ? 1 : 0;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if ((c & 0xE0) == 0xC0 && cont(1)) {
        char32_t cp = (char32_t(c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        return is_space_code_point(cp) ? 2 : 0;
    }
    if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        return is_space_code_point(cp) ? 3 : 0;
    }
    return 0;
}

// Start of the last character of s[0, end): steps back over UTF-8 continuation bytes.
size_t last_char_start(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string slugify(std::string_view text) {
    // A non-ASCII character is several bytes, each of them a separator; runs collapse, so going
    // byte by byte gives the same slug as going character by character.
    std::string slug;
    slug.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (is_ascii_alnum(c)) {
            slug.push_back(static_cast<char>(c));
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');
        }
    }
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string human_size(uint64_t bytes) {
    if (bytes >= 1'000'000'000) {
        uint64_t tenths = div_round_half_even(bytes, 100'000'000);
        return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
    }
    if (bytes >= 1'000'000) return fmt::format("{} MB", div_round_half_even(bytes, 1'000'000));
    if (bytes >= 1'000) return fmt::format("{} KB", div_round_half_even(bytes, 1'000));
    return fmt::format("{} bytes", bytes);
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == name;
    std::string_view prefix = pattern.substr(0, star);
    std::string_view suffix = pattern.substr(star + 1);
    if (name.size() < prefix.size() + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix) return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    if (!prefix.empty() && !suffix.empty() && name.size() == prefix.size() + suffix.size()) return false;
    return true;
}

std::string_view trim_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = last_char_start(text, end);
        if (start < begin || space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace corvane

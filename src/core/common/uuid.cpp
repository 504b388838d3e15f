/*
 * Both generators print sixteen random bytes through one helper, while the checker tests layout
 * only and ignores version and variant bits.
 */
#include "core/common/uuid.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace corvane {

namespace {

std::string random_uuid(bool hyphens) {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);  // safe to call before sodium_init(): it initialises itself
    // Version 4 goes in the high half: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10, the RFC variant: 0xff becomes 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex;
    hex.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Counted in bytes, two digits each: these hyphens land at text positions 8, 13, 18 and
        // 23.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

}  // namespace

std::string new_uuid_v4() { return random_uuid(true); }

std::string new_uuid_v4_hex() { return random_uuid(false); }

bool is_uuid_form(std::string_view text) {
    // Also refuses the 32-digit form without hyphens.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace corvane

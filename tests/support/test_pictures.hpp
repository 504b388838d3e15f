// Picture files made by the tests: small PNG and WebP pictures of a given size, and the size of a
// JPEG read back.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace corvane::test {

// A width x height picture in a gradient, as PNG / lossless WebP bytes.
std::string png_bytes(int width, int height);
std::string webp_bytes(int width, int height);
// The size of the picture in the bytes (any format the decoder reads); {0, 0} when unreadable.
std::pair<int, int> picture_size(const std::string& bytes);
// Only the start of a PNG (signature and header chunk) or of an animated WebP (its extended header)
// claiming the given size: what the header readers see of a crafted file.
std::string png_header_only(uint32_t width, uint32_t height);
std::string webp_header_only(uint32_t width, uint32_t height);

}  // namespace corvane::test

/*
 * Makes picture bytes for tests in two ways. Full pictures are drawn as an RGB gradient in memory
 * and run through the stb or WebP encoder. Header-only ones are put together byte by byte, so a
 * huge size can be claimed without allocating any pixels.
 */
#include "support/test_pictures.hpp"

#include <cstdint>
#include <vector>

#include <stb_image_write.h>
#include <webp/encode.h>

#include "core/pictures/pictures.hpp"

namespace corvane::test {

namespace {

std::vector<uint8_t> gradient(int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are packed without padding, hence the stride of width * 3 given to the
            // encoders. The cast keeps the product out of int range limits.
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            // Runs from 0 in the first column to 255 in the last: for width 5, x = 2 gives 510 / 4
            // = 127. The max avoids dividing by zero when the width is 1.
            p[0] = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
            p[1] = static_cast<uint8_t>(y * 255 / std::max(height - 1, 1));
            p[2] = 128;
        }
    return rgb;
}

}  // namespace

std::string png_bytes(int width, int height) {
    const auto rgb = gradient(width, height);
    std::string out;
    auto sink = [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); };
    stbi_write_png_to_func(sink, &out, width, height, 3, rgb.data(), width * 3);
    return out;
}

std::string webp_bytes(int width, int height) {
    const auto rgb = gradient(width, height);
    uint8_t* data = nullptr;
    const size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &data);
    std::string out(reinterpret_cast<char*>(data), size);
    WebPFree(data);
    return out;
}

// The corvane:: prefix is needed: without it the call would find this function itself.
std::pair<int, int> picture_size(const std::string& bytes) { return corvane::picture_size(bytes).value_or(std::pair{0, 0}); }

std::string png_header_only(uint32_t width, uint32_t height) {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // Signature, then IHDR: size, 8-bit RGB, no interlace, and a check value the readers skip.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
}

// The format stores each side minus one in 24 bits: 300 becomes 299, bytes 2B 01 00. The RIFF size
// is 22, "WEBP" plus the 18-byte chunk.
std::string webp_header_only(uint32_t width, uint32_t height) {
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
        return out;
    };
    // VP8X with the animation flag: the canvas size is all a reader needs of the header.
    const std::string vp8x = "VP8X" + le(10, 4) + le(0x02, 4) + le(width - 1, 3) + le(height - 1, 3);
    return "RIFF" + le(static_cast<uint32_t>(4 + vp8x.size()), 4) + "WEBP" + vp8x;
}

}  // namespace corvane::test

// The screen image's pixels turned into RGB. No X header: the conversion reads only the bytes and
// the few facts of the connection setup that the caller hands over.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/desktop/desktop.hpp"

namespace corvane {

namespace {

// One colour of a pixel value: its mask, how far the mask is shifted and how many bits it holds.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Channel(uint32_t m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
    uint8_t of(uint32_t pixel) const {
        if (mask == 0) return 0;
        const uint32_t c = (pixel & mask) >> shift;
        return static_cast<uint8_t>(bits < 8 ? c << (8 - bits) : c >> (bits - 8));
    }
};

}  // namespace

Picture screen_image_to_rgb(const ScreenImage& image) {
    const int bpp = image.bits_per_pixel;
    if (bpp != 24 && bpp != 32) throw Error(fmt::format("screen uses {} bits per pixel; only 24 and 32 are supported", bpp));
    const size_t width = image.width;
    const size_t height = image.height;
    const size_t pad = static_cast<size_t>(std::max(image.scanline_pad, 8));
    const size_t row_bits = width * static_cast<size_t>(bpp);
    const size_t row_bytes = (row_bits + pad - 1) / pad * pad / 8;
    if (image.data.size() < row_bytes * height) throw Error("the screen image came back short");

    const Channel r(image.red_mask), g(image.green_mask), b(image.blue_mask);
    const auto* data = reinterpret_cast<const uint8_t*>(image.data.data());
    const int bytes_per_pixel = bpp / 8;
    Picture out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.rgb.resize(width * height * 3);
    uint8_t* dst = out.rgb.data();
    // The usual screen: 32 bits a pixel, low byte first, 8 bits per colour from blue up to red. Its
    // bytes are copied over as they stand.
    if (bpp == 32 && !image.msb_first && image.red_mask == 0xFF0000 && image.green_mask == 0xFF00 && image.blue_mask == 0xFF) {
        for (size_t row = 0; row < height; ++row) {
            const uint8_t* p = data + row * row_bytes;
            for (size_t col = 0; col < width; ++col, p += 4, dst += 3) {
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
            }
        }
        return out;
    }
    for (size_t row = 0; row < height; ++row) {
        const uint8_t* p = data + row * row_bytes;
        for (size_t col = 0; col < width; ++col, p += bytes_per_pixel) {
            uint32_t pixel = 0;
            if (image.msb_first)
                for (int k = 0; k < bytes_per_pixel; ++k) pixel = (pixel << 8) | p[k];
            else
                for (int k = bytes_per_pixel - 1; k >= 0; --k) pixel = (pixel << 8) | p[k];
            *dst++ = r.of(pixel);
            *dst++ = g.of(pixel);
            *dst++ = b.of(pixel);
        }
    }
    return out;
}

}  // namespace corvane

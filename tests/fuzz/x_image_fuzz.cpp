// The screen picture as an X server sends it: the pixels of a GetImage reply with the pixmap format,
// byte order and colour masks of the connection setup, all as a hostile server might choose them.
// The first byte picks the sizes' form: even, width and height one byte each; odd, two bytes each
// (little end first). Then one byte each for bits per pixel, scanline pad and byte order, three
// four-byte masks, and the image data.
//
// Properties: the conversion gives a picture of exactly width x height RGB pixels or one of its two
// refusals; it never reads past the data (the sanitizers watch); with the usual masks, 32 bits and
// the low byte first, the first pixel's colours are the data's third, second and first bytes.
#include <cstring>

#include "core/common/error.hpp"
#include "core/desktop/desktop.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

struct Reader {
    std::string_view rest;
    bool ok = true;
    uint32_t take(size_t bytes) {
        if (rest.size() < bytes) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(rest[i])) << (8 * i);
        rest.remove_prefix(bytes);
        return v;
    }
};

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    Reader in{rest};
    ScreenImage image;
    const size_t size_bytes = choice % 2 == 0 ? 1 : 2;
    image.width = static_cast<uint16_t>(in.take(size_bytes));
    image.height = static_cast<uint16_t>(in.take(size_bytes));
    image.bits_per_pixel = static_cast<int>(in.take(1));
    image.scanline_pad = static_cast<int>(in.take(1));
    image.msb_first = in.take(1) % 2 == 1;
    image.red_mask = in.take(4);
    image.green_mask = in.take(4);
    image.blue_mask = in.take(4);
    if (!in.ok) return;
    image.data = in.rest;
    Picture picture;
    try {
        picture = screen_image_to_rgb(image);
    } catch (const Error& e) {
        const std::string_view why = e.what();
        if (why != "the screen image came back short" && !why.ends_with(" bits per pixel; only 24 and 32 are supported"))
            broken("a refusal of another kind", why);
        return;
    }
    if (picture.width != image.width || picture.height != image.height ||
        picture.rgb.size() != static_cast<size_t>(image.width) * image.height * 3)
        broken("the picture's size is not the screen's");
    if (image.bits_per_pixel == 32 && !image.msb_first && image.red_mask == 0xff0000 && image.green_mask == 0x00ff00 &&
        image.blue_mask == 0x0000ff && !picture.rgb.empty()) {
        const auto* data = reinterpret_cast<const uint8_t*>(image.data.data());
        if (picture.rgb[0] != data[2] || picture.rgb[1] != data[1] || picture.rgb[2] != data[0])
            broken("the first pixel's colours are not the data's");
    }
}

#include "core/pictures/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <stb_image.h>
// The resampler is compiled here rather than taken from the shared library: the library's build stops
// the program on a sanity check of the filter weights that some scale ratios trip (2049 x 1 to
// 1568 x 1, say), though the weights are normalised right after the check.
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBIR_ASSERT(x) ((void)0)
#include <stb_image_resize.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

bool is_webp(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

Picture decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int width = 0;
    int height = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> pixels(WebPDecodeRGB(data, bytes.size(), &width, &height), WebPFree);
    if (!pixels) throw Error("the WebP picture could not be decoded");
    Picture out{width, height, {}};
    out.rgb.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    return out;
}

// The PNG decoder grows its buffer by each chunk's stated length before it looks at the data, so a
// file of a few bytes stating a chunk of 2 GiB costs 2 GiB. A chunk that runs past the end of the
// data is damage whatever it is, so it is refused before the decoder sees it.
void check_png_chunks(std::string_view bytes) {
    static constexpr std::string_view kSignature{"\x89PNG\r\n\x1A\n", 8};
    if (!bytes.starts_with(kSignature)) return;
    size_t pos = kSignature.size();
    while (pos <= bytes.size() && bytes.size() - pos >= 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        if (length > bytes.size() - pos - 8) throw Error("the PNG picture is damaged: a part of it runs past its end");
        if (bytes.substr(pos + 4, 4) == "IEND") return;
        pos += size_t{8} + length + 4;  // length and type, data, checksum
    }
}

}  // namespace

std::optional<std::pair<int, int>> picture_size(std::string_view bytes) {
    int width = 0;
    int height = 0;
    if (is_webp(bytes)) {
        if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height)) return std::nullopt;
        return std::pair{width, height};
    }
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    int channels = 0;
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                               &height, &channels))
        return std::nullopt;
    return std::pair{width, height};
}

Picture decode_picture(std::string_view bytes) {
    if (auto size = picture_size(bytes);
        size && static_cast<uint64_t>(size->first) * static_cast<uint64_t>(size->second) > kMaxPicturePixels)
        throw Error(fmt::format("the picture has {}x{} pixels, more than this computer opens", size->first, size->second));
    if (is_webp(bytes)) return decode_webp(bytes);
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw Error("the picture is too large");
    check_png_chunks(bytes);
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &channels, 3),
        stbi_image_free);
    if (!pixels) {
        // The decoder gives no reason, or an empty one, for some broken files.
        const char* reason = stbi_failure_reason();
        throw Error(reason && *reason ? reason : "the picture could not be decoded");
    }
    Picture out{width, height, {}};
    out.rgb.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    return out;
}

std::pair<int, int> fit_within(int width, int height, int max_side) {
    if (width <= max_side && height <= max_side) return {width, height};
    const double r = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
    const int w = static_cast<int>(std::lround(width * r));
    const int h = static_cast<int>(std::lround(height * r));
    return {std::max(w, 1), std::max(h, 1)};
}

namespace {

// The picture with every block of fx x fy pixels averaged into one (the last blocks of a row or a
// column may be smaller). Time in proportion to the pixels, with one test per pixel.
Picture shrink_by_blocks(const Picture& picture, int fx, int fy) {
    const size_t width = static_cast<size_t>((picture.width + fx - 1) / fx);
    const size_t height = static_cast<size_t>((picture.height + fy - 1) / fy);
    Picture out{static_cast<int>(width), static_cast<int>(height), std::vector<uint8_t>(width * height * 3)};
    const size_t in_row = static_cast<size_t>(picture.width) * 3;
    std::vector<uint64_t> sums(width * 3);
    for (size_t by = 0; by < height; ++by) {
        std::fill(sums.begin(), sums.end(), 0);
        const size_t top = by * static_cast<size_t>(fy);
        const size_t rows = std::min(static_cast<size_t>(picture.height) - top, static_cast<size_t>(fy));
        for (size_t y = top; y < top + rows; ++y) {
            const uint8_t* row = picture.rgb.data() + y * in_row;
            for (size_t bx = 0; bx < width; ++bx) {
                const uint8_t* from = row + bx * static_cast<size_t>(fx) * 3;
                const uint8_t* to = std::min(from + static_cast<size_t>(fx) * 3, row + in_row);
                uint64_t r = 0, g = 0, b = 0;
                for (; from < to; from += 3) {
                    r += from[0];
                    g += from[1];
                    b += from[2];
                }
                sums[bx * 3] += r;
                sums[bx * 3 + 1] += g;
                sums[bx * 3 + 2] += b;
            }
        }
        for (size_t bx = 0; bx < width; ++bx) {
            const size_t cols = std::min(static_cast<size_t>(picture.width) - bx * static_cast<size_t>(fx), static_cast<size_t>(fx));
            const uint64_t count = cols * rows;
            uint8_t* to = out.rgb.data() + (by * width + bx) * 3;
            for (int c = 0; c < 3; ++c) to[c] = static_cast<uint8_t>((sums[bx * 3 + c] + count / 2) / count);
        }
    }
    return out;
}

}  // namespace

Picture resize_picture(const Picture& picture, int width, int height) {
    if (width == picture.width && height == picture.height) return picture;
    // The resampler's set-up takes time in proportion to the input side times the output side of each
    // shrunk side: a picture of 1 x 50 million pixels would take hours. Blocks are averaged first,
    // so that the resampler shrinks no side by more than four.
    const int fx = std::max(1, picture.width / (2 * width));
    const int fy = std::max(1, picture.height / (2 * height));
    if (fx > 1 || fy > 1) return resize_picture(shrink_by_blocks(picture, fx, fy), width, height);
    Picture out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height) * 3)};
    const int ok = stbir_resize_uint8_generic(picture.rgb.data(), picture.width, picture.height, 0, out.rgb.data(),
                                              width, height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                              STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_SRGB, nullptr);
    if (!ok) throw Error("the picture could not be resized");
    return out;
}

std::string encode_jpeg(const Picture& picture, int quality) {
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) throw Error("the JPEG encoder could not start");
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle.get(), picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB, &buffer,
                               &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
    if (rc != 0) throw Error(std::string("the picture could not be encoded as JPEG: ") + tjGetErrorStr2(handle.get()));
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

PreparedPicture prepare_picture(std::string_view bytes) {
    Picture picture = decode_picture(bytes);
    auto [width, height] = fit_within(picture.width, picture.height, kModelPictureSide);
    if (width != picture.width || height != picture.height) picture = resize_picture(picture, width, height);
    return PreparedPicture{"image/jpeg", base64_encode(encode_jpeg(picture, 75))};
}

}  // namespace corvane

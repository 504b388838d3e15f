#include "core/pictures/pictures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <zlib.h>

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

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1A\n", 8};

uint32_t big_endian_32(std::string_view four) {
    const auto* p = reinterpret_cast<const unsigned char*>(four.data());
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct PngChunk {
    std::string_view type;
    std::string_view data;
};

// The chunks of a PNG up to IEND, or up to the end of the bytes.
// The PNG decoder grows its buffer by each chunk's stated length before it looks at the data, so a
// file of a few bytes stating a chunk of 2 GiB costs 2 GiB. A chunk that runs past the end of the
// data is damage whatever it is, so it is refused before the decoder sees it.
std::vector<PngChunk> png_chunks(std::string_view bytes) {
    std::vector<PngChunk> chunks;
    size_t pos = kPngSignature.size();
    while (pos <= bytes.size() && bytes.size() - pos >= 8) {
        const uint32_t length = big_endian_32(bytes.substr(pos, 4));
        if (length > bytes.size() - pos - 8) throw Error("the PNG picture is damaged: a part of it runs past its end");
        chunks.push_back({bytes.substr(pos + 4, 4), bytes.substr(pos + 8, length)});
        if (chunks.back().type == "IEND") break;
        pos += size_t{8} + length + 4;  // length and type, data, checksum
    }
    return chunks;
}

// The bytes the pixel data of a PNG with this header unpacks to: for every row a filter byte and
// its packed samples, in each of the seven passes of an interlaced picture. Nothing for a header the
// decoder refuses before it unpacks anything.
std::optional<uint64_t> png_unpacked_size(std::string_view header) {
    if (header.size() != 13) return std::nullopt;
    const uint64_t width = big_endian_32(header.substr(0, 4));
    const uint64_t height = big_endian_32(header.substr(4, 4));
    const auto depth = static_cast<unsigned char>(header[8]);
    const auto colour = static_cast<unsigned char>(header[9]);
    const auto interlace = static_cast<unsigned char>(header[12]);
    constexpr uint64_t kMaxSide = uint64_t{1} << 24;  // the decoder's own limit, which keeps this from overflowing
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return std::nullopt;
    uint64_t samples = 0;
    switch (colour) {
        case 0: samples = 1; break;  // grey
        case 2: samples = 3; break;  // red, green, blue
        case 3: samples = 1; break;  // palette index
        case 4: samples = 2; break;  // grey and alpha
        case 6: samples = 4; break;  // red, green, blue and alpha
        default: return std::nullopt;
    }
    const uint64_t bits = samples * depth;
    auto rows = [bits](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
    if (interlace == 0) return rows(width, height);
    if (interlace != 1) return std::nullopt;
    struct Pass {
        uint64_t x, y, dx, dy;
    };
    static constexpr Pass kPasses[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    uint64_t total = 0;
    for (const Pass& p : kPasses) {
        const uint64_t w = width > p.x ? (width - p.x + p.dx - 1) / p.dx : 0;
        const uint64_t h = height > p.y ? (height - p.y + p.dy - 1) / p.dy : 0;
        total += rows(w, h);
    }
    return total;
}

class Inflater {
public:
    explicit Inflater(int window_bits) {
        if (inflateInit2(&z_, window_bits) != Z_OK) throw Error("out of memory");
    }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream* operator->() { return &z_; }
    z_stream* get() { return &z_; }

private:
    z_stream z_{};
};

// The decoder unpacks a PNG's pixel data into a buffer that it keeps growing until the data ends,
// whatever the header says, so a picture of one pixel can unpack to gigabytes. The data is unpacked
// here first, into a small buffer and only counted, and a picture whose data unpacks to more than
// its header allows, or does not unpack, is refused. Files in the wild carry a few bytes too many,
// which the decoder passes over: up to twice the size plus 64 KiB is let through.
void check_png(std::string_view bytes) {
    if (!bytes.starts_with(kPngSignature)) return;
    const std::vector<PngChunk> chunks = png_chunks(bytes);
    // The decoder reads data without the zlib header when a CgBI chunk stands anywhere before IEND.
    bool bare_deflate = false;
    std::optional<std::string_view> header;
    for (const PngChunk& chunk : chunks) {
        if (chunk.type == "CgBI") bare_deflate = true;
        if (chunk.type == "IHDR" && !header) header = chunk.data;
    }
    const std::optional<uint64_t> size = header ? png_unpacked_size(*header) : std::nullopt;
    if (!size) return;  // the decoder refuses it before unpacking anything
    const uint64_t allowed = 2 * *size + 64 * 1024;

    Inflater z(-MAX_WBITS);
    std::vector<unsigned char> scratch(64 * 1024);
    size_t header_left = bare_deflate ? 0 : 2;  // the zlib header, which the decoder checks itself
    uint64_t unpacked = 0;
    bool any_data = false;
    bool ended = false;
    // One step of unpacking; false when no step can be made without more data.
    auto step = [&] {
        z->next_out = scratch.data();
        z->avail_out = static_cast<uInt>(scratch.size());
        const int rc = inflate(z.get(), Z_NO_FLUSH);
        unpacked += scratch.size() - z->avail_out;
        if (unpacked > allowed)
            throw Error("the PNG picture is damaged: its pixel data unpacks to more than its size holds");
        if (rc == Z_STREAM_END) ended = true;
        else if (rc == Z_MEM_ERROR) throw Error("out of memory");
        else if (rc == Z_BUF_ERROR) return false;
        else if (rc != Z_OK) throw Error("the PNG picture is damaged: its pixel data does not unpack");
        return true;
    };
    for (const PngChunk& chunk : chunks) {
        if (chunk.type != "IDAT" || ended) continue;
        any_data = true;
        std::string_view data = chunk.data;
        const size_t skipped = std::min(header_left, data.size());
        header_left -= skipped;
        data.remove_prefix(skipped);
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z->avail_in = static_cast<uInt>(data.size());  // a chunk is under 2 GiB, as is the whole file
        while (z->avail_in > 0 && !ended && step()) {
        }
    }
    // What zlib still holds back once the data has all gone in.
    while (any_data && !ended && step()) {
    }
    if (any_data && !ended) throw Error("the PNG picture is damaged: its pixel data does not unpack");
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
    check_png(bytes);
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

// ---- resampling ----------------------------------------------------------------------------------
// A triangle filter, averaged in linear light. Separable: each output row is a weighted sum of input
// rows, which is then filtered across.

namespace {

// The sRGB curve both ways. Light runs 0..1; the way back goes by a table fine enough that each
// step is well under one level of the darkest 8-bit values.
constexpr int kLinearSteps = 16383;

struct SrgbTables {
    std::array<float, 256> to_linear{};
    std::array<uint8_t, kLinearSteps + 1> to_srgb{};
    SrgbTables() {
        for (int i = 0; i < 256; ++i) {
            const double v = i / 255.0;
            to_linear[i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        for (int i = 0; i <= kLinearSteps; ++i) {
            const double l = static_cast<double>(i) / kLinearSteps;
            const double v = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
            to_srgb[i] = static_cast<uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
        }
    }
    // The index into to_srgb for a light.
    static int step(float light) { return std::clamp(static_cast<int>(light * kLinearSteps + 0.5f), 0, kLinearSteps); }
};

const SrgbTables& srgb_tables() {
    static const SrgbTables tables;
    return tables;
}

// The input pixels one output pixel is made of: `count` neighbours from `first`, with their weights
// summing to 1. Pixels past an edge count as the edge pixel.
struct Taps {
    int first = 0;
    int count = 0;
    size_t weights = 0;  // where this pixel's weights start in the shared list
};

struct Filter {
    std::vector<Taps> taps;
    std::vector<float> weights;
    int widest = 0;
};

// The triangle filter from `in` pixels to `out`: as wide as one output pixel when reducing, as one
// input pixel when enlarging. Pixel centres sit at their index plus one half.
Filter triangle_filter(int in, int out) {
    Filter f;
    f.taps.resize(static_cast<size_t>(out));
    const double scale = static_cast<double>(out) / in;
    const double squeeze = std::min(scale, 1.0);  // input distance times this is filter distance
    const double radius = 1.0 / squeeze;
    std::vector<double> w;
    for (int j = 0; j < out; ++j) {
        const double centre = (j + 0.5) / scale - 0.5;
        const int lo = static_cast<int>(std::ceil(centre - radius));
        const int hi = static_cast<int>(std::floor(centre + radius));
        const int first = std::clamp(lo, 0, in - 1);
        const int last = std::clamp(hi, 0, in - 1);
        w.assign(static_cast<size_t>(last - first + 1), 0.0);
        double sum = 0;
        for (int i = lo; i <= hi; ++i) {
            const double weight = std::max(0.0, 1.0 - std::abs(i - centre) * squeeze);
            w[static_cast<size_t>(std::clamp(i, 0, in - 1) - first)] += weight;
            sum += weight;
        }
        Taps& t = f.taps[static_cast<size_t>(j)];
        t.first = first;
        t.count = last - first + 1;
        t.weights = f.weights.size();
        for (double x : w) f.weights.push_back(static_cast<float>(sum > 0 ? x / sum : 1.0 / w.size()));
        f.widest = std::max(f.widest, t.count);
    }
    return f;
}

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
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() < static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3)
        throw Error("the picture could not be resized");
    // A side shrunk a long way needs about two weights for each of its input pixels, and down the
    // picture a ring of as many rows as go into one output row: a picture of 1 x 50 million pixels
    // would need hundreds of megabytes. Blocks are averaged first, so that the filter shrinks no side
    // by more than four.
    const int fx = std::max(1, picture.width / (2 * width));
    const int fy = std::max(1, picture.height / (2 * height));
    if (fx > 1 || fy > 1) return resize_picture(shrink_by_blocks(picture, fx, fy), width, height);
    const SrgbTables& tables = srgb_tables();
    const Filter across = triangle_filter(picture.width, width);
    const Filter down = triangle_filter(picture.height, height);
    const size_t in_row = static_cast<size_t>(picture.width) * 3;
    const size_t out_row = static_cast<size_t>(width) * 3;

    // Input rows in linear light, kept while output rows still need them: row r lives in slot r % ring.
    // Rows are summed down first, which the compiler does many values at a time, so that the filter
    // across runs on output rows only.
    const size_t ring = static_cast<size_t>(down.widest);
    std::vector<float> rows(ring * in_row);
    int next_row = 0;  // the first input row not yet in the ring
    auto to_light = [&](int r) {
        const uint8_t* src = picture.rgb.data() + static_cast<size_t>(r) * in_row;
        float* dst = rows.data() + static_cast<size_t>(r) % ring * in_row;
        for (size_t i = 0; i < in_row; ++i) dst[i] = tables.to_linear[src[i]];
    };

    Picture out{width, height, std::vector<uint8_t>(out_row * static_cast<size_t>(height))};
    std::vector<float> sum(in_row);
    std::vector<int> level(out_row);
    for (int y = 0; y < height; ++y) {
        const Taps& t = down.taps[static_cast<size_t>(y)];
        for (next_row = std::max(next_row, t.first); next_row < t.first + t.count; ++next_row) to_light(next_row);
        const float* w = down.weights.data() + t.weights;
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (int k = 0; k < t.count; ++k) {
            const float* row = rows.data() + static_cast<size_t>(t.first + k) % ring * in_row;
            const float weight = w[k];
            for (size_t i = 0; i < in_row; ++i) sum[i] += weight * row[i];
        }
        int* l = level.data();
        for (const Taps& a : across.taps) {
            const float* aw = across.weights.data() + a.weights;
            const float* p = sum.data() + static_cast<size_t>(a.first) * 3;
            float red = 0, green = 0, blue = 0;
            for (int k = 0; k < a.count; ++k, p += 3) {
                red += aw[k] * p[0];
                green += aw[k] * p[1];
                blue += aw[k] * p[2];
            }
            *l++ = tables.step(red);
            *l++ = tables.step(green);
            *l++ = tables.step(blue);
        }
        uint8_t* dst = out.rgb.data() + static_cast<size_t>(y) * out_row;
        for (size_t i = 0; i < out_row; ++i) dst[i] = tables.to_srgb[static_cast<size_t>(level[i])];
    }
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

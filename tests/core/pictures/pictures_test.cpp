#include <gtest/gtest.h>

#include <sodium.h>
#include <zlib.h>

#include "core/common/error.hpp"
#include "core/pictures/pictures.hpp"
#include "support/error_of.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

using test::picture_size;
using test::png_bytes;
using test::webp_bytes;
using test::error_of;

std::string decoded_jpeg(const PreparedPicture& p) {
    std::string out(p.data.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), p.data.data(), p.data.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

// A PNG made by hand: `header` is IHDR's 13 bytes, `stream` the zlib (or bare deflate) data, cut
// into IDAT chunks of `chunk` bytes; `before` goes in as chunks ahead of the header.
std::string png_by_hand(const std::string& header, const std::string& stream, size_t chunk = 1 << 20,
                        const std::string& before = "") {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto part = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        return be32(static_cast<uint32_t>(data.size())) + body +
               be32(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    };
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + before + part("IHDR", header);
    for (size_t at = 0; at < stream.size(); at += chunk) out += part("IDAT", stream.substr(at, chunk));
    return out + part("IEND", "");
}

std::string png_header(uint32_t width, uint32_t height, char colour, char interlace) {
    std::string out;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
    return out + std::string{8, colour, 0, 0, interlace};
}

// `size` bytes of `raw` repeated, deflated as a stream without holding them all; window_bits as for
// deflateInit2 (negative: no zlib header).
std::string deflated(const std::string& raw, size_t size, int window_bits = 15) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    char buffer[1 << 16];
    for (size_t done = 0;;) {
        const size_t now = std::min(raw.size(), size - done);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        z.avail_in = static_cast<uInt>(now);
        done += now;
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) {
            EXPECT_EQ(rc, Z_STREAM_END);
            break;
        }
    }
    deflateEnd(&z);
    return out;
}

TEST(Pictures, FitWithinKeepsProportions) {
    struct Case {
        int w, h, max, ww, wh;
    } cases[] = {
        {3000, 2000, 1568, 1568, 1045}, {2000, 3000, 1568, 1045, 1568}, {1568, 10, 1568, 1568, 10},
        {1569, 1, 1568, 1568, 1},       {20000, 3, 1568, 1568, 1},        {800, 600, 1568, 800, 600},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_within(c.w, c.h, c.max), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
}

// Reducing or enlarging keeps a flat colour exactly, at every level, across sizes whose filters
// reach past the edges and a reduction by far more than four; mixing black and white averages their
// light, which is brighter than the middle level (128) of the stored values.
TEST(Pictures, ResizeKeepsFlatColoursAndAveragesLight) {
    struct Size {
        int w, h;
    } sizes[] = {{7, 5}, {3, 2}, {11, 9}, {1, 1}, {2049, 1}, {1568, 1}, {1, 20'000}};
    for (int level = 0; level < 256; ++level)
        for (const Size& from : sizes)
            for (const Size& to : sizes) {
                if (level % 17 != 0 && (from.w * from.h > 99 || to.w * to.h > 99)) continue;  // every level on the small ones
                const Picture flat{from.w, from.h, std::vector<uint8_t>(static_cast<size_t>(from.w) * from.h * 3, static_cast<uint8_t>(level))};
                const Picture out = resize_picture(flat, to.w, to.h);
                ASSERT_EQ(out.rgb.size(), static_cast<size_t>(to.w) * to.h * 3);
                for (uint8_t v : out.rgb) ASSERT_EQ(v, level) << from.w << "x" << from.h << " to " << to.w << "x" << to.h;
            }

    const Picture black_white{2, 1, {0, 0, 0, 255, 255, 255}};
    for (uint8_t v : resize_picture(black_white, 1, 1).rgb) EXPECT_NEAR(v, 188, 1);
    // Stripes one pixel wide come out as an even grey away from the edges.
    Picture stripes{64, 4, std::vector<uint8_t>(64 * 4 * 3)};
    for (size_t i = 0; i < stripes.rgb.size(); ++i) stripes.rgb[i] = (i / 3) % 2 ? 255 : 0;
    const Picture grey = resize_picture(stripes, 32, 1);
    for (size_t i = 3; i < grey.rgb.size() - 3; ++i) EXPECT_NEAR(grey.rgb[i], 188, 1) << i / 3;
}

TEST(Pictures, PreparedForAModelAsJpeg) {
    struct Case {
        std::string bytes;
        std::pair<int, int> size;
    } cases[] = {
        {png_bytes(3000, 2000), {1568, 1045}},
        {png_bytes(40, 30), {40, 30}},
        {webp_bytes(1600, 100), {1568, 98}},
        // A ratio that trips the resampler library's own weight check.
        {png_bytes(2049, 1), {1568, 1}},
        // Shrunk by far more than the resampler does in good time (it took minutes).
        {png_bytes(1, 2'000'000), {1, 1568}},
        {png_bytes(300'000, 10), {1568, 1}},
    };
    for (const auto& c : cases) {
        const PreparedPicture p = prepare_picture(c.bytes);
        EXPECT_EQ(p.mime, "image/jpeg");
        const std::string jpeg = decoded_jpeg(p);
        EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
        EXPECT_EQ(picture_size(jpeg), c.size);
    }
}

// Every refusal says something: the decoder gives an empty reason for a PNG cut short in its header.
// A large reduction averages what it shrinks: halves of black and white stay apart, and a mid grey
// row of a long strip stays grey.
TEST(Pictures, LargeReductionsKeepTheColours) {
    Picture halves{4000, 2, std::vector<uint8_t>(4000 * 2 * 3, 0)};
    for (int y = 0; y < 2; ++y) std::fill_n(halves.rgb.begin() + (y * 4000 + 2000) * 3, 2000 * 3, uint8_t{255});
    const Picture small = resize_picture(halves, 100, 1);
    ASSERT_EQ(small.rgb.size(), 300u);
    EXPECT_LE(small.rgb[0], 2);
    EXPECT_LE(small.rgb[3 * 45], 2);
    EXPECT_GE(small.rgb[3 * 55], 253);
    EXPECT_GE(small.rgb[3 * 99], 253);

    const Picture grey{1, 100'001, std::vector<uint8_t>(100'001 * 3, 128)};
    const Picture strip = resize_picture(grey, 1, 10);
    for (const uint8_t v : strip.rgb) EXPECT_NEAR(v, 128, 1);
}

TEST(Pictures, RefusalsHaveAText) {
    for (const std::string& bytes : {std::string("not a picture at all"), std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
                                     png_bytes(4, 3).substr(0, 30)}) {
        const std::string text = error_of([&] { prepare_picture(bytes); });
        EXPECT_NE(text, "(no error)");
        EXPECT_FALSE(text.empty());
    }
}

// A 4x3 PNG whose second data chunk states 2.9 GB: the decoder would grow its buffer to that before
// finding the data missing.
TEST(Pictures, ChunkRunningPastTheEndRefusedBeforeDecoding) {
    std::string bytes = png_bytes(4, 3);
    const size_t end = bytes.rfind("IEND") - 4;
    bytes = bytes.substr(0, end) + std::string("\xAE\x42\x60\x49IDAT\x82", 9);
    EXPECT_EQ(error_of([&] { prepare_picture(bytes); }), "the PNG picture is damaged: a part of it runs past its end");
    // The same picture, whole, still opens.
    EXPECT_EQ(prepare_picture(png_bytes(4, 3)).mime, "image/jpeg");
}

// The decoder unpacks the pixel data into a buffer it grows until the data ends: a picture of one
// pixel whose data unpacks to 64 MiB (a file of about 64 KiB) is refused before it gets there.
TEST(Pictures, DataUnpackingPastItsSizeRefusedBeforeDecoding) {
    const std::string zeros(1 << 16, '\0');
    const std::string too_much = "the PNG picture is damaged: its pixel data unpacks to more than its size holds";
    const std::string broken = "the PNG picture is damaged: its pixel data does not unpack";
    const std::string stream = deflated(zeros, 64 << 20);
    ASSERT_LT(stream.size(), 100'000u);
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"one pixel", png_by_hand(png_header(1, 1, 2, 0), stream), too_much},
        {"in one-byte chunks", png_by_hand(png_header(1, 1, 2, 0), stream.substr(0, 2000), 1), too_much},
        {"interlaced", png_by_hand(png_header(1, 1, 2, 1), stream), too_much},
        // The decoder reads bare deflate data when a CgBI chunk is there.
        {"bare deflate", png_by_hand(png_header(1, 1, 2, 0), deflated(zeros, 64 << 20, -15), 1 << 20,
                                     std::string("\0\0\0\0CgBI\0\0\0\0", 12)),
         too_much},
        {"cut short", png_by_hand(png_header(1, 1, 2, 0), deflated(std::string(4, '\0'), 4).substr(0, 3)), broken},
        {"not deflate data", png_by_hand(png_header(1, 1, 2, 0), std::string("\x78\x9c\xff\xff\xff\xff", 6)), broken},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { decode_picture(c.bytes); }), c.error) << c.what;
}

// Pictures whose data is what their header says still open: interlaced, cut into small chunks, and
// with a few bytes too many at the end, which files in the wild carry.
TEST(Pictures, PngDataOfItsSizeDecodes) {
    // 5x3 RGB, every pixel (x, y) being (10x, 10y, 7); each row starts with filter 0.
    auto row = [](int y, int x0, int dx) {
        std::string out(1, '\0');
        for (int x = x0; x < 5; x += dx) out += std::string{static_cast<char>(10 * x), static_cast<char>(10 * y), 7};
        return out;
    };
    std::string plain;
    for (int y = 0; y < 3; ++y) plain += row(y, 0, 1);
    std::string interlaced;  // the seven passes; those with no pixel in a 5x3 picture have no rows
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes)
        if (p[0] < 5)
            for (int y = p[1]; y < 3; y += p[3]) interlaced += row(y, p[0], p[2]);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"plain", png_by_hand(png_header(5, 3, 2, 0), deflated(plain, plain.size()))},
        {"in one-byte chunks", png_by_hand(png_header(5, 3, 2, 0), deflated(plain, plain.size()), 1)},
        {"interlaced", png_by_hand(png_header(5, 3, 2, 1), deflated(interlaced, interlaced.size()))},
        {"with zeros after", png_by_hand(png_header(5, 3, 2, 0), deflated(plain + std::string(1000, '\0'), plain.size() + 1000))},
    };
    for (const auto& c : cases) {
        const Picture picture = decode_picture(c.bytes);
        ASSERT_EQ(picture.width, 5) << c.what;
        ASSERT_EQ(picture.height, 3) << c.what;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                const uint8_t* px = &picture.rgb[(y * 5 + x) * 3];
                EXPECT_EQ(std::vector<int>(px, px + 3), (std::vector<int>{10 * x, 10 * y, 7})) << c.what << " " << x << "," << y;
            }
    }
}

TEST(Pictures, OverFiftyMegapixelsRefusedByTheHeader) {
    // The headers alone claim the size; nothing is decoded (a real picture of that size would need
    // gigabytes), and at or under the limit the decoder gets the bytes and finds them short.
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {test::png_header_only(10000, 6000), "the picture has 10000x6000 pixels, more than this computer opens"},
        {test::png_header_only(9000, 9000), "the picture has 9000x9000 pixels, more than this computer opens"},
        // Past 1 GiB of pixels the header reader itself refuses.
        {test::png_header_only(30000, 30000), "too large"},
        {test::webp_header_only(8000, 8000), "the picture has 8000x8000 pixels, more than this computer opens"},
        {test::png_header_only(7071, 7071), ""},
    };
    for (const auto& c : cases) {
        const std::string error = error_of([&] { prepare_picture(c.bytes); });
        if (c.error.empty()) {
            EXPECT_EQ(error.find("more than"), std::string::npos) << error;
            EXPECT_NE(error, "(no error)");
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_EQ(picture_size(test::png_header_only(7071, 7071)), std::make_pair(7071, 7071));
}

}  // namespace
}  // namespace corvane

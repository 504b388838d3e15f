// All picture work of the program: decoding PNG, JPEG, GIF, WebP and the other formats the codecs
// read, resampling with a triangle filter and encoding as JPEG. Pure functions on bytes; plain
// blocking work (run it on the blocking pool); failures throw Error with the codec's text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// A decoded picture: 8-bit RGB, rows top to bottom, no padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Pictures with more pixels than this are refused by their header, before any decoding: a small
// crafted file could otherwise ask for gigabytes.
inline constexpr uint64_t kMaxPicturePixels = 50'000'000;

// The width and height a picture's header gives, without decoding it; nothing when the codecs do
// not recognise the bytes.
std::optional<std::pair<int, int>> picture_size(std::string_view bytes);

// Decodes the bytes, the format guessed from them; transparency is dropped. Throws Error carrying
// the decoder's text when the bytes are no picture the codecs read, or when the header gives more
// than kMaxPicturePixels pixels.
Picture decode_picture(std::string_view bytes);

// The largest size that fits `max_side` x `max_side` with the same proportions (each side rounded,
// at least 1); the size itself when its longer side is not over `max_side`.
std::pair<int, int> fit_within(int width, int height, int max_side);

// Resampled to the given size with a triangle filter.
Picture resize_picture(const Picture& picture, int width, int height);

// The picture as a baseline JPEG of the given quality (1-100). Throws Error on a failure.
std::string encode_jpeg(const Picture& picture, int quality);

// What a model is sent for a picture.
struct PreparedPicture {
    std::string mime;  // "image/jpeg"
    std::string data;  // the JPEG in standard Base64 with padding
};

// The longer side at most this many pixels for a model.
inline constexpr int kModelPictureSide = 1568;

// Decodes the bytes, scales a picture whose longer side exceeds 1568 pixels down to fit, and
// encodes it as JPEG of quality 75. Throws Error with the decoder's or encoder's text.
PreparedPicture prepare_picture(std::string_view bytes);

}  // namespace corvane

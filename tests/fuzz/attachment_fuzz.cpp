// Files a person attaches: their kind by their first bytes, whether they are text, and a picture
// decoded by its own bytes (PNG, JPEG, GIF, WebP and the other formats the codecs read), reduced and
// made a JPEG for a model. The first byte is not used; the rest is the file.
//
// Properties: the kind by the first bytes is one of the five and the bytes begin with its
// signature; a NUL among the first 8192 bytes makes them binary, and nothing after those bytes
// changes the answer; a picture is either refused with Error or prepared as a Base64 JPEG of at most
// 1568 pixels on its longer side; a header that claims more than 50 megapixels is refused before any
// decoding.
#include <sodium.h>

#include "core/common/error.hpp"
#include "core/common/file_kinds.hpp"
#include "core/pictures/pictures.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void kinds(std::string_view bytes) {
    if (const auto kind = mime_from_magic(bytes)) {
        const bool fits = (*kind == "image/png" && bytes.starts_with("\x89PNG\r\n\x1a\n")) ||
                          (*kind == "image/jpeg" && bytes.starts_with("\xFF\xD8\xFF")) ||
                          (*kind == "image/gif" && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) ||
                          (*kind == "image/webp" && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") ||
                          (*kind == "application/pdf" && bytes.starts_with("%PDF-"));
        if (!fits) broken("a kind the first bytes do not show", *kind);
    }
    const std::string_view head = bytes.substr(0, 8192);
    const bool binary = looks_binary(bytes);
    if (head.find('\0') != std::string_view::npos && !binary) broken("a NUL byte in text");
    if (binary != looks_binary(head)) broken("bytes past the first 8192 change the text test");
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t, std::string_view bytes) {
    kinds(bytes);
    const auto claimed = picture_size(bytes);
    const bool too_big = claimed && static_cast<uint64_t>(claimed->first) * static_cast<uint64_t>(claimed->second) >
                                        kMaxPicturePixels;
    PreparedPicture prepared;
    try {
        prepared = prepare_picture(bytes);
    } catch (const Error& e) {
        if (too_big && std::string_view(e.what()).find("more than this computer opens") == std::string_view::npos)
            broken("a picture over the limit reached the decoder", e.what());
        return;
    }
    if (too_big) broken("a picture over the limit was prepared");
    std::string jpeg(prepared.data.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(jpeg.data()), jpeg.size(), prepared.data.data(),
                          prepared.data.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        broken("the prepared picture is not Base64");
    jpeg.resize(length);
    const auto size = picture_size(jpeg);
    if (prepared.mime != "image/jpeg" || !jpeg.starts_with("\xFF\xD8\xFF") || !size)
        broken("the prepared picture is not a JPEG");
    if (size->first > kModelPictureSide || size->second > kModelPictureSide || size->first < 1 || size->second < 1)
        broken("the prepared picture is not within 1568 pixels");
}

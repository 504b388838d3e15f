#include "support/test_pictures.hpp"

#include <cstdint>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>

namespace corvane::test {

namespace {

std::vector<uint8_t> gradient(int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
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

std::pair<int, int> picture_size(const std::string& bytes) {
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &n))
        return {0, 0};
    return {w, h};
}

}  // namespace corvane::test

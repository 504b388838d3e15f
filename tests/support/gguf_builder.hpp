// GGUF files made by tests: a header with chosen metadata and no tensors.
//
//   GgufBuilder().text("general.architecture", "llama").u32("llama.block_count", 32).write(path);
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

class GgufBuilder {
public:
    GgufBuilder& version(uint32_t v) {
        version_ = v;
        return *this;
    }
    GgufBuilder& text(std::string_view key, std::string_view value) { return entry(key, 8, str(value)); }
    GgufBuilder& u32(std::string_view key, uint32_t value) { return entry(key, 4, num(value)); }
    GgufBuilder& i32(std::string_view key, int32_t value) { return entry(key, 5, num(value)); }
    GgufBuilder& u64(std::string_view key, uint64_t value) { return entry(key, 10, num(value)); }
    GgufBuilder& f32(std::string_view key, float value) { return entry(key, 6, num(value)); }
    GgufBuilder& boolean(std::string_view key, bool value) { return entry(key, 7, std::string(1, value ? 1 : 0)); }
    GgufBuilder& texts(std::string_view key, const std::vector<std::string>& values) {
        std::string body = num(uint32_t{8}) + num(uint64_t{values.size()});
        for (const auto& v : values) body += str(v);
        return entry(key, 9, body);
    }
    GgufBuilder& u32s(std::string_view key, const std::vector<uint32_t>& values) {
        std::string body = num(uint32_t{4}) + num(uint64_t{values.size()});
        for (auto v : values) body += num(v);
        return entry(key, 9, body);
    }
    // An entry with any type code and the value's bytes as given.
    GgufBuilder& raw(std::string_view key, uint32_t type, std::string value_bytes) { return entry(key, type, value_bytes); }

    std::string bytes() const {
        std::string out = "GGUF" + num(version_) + num(uint64_t{0}) + num(uint64_t{count_});
        return out + body_;
    }
    void write(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes();
    }

    template <class T>
    static std::string num(T value) {
        std::string out(sizeof(T), '\0');
        std::memcpy(out.data(), &value, sizeof(T));
        return out;
    }
    static std::string str(std::string_view s) { return num(uint64_t{s.size()}) + std::string(s); }

private:
    GgufBuilder& entry(std::string_view key, uint32_t type, const std::string& value) {
        body_ += str(key) + num(type) + value;
        ++count_;
        return *this;
    }

    uint32_t version_ = 3;
    uint64_t count_ = 0;
    std::string body_;
};

}  // namespace corvane::test

// A file-system path as a member of a record: written as its text, bytes that are not UTF-8
// replaced by U+FFFD; read from a string as given. Include it after record_codec.hpp, only from the
// .cpp files whose records hold a path.
#pragma once
#include <filesystem>
#include <string>

#include "core/common/text.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

template <>
struct Codec<std::filesystem::path> {
    static std::filesystem::path read(const Value& v, Format fmt) { return Codec<std::string>::read(v, fmt); }
    static std::filesystem::path read_json(JsonReader& r) { return Codec<std::string>::read_json(r); }
    static Value write(const std::filesystem::path& p, Format) { return Value::of_text(utf8_lossy(p.native())); }
    static void write_json(std::string& out, const std::filesystem::path& p) {
        append_json_string(out, utf8_lossy(p.native()));
    }
};

}  // namespace corvane::rec

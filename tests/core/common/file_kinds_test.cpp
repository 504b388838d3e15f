// File kinds: types from first bytes, from names (the media-types table), of files on disk, and the
// text-or-binary test.
#include "core/common/file_kinds.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(FileKinds, MimeFromMagic) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> type;
    };
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\n rest"s, "image/png"},
        {"\x89PNG\r\n\x1A"s, std::nullopt},  // one byte short
        {"\xFF\xD8\xFF"s, "image/jpeg"},
        {"\xFF\xD8"s, std::nullopt},
        {"GIF87a", "image/gif"},
        {"GIF89a...", "image/gif"},
        {"GIF88a", std::nullopt},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\0\0\0WEBP"s, "image/webp"},
        {"RIFF\x10\0\0\0WAVE"s, std::nullopt},
        {"RIFF\x10\0\0\0WEB"s, std::nullopt},
        {"%PDF-1.7", "application/pdf"},
        {"%PDF", std::nullopt},
        {"", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_from_magic(c.bytes), c.type) << c.bytes;
}

TEST(FileKinds, MimeForNameUsesTheMediaTypesTable) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"notes.txt", "text/plain"},
        {"data.csv", "text/csv"},
        {"page.html", "text/html"},
        {"a.json", "application/json"},
        {"photo.JPG", "image/jpeg"},
        {"Photo.JpEg", "image/jpeg"},
        {"report.pdf", "application/pdf"},
        {"archive.tar.gz", "application/gzip"},
        {"run.sh", "application/x-sh"},  // the first of the table's two lines for "sh"
        {"dir/sub.v2/picture.png", "image/png"},
        {"README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"file.cvn-unknown", "application/octet-stream"},
        {"x.json;", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mime_for_name(name), type) << name;
}

TEST(FileKinds, SniffFileHeadPrefersContentToName) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    EXPECT_EQ(sniff_file_head(write("photo.txt", "\xFF\xD8\xFF\xE0 jpeg data follows")), "image/jpeg");
    EXPECT_EQ(sniff_file_head(write("notes.txt", "just words")), "text/plain");
    EXPECT_EQ(sniff_file_head(write("empty.pdf", "")), "application/pdf");
    EXPECT_EQ(sniff_file_head(write("doc", "%PDF-1.4\n")), "application/pdf");
    EXPECT_EQ(sniff_file_head(dir / "missing.png"), "image/png");
    EXPECT_EQ(sniff_file_head(dir.path()), "application/octet-stream");  // a folder reads as no bytes
}

TEST(FileKinds, LooksBinary) {
    std::string mostly_text(100, 'a');
    std::string five_bad = mostly_text.substr(0, 95) + std::string(5, '\xFF');  // 5 of 100: text
    std::string six_bad = mostly_text.substr(0, 94) + std::string(6, '\xFF');   // 6 of 100: binary
    std::string late_nul = std::string(8192, 'a') + '\0';
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"plain text\n", false},
        {"caf\xC3\xA9 \xE2\x82\xAC", false},
        {"a\0b"s, true},
        {five_bad, false},
        {six_bad, true},
        {"\xFF", true},
        {"\xEF\xBF\xBD", true},  // a replacement character in the bytes counts as one
        {late_nul, false},       // only the first 8192 bytes are looked at
    };
    for (const auto& [bytes, binary] : cases) EXPECT_EQ(looks_binary(bytes), binary) << bytes.substr(0, 40);
}

}  // namespace
}  // namespace corvane

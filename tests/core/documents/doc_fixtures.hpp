// Small Word and OpenDocument files for the documents tests, built in the tests.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "core/documents/zip_container.hpp"

namespace corvane::test {

inline std::string docx_xml(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           body + R"(</w:body></w:document>)";
}

inline std::string odt_xml(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content><office:body><office:text>)" + body +
           R"(</office:text></office:body></office:document-content>)";
}

// A .docx whose body is `body`, with a styles part beside it.
inline void write_docx(const fs::path& path, const std::string& body) {
    write_new_zip(path, {{"[Content_Types].xml", "<Types/>"},
                         {"word/styles.xml", "<w:styles>kept</w:styles>"},
                         {"word/document.xml", docx_xml(body)}});
}

inline void write_odt(const fs::path& path, const std::string& body) {
    write_new_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.text", true},
                         {"styles.xml", "<office:styles/>"},
                         {"content.xml", odt_xml(body)}});
}

// What python3's own ZIP reader sees of every entry: name, method, CRC, sizes, time, attributes and
// the raw (compressed) bytes as hex, one line each.
inline std::string zip_listing(const fs::path& path) {
    std::string script =
        "import sys, zipfile, struct\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "f = open(sys.argv[1], 'rb')\n"
        "for i in z.infolist():\n"
        "    f.seek(i.header_offset)\n"
        "    h = f.read(30)\n"
        "    n, e = struct.unpack('<HH', h[26:30])\n"
        "    f.seek(i.header_offset + 30 + n + e)\n"
        "    raw = f.read(i.compress_size)\n"
        "    print(i.filename, i.compress_type, i.CRC, i.compress_size, i.file_size, i.date_time, oct(i.external_attr >> 16), raw.hex())\n";
    FILE* p = ::popen(("python3 - '" + path.string() + "' <<'EOF'\n" + script + "EOF\n").c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

}  // namespace corvane::test

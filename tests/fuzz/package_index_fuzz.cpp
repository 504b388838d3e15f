// The package indexes the node reads to install Node.js and uv: the Node.js release index
// (dist/index.json), the Node.js checksum list (SHASUMS256.txt), and the Python package index's
// answer for uv. The first byte picks the reader (its value modulo 4; the checksum list is read as
// given, and with a line of the archive's own appended); the rest is the answer's body.
//
// Properties: no reader throws but the uv reader, which throws only an Error with one of its texts;
// the Node.js version is the "version" text of the first release whose "lts" is a text; a checksum
// is a non-empty UTF-8 word (no blank or tab) that begins a line ending with the archive's name, and
// the appended line's checksum is found when nothing before it ends with that name; the uv wheel is
// a ".whl" for manylinux_2_17_x86_64 of the release info.version names, with a checksum.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/runtime/components.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

constexpr std::string_view kArchive = "node-v22.21.1-linux-x64.tar.xz";
constexpr std::string_view kAppendedSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void node_index(std::string_view body) {
    std::optional<std::string> version;
    try {
        version = newest_node_lts(body);
    } catch (const std::exception& e) {
        broken("the release index reader threw", e.what());
    }
    std::optional<std::string> expected;
    const nlohmann::json index = try_parse_json_strict(body);
    if (index.is_array())
        for (const auto& entry : index) {
            if (!entry.is_object() || !entry.contains("lts") || !entry.at("lts").is_string()) continue;
            if (entry.contains("version") && entry.at("version").is_string()) expected = entry.at("version").get<std::string>();
            break;
        }
    if (version != expected) broken("a version other than the newest LTS release's", body);
}

void sums(std::string_view body, bool appended) {
    std::string text(body);
    if (appended) text += "\n" + std::string(kAppendedSum) + "  " + std::string(kArchive) + "\n";
    std::optional<std::string> sum;
    try {
        sum = published_node_sha256(text, kArchive);
    } catch (const std::exception& e) {
        broken("the checksum list reader threw", e.what());
    }
    const std::string lossy = utf8_lossy(body);
    if (appended && lossy.find(kArchive) == std::string::npos && sum != kAppendedSum)
        broken("the appended checksum passed over", body);
    if (!sum) return;
    if (sum->empty() || sum->find_first_of(" \t\n") != std::string::npos || !utf8_valid(*sum))
        broken("a checksum that is not one word", *sum);
    const std::string all = utf8_lossy(text);
    bool found = false;
    for_each_line(all, [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.ends_with(kArchive) && trim_whitespace(line).starts_with(*sum)) found = true;
        return !found;
    });
    if (!found) broken("a checksum from no line of the archive", *sum);
}

void uv(std::string_view body) {
    UvWheel wheel;
    try {
        wheel = uv_wheel_of(body);
    } catch (const Error& e) {
        const std::string_view text = e.what();
        if (!text.starts_with("error decoding response body: ") && text != "no build of uv for this computer on PyPI" &&
            !text.starts_with("no checksum published for "))
            broken("the uv reader refused with another text", text);
        return;
    } catch (const std::exception& e) {
        broken("the uv reader threw something else than an Error", e.what());
    }
    const nlohmann::json doc = try_parse_json_strict(body);
    if (!doc.is_object()) broken("a wheel from an answer that is not a JSON object", body);
    const nlohmann::json* info = doc.contains("info") && doc.at("info").is_object() ? &doc.at("info") : nullptr;
    const nlohmann::json named = info ? info->value("version", nlohmann::json()) : nlohmann::json();
    if (wheel.version != (named.is_string() ? named.get<std::string>() : std::string()))
        broken("a wheel of another release than info.version", body);
    if (!wheel.file_name.ends_with(".whl") || wheel.file_name.find("manylinux_2_17_x86_64") == std::string::npos)
        broken("a wheel for another computer", wheel.file_name);
    if (wheel.sha256.empty()) broken("a wheel without its checksum", body);
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 4) {
        case 0: node_index(rest); break;
        case 1: sums(rest, false); break;
        case 2: sums(rest, true); break;
        case 3: uv(rest); break;
    }
}

}  // namespace corvane::fuzz

// What housekeeping reads from outside: interface pack key texts, signature texts, pack archives,
// active.json, the published pack list, the update manifest, links to open and the storage clean-up's
// body. The first byte picks the reader; the rest is what it reads.
//
// Properties: a key is only ever the first line that is no comment, as strict base64 of 32 bytes; a
// signature that no key made never verifies, and refusals carry only the documented texts; an archive
// yields only checked names, at most 2000 files and 80 MiB, always with index.html and app.js; the list
// never picks an entry for another version or one beaten by a later seq; the update answer always has
// its seven members and newer-than is never true both ways; an accepted link is trimmed, bounded and
// free of control characters; the clean-up acts only on the two folders and on leftover names.
#include <nlohmann/json.hpp>

#include "core/account/service/update_check.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "core/housekeeping/pack_update.hpp"
#include "core/housekeeping/storage.hpp"
#include "core/housekeeping/ui_pack.hpp"
#include "core/record/json_body.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/handlers/open_url.hpp"
#include "server/api/records/node_records.hpp"

namespace corvane::fuzz {
namespace {

using nlohmann::json;

void key_text(std::string_view text) {
    const auto key = key_from_key_text(text);
    if (!key) return;
    std::optional<std::string_view> first;
    for_each_line(text, [&](std::string_view line) {
        line = trim_whitespace(line);
        if (line.empty() || line.starts_with('#')) return true;
        first = line;
        return false;
    });
    if (!first || base64_decode(*first) != std::string(key->begin(), key->end())) broken("a key from another line", text);
}

void signature(std::string_view sig) {
    PublicKey key{};
    key[0] = 1;
    try {
        verify_ui_pack_signature(key, "1.0.0", 7, std::string(64, 'a'), sig);
        broken("a signature nobody made verified", sig);
    } catch (const Error& e) {
        const std::string_view text = e.what();
        if (text != "signature is not base64" && text != "signature does not match") broken("an odd refusal", text);
    }
}

void archive(std::string_view bytes) {
    PackFiles files;
    try {
        files = unpack_ui_pack(bytes);
    } catch (const Error&) {
        return;
    }
    if (files.size() > kMaxPackFiles || !files.contains("index.html") || !files.contains("app.js"))
        broken("a pack that is not whole");
    uint64_t total = 0;
    std::string stripped;
    for (const auto& [name, content] : files) {
        total += content.size();
        if (ui_pack_entry_name(name, stripped) != name || !utf8_valid(name)) broken("an unchecked name", name);
    }
    if (total > kMaxPackBytes) broken("a pack too large");
}

void pack_list(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    const PackListChoice choice = choose_ui_pack(value);
    if (choice.withdraw == choice.entry.has_value()) broken("a list that both withdraws and installs", text);
    if (choice.entry) {
        if (choice.entry->app != "1.0.0") broken("an entry for another version", text);
        for (const json& entry : value.at("packs"))
            if (pack_entry_of(entry).app == "1.0.0" && pack_entry_of(entry).seq > choice.entry->seq)
                broken("not the newest entry", text);
    }
    (void)read_active_pack_record(text);
}

void manifest(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        const json answer = update_answer(value, "http://h/version.json");
        if (answer.size() != 7 || !answer["latest"].is_string() || !answer["newer"].is_boolean())
            broken("an answer of another shape", text);
    }
    const size_t cut = text.find('\0');
    const std::string_view a = text.substr(0, cut);
    const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (is_newer_version(a, b) && is_newer_version(b, a)) broken("newer both ways", text);
}

void link(std::string_view url) {
    const std::optional<std::string> accepted = openable_link(url);
    if (!accepted) return;
    if (accepted->size() > 2000 || trim_whitespace(*accepted) != *accepted) broken("an untrimmed or long link", url);
    for (unsigned char c : *accepted)
        if (c < 0x20 || c == 0x7F) broken("a control character", url);
}

void clearing(std::string_view body) {
    StorageClear clear;
    try {
        clear = read_json_body<StorageClear>("application/json", body);
    } catch (const Error&) {
        return;
    }
    static const AppPaths paths = [] {
        AppPaths p;
        p.data_dir = scratch_path() / "data";
        p.account_dir = scratch_path() / "account";
        std::filesystem::create_directories(p.data_dir / "runtime");
        return p;
    }();
    // A guard file beside the data folder: nothing may ever reach it.
    static const std::filesystem::path guard = [] {
        const auto file = scratch_path() / "guard";
        write_file(file, "kept");
        return file;
    }();
    try {
        if (!clear.leftover.empty())
            clear_runtime_leftover(paths, clear.leftover);
        else
            clear_storage_dir(paths, clear.dir);
    } catch (const Error&) {
    }
    if (!std::filesystem::exists(guard) || !std::filesystem::exists(paths.data_dir / "runtime"))
        broken("the clean-up left its folders", body);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 7) {
        case 0: key_text(rest); break;
        case 1: signature(rest); break;
        case 2: archive(rest); break;
        case 3: pack_list(rest); break;
        case 4: manifest(rest); break;
        case 5: link(rest); break;
        case 6: clearing(rest); break;
    }
}

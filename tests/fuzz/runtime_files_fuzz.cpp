// What the managed runtimes read from outside: zip archives (unpacked below a folder, or members
// read whole), the update manifest with its signature, the names of picked or downloaded files (uv
// wheel, model runner and Node.js archives), the release service's listing with its digests, the package installer's lines, the model hub's tree
// entries, the body of the load-file request, and a runner's output read line by line. The first
// byte picks the reader; the rest is what it reads.
//
// Properties: unpacking writes nothing outside its folder and an archive we packed ourselves unpacks
// as it was; members read back as packed; a manifest's checksums are trusted only when our own key
// signed exactly those bytes; a listing vouches only with one lower-case SHA-256 that it gave as
// "sha256:<hex>" for the one asset of the asked name; names are taken only in the shapes the readers document, and refused
// with their documented texts; package progress never passes its total; the hub's picture parts are
// root-level GGUF names; the line reader gives UTF-8 lines without line ends, no longer than asked,
// that join back to the output.
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/documents/zip_container.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/copies.hpp"
#include "core/local/hub_files.hpp"
#include "core/local/load_file.hpp"
#include "core/runtime/release_sources.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

std::string_view text_of(const std::exception& e) { return e.what(); }

// The input as two texts: up to the first NUL byte, and after it.
std::pair<std::string_view, std::string_view> two_parts(std::string_view input) {
    const size_t cut = input.find('\0');
    if (cut == std::string_view::npos) return {input, {}};
    return {input.substr(0, cut), input.substr(cut + 1)};
}

// ---- zip archives -----------------------------------------------------------------------------------

const fs::path& archive_file() {
    static const fs::path file = scratch_path() / "archive.zip";
    return file;
}

// Everything below `folder` as relative path -> file bytes ("<dir>" for a folder, "-> target" for a link,
// "<special>" for anything else; a file over 1 MiB by its size only, so a large one is never read whole).
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(folder).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "<dir>";
        else if (!it->is_regular_file()) out[rel] = "<special>";
        else if (const auto size = it->file_size(ec); ec || size > (1u << 20)) out[rel] = "<" + std::to_string(size) + " bytes>";
        else out[rel] = read_file(it->path());
    }
    return out;
}

// Unpacks into a folder beside a file of its own; neither that file nor anything else beside the
// folder may change. A refusal names the archive.
std::optional<std::map<std::string, std::string>> unpack(std::string_view bytes_for_report) {
    static BlockingPool blocking(1);
    const fs::path area = scratch_path() / "unpack";
    const fs::path destination = area / "into";
    remove_all_quietly(area);
    create_dirs(destination);
    write_file(area / "beside", "left alone");
    const auto before = listing(area);
    std::optional<std::map<std::string, std::string>> unpacked;
    try {
        run_async(unpack_archive(archive_file(), destination, blocking));
        unpacked = listing(destination);
    } catch (const Error& e) {
        if (std::string_view(e.what()).empty() || std::string_view(e.what()).size() > 4096)
            broken("an unpack refusal without a text of bounded size", e.what());
    }
    auto after = listing(area);
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("into/") || entry.first == "into"; });
    auto expected = before;
    expected.erase("into");
    if (after != expected) broken("unpacking changed something outside its folder", bytes_for_report);
    for (const auto& [rel, what] : listing(destination)) {
        if (!what.starts_with("-> ")) continue;
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(destination / rel, ec);
        const fs::path root = fs::canonical(destination);
        if (!ec && !real.lexically_relative(root).empty() && *real.lexically_relative(root).begin() == "..")
            broken("an unpacked link leads outside its folder", rel);
    }
    return unpacked;
}

void zip_as_given(std::string_view bytes, bool members) {
    write_file(archive_file(), bytes);
    if (members) {
        try {
            read_zip_members(archive_file(), [](std::string_view name) { return !name.ends_with("/"); });
        } catch (const Error&) {
        }
        return;
    }
    // Only zip archives are unpacked here: the tar kinds go to the system's tar.
    const ArchiveKind kind = archive_kind(archive_file());
    if (kind == ArchiveKind::Zip || kind == ArchiveKind::Unknown) unpack(bytes);
}

// Entries of our own making, one per line "<name>\t<bytes>": a plain relative name unpacks and reads
// back as it was packed.
void zip_packed(std::string_view spec, bool stored) {
    std::vector<NewZipEntry> entries;
    std::map<std::string, std::string> want;
    for_each_line(spec, [&](std::string_view line) {
        const size_t tab = line.find('\t');
        std::string name(line.substr(0, tab));
        std::string data(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
        // Printable ASCII: the reader converts other names by the locale's rules.
        if (name.empty() || name.size() > 40 || name.find('\\') != std::string::npos ||
            std::any_of(name.begin(), name.end(), [](char c) { return c < 0x20 || c > 0x7e; }))
            return true;
        for (const auto& part : fs::path(name))
            if (part == "." || part == ".." || part.empty()) return true;
        if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string::npos) return true;
        // A name that is the folder of another is no file of its own.
        for (const auto& [other, _] : want)
            if (other.starts_with(name + "/") || name.starts_with(other + "/") || other == name) return true;
        want[name] = data;
        entries.push_back({name, data, stored});
        return entries.size() < 8;
    });
    if (entries.empty()) return;
    write_new_zip(archive_file(), entries);

    std::map<std::string, std::string> members;
    try {
        for (auto& [name, bytes] : read_zip_members(archive_file(), [](std::string_view) { return true; }))
            members[name] = bytes;
    } catch (const Error& e) {
        broken("members of an archive we packed do not read", e.what());
    }
    if (members != want) broken("members read back otherwise than packed", spec);

    auto unpacked = unpack(spec);
    if (!unpacked) broken("an archive we packed does not unpack", spec);
    for (const auto& [name, data] : want) {
        auto it = unpacked->find(fs::path(name).lexically_normal().string());
        if (it == unpacked->end() || it->second != data) broken("a packed file unpacks otherwise", name);
    }
}

// ---- the update manifest ----------------------------------------------------------------------------

struct SigningKey {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    std::string public_hex;
    SigningKey() {
        if (sodium_init() < 0) broken("libsodium does not start");
        unsigned char seed[crypto_sign_SEEDBYTES] = {7};
        crypto_sign_seed_keypair(public_key, secret_key, seed);
        char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
        public_hex = hex;
    }
    std::string sign(std::string_view body) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(), secret_key);
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        return b64;
    }
};

// The manifest read with: its own signature (mode 0), a signature of other bytes (1), or the input's
// second part as the signature (2), under our key.
void manifest(std::string_view input, int mode) {
    static const SigningKey key;
    auto [body, given] = two_parts(input);
    std::string signature;
    if (mode == 0) signature = key.sign(body);
    else if (mode == 1) signature = key.sign(std::string(body) + " ");
    else signature = std::string(given);
    const UpdateManifest m = read_update_manifest_text(body, signature, key.public_hex);
    if (!is_build_tag(m.build)) broken("a manifest gave a build that is no build tag", m.build);
    if (!m.readable && (m.runtime_sha256 || m.converter_sha256)) broken("an unreadable manifest gave checksums", body);
    if (mode != 0 && (m.runtime_sha256 || m.converter_sha256)) broken("checksums trusted without our signature", body);
    for (const auto& sha : {m.runtime_sha256, m.converter_sha256})
        if (sha && (sha->size() != 64 || sha->find_first_not_of("0123456789abcdef") != std::string::npos))
            broken("a trusted checksum that is no lower-case SHA-256", *sha);
    if (mode != 0 || !m.readable) return;
    // Signed by us: the manifest's own checksums are trusted when they are SHA-256 texts.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    const auto member = doc.find("runtime_sha256");
    const auto sha256_text = [](const std::string& t) {
        return t.size() == 64 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    if (member != doc.end() && member->is_string() && sha256_text(member->get<std::string>()) && !m.runtime_sha256)
        broken("a checksum signed by our key was not trusted", body);
}

// ---- the release listing ------------------------------------------------------------------------------

// The listing asked for the asset named by the input's second part (or the runner archive's name).
void release_listing(std::string_view input) {
    auto [body, asked] = two_parts(input);
    const std::string name = asked.empty() ? runner_archive_name(kDefaultRunnerBuild) : std::string(asked);
    const std::optional<std::string> sha = published_sha256(body, name);
    if (!sha) return;
    if (sha->size() != 64 || sha->find_first_not_of("0123456789abcdef") != std::string::npos)
        broken("a published checksum that is no lower-case SHA-256", *sha);
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("assets") || !doc["assets"].is_array())
        broken("a checksum from a listing without assets", body);
    size_t named = 0;
    bool given = false;
    for (const auto& asset : doc["assets"]) {
        if (!asset.is_object() || !asset.contains("name") || asset["name"] != name) continue;
        ++named;
        const auto digest = asset.find("digest");
        if (digest != asset.end() && digest->is_string() && ascii_lower(digest->get<std::string>()) == "sha256:" + *sha &&
            digest->get<std::string>().starts_with("sha256:"))
            given = true;
    }
    if (named != 1) broken("a checksum trusted for a name the listing does not give once", body);
    if (!given) broken("a checksum the listing did not publish for that asset", body);
}

// ---- file names -------------------------------------------------------------------------------------

void names(std::string_view name) {
    if (auto version = uv_wheel_version(fs::path(std::string(name)))) {
        const std::string file = path_file_name(fs::path(std::string(name)));
        if (version->empty() || !(version->front() >= '0' && version->front() <= '9') ||
            !file.starts_with("uv-" + *version) || version->find('-') != std::string::npos || !file.ends_with(".whl"))
            broken("a uv wheel version out of its name", name);
    }
    try {
        auto [build, flavour] = runner_archive_build(name);
        if (!name.starts_with("llama-" + build + "-bin-ubuntu-") || !name.ends_with(".tar.gz") || flavour.empty())
            broken("a runner build out of its name", name);
        if (flavour.find("arm64") != std::string::npos) broken("a runner for another processor accepted", name);
    } catch (const Error& e) {
        const std::string_view text = text_of(e);
        if (!text.starts_with("That is not a model runner for this computer.") && !text.starts_with("That runner is build "))
            broken("a runner name refused with another text", text);
    }
    try {
        const std::string version = node_archive_version(name);
        if (!version.starts_with("v") || name.find(version) == std::string_view::npos)
            broken("a Node.js version out of its name", name);
    } catch (const Error& e) {
        if (!text_of(e).starts_with("That is not Node.js for this computer.")) broken("a Node.js name refused with another text", text_of(e));
    }
}

// ---- installer lines ---------------------------------------------------------------------------------

void tracker(std::string_view lines) {
    PackageDownloadTracker t = package_tracker_new(scratch_path() / "no-net-dev");
    for_each_line(lines, [&](std::string_view line) {
        package_tracker_line(t, line);
        return true;
    });
    const PackageProgress p = package_tracker_progress(t);
    if (p.completed > p.total) broken("package progress passed its total", lines);
    if (p.fetching > t.sizes.size()) broken("more packages fetching than announced", lines);
}

// ---- the hub's tree ------------------------------------------------------------------------------------

void hub_tree(std::string_view text) {
    const auto tree = nlohmann::json::parse(text, nullptr, false);
    if (tree.is_discarded()) return;
    const auto entries = tree.is_array() ? tree : nlohmann::json::array({tree});
    for (const auto& entry : entries) {
        hub_entry_size(entry);
        if (auto name = root_gguf_name(entry))
            if (!name->ends_with(".gguf") || name->find('/') != std::string::npos) broken("a root GGUF name", *name);
    }
    const auto candidates = picture_part_candidates(tree);
    for (const auto& c : candidates) {
        if (!root_gguf_name(nlohmann::json{{"path", c}})) broken("a picture part that is no root GGUF name", c);
        if (!ascii_lower(c).starts_with("mmproj")) broken("a picture part without the mmproj prefix", c);
    }
    if (auto chosen = choose_picture_part(candidates))
        if (std::find(candidates.begin(), candidates.end(), *chosen) == candidates.end())
            broken("a picture part chosen from outside the candidates", *chosen);
}

// ---- the load-file request ------------------------------------------------------------------------------

void load_request(std::string_view body) {
    try {
        const LoadReq req = read_json_body<LoadReq>("application/json", body);
        for (const auto& f : req.files)
            if (!utf8_valid(f.file)) broken("a file name of the request is not UTF-8", body);
    } catch (const Error& e) {
        if (!e.plain_text() || (e.status() != 400 && e.status() != 415 && e.status() != 422))
            broken("a request refusal of another kind", e.what());
    }
}

// ---- runner output ---------------------------------------------------------------------------------------

// The reference: the output split at line feeds, a "\r" before one dropped, a last line without one given too.
std::vector<std::string> split_lines(std::string_view bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t nl = bytes.find('\n', at);
        std::string line(bytes.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// The output of a child (`cat` of the bytes) read as text lines; a line limit of 8 to 71 bytes with
// the choice's high bits, none with bit 0x80 unset.
void output_lines(uint8_t choice, std::string_view bytes) {
    const fs::path file = scratch_path() / "output";
    write_file(file, bytes);
    const bool cut = choice & 0x80;
    const size_t limit = 8 + ((choice >> 3) & 0xF) * 4;
    std::vector<std::string> lines;
    run_async([&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        ChildOptions options;
        options.argv = {"cat", file.string()};
        options.pipe_stderr = false;
        auto child = ChildProcess::start(executor, options);
        if (cut) child->out().set_max_line(limit);
        while (auto line = co_await child->out().read_line()) lines.push_back(std::move(*line));
        co_await child->wait();
    }());
    const auto reference = split_lines(bytes);
    for (const auto& line : lines) {
        if (!utf8_valid(line)) broken("an output line that is not UTF-8", line);
        if (line.find('\n') != std::string::npos) broken("an output line holding a line feed", line);
        // A cut line is cut at a character boundary before invalid bytes are replaced (1 byte -> 3).
        if (cut && line.size() > 3 * limit) broken("an output line longer than its limit", line);
    }
    if (cut) {
        if (lines.size() > reference.size()) broken("more output lines than the output holds", bytes);
        return;
    }
    if (lines.size() != reference.size()) broken("output lines lost or made up", bytes);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != utf8_lossy(reference[i])) broken("an output line read otherwise", reference[i]);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice & 0x7) {
        case 0: zip_as_given(rest, (choice & 0x08) != 0); break;
        case 1: zip_packed(rest, (choice & 0x08) != 0); break;
        case 2:
            if ((choice >> 3) % 4 == 3) release_listing(rest);
            else manifest(rest, (choice >> 3) % 4);
            break;
        case 3: names(rest); break;
        case 4: tracker(rest); break;
        case 5: hub_tree(rest); break;
        case 6: load_request(rest); break;
        default: output_lines(choice, rest); break;
    }
}

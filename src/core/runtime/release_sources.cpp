/*
 * Builds the download addresses of the runtimes and settles which SHA-256 a downloaded archive has
 * to match. The update manifest gives a build name, taken even without a signature, and checksums,
 * taken only with a signature that verifies. The checksum of a build is looked for in the pins of
 * the environment, then in the built-in table (runner only), then in the manifest.
 * trusted_or_published_sha256 takes that outcome and asks the release listing only when it is
 * empty. An empty result at the end means that no source vouches for the file.
 */
#include "core/runtime/release_sources.hpp"

#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/runtime/downloads.hpp"

namespace corvane {

namespace {

// The update key of the released program (an Ed25519 public key in hex). The release fills it in;
// without one, only pinned builds run.
constexpr const char* kBuiltInUpdateKey = "";

// Checksums of the runner archives the program was released with, by build. The release fills them in.
const std::map<std::string, std::string, std::less<>>& built_in_runner_pins() {
    static const std::map<std::string, std::string, std::less<>> pins{{"b11669", ""}};
    return pins;
}

// Accepts both letter cases; callers pass the text through lower() afterwards, so that checksums
// from different sources compare equal as text.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "b<n>=<hex>,b<m>=<hex>" of an environment variable; malformed pieces are passed over.
std::optional<std::string> pin_from_env(EnvName variable, std::string_view build) {
    const char* value = env_text(variable);
    if (!value) return std::nullopt;
    std::string_view rest = value;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view piece = trim_whitespace(rest.substr(0, comma));
        // Moves on before the piece is judged, so that the `continue` below cannot loop on the
        // same piece. Without a comma the piece is the whole rest, and this empties it.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view tag = trim_whitespace(piece.substr(0, eq));
        std::string_view hex = trim_whitespace(piece.substr(eq + 1));
        // The first piece that fits wins. For "b12=xyz, b12=<64 hex digits>" and build b12, the
        // first piece fails the checksum test and the second is returned in lower case.
        if (tag == build && is_build_tag(tag) && is_sha256_hex(hex)) return lower(hex);
    }
    return std::nullopt;
}

// MG_RELEASES_URL, default https://github.com
std::string release_downloads_url() {
    return address_from_env("MG_RELEASES_URL", "https://github.com");
}

// The release service's listings: MG_RELEASES_API_URL; else MG_RELEASES_URL when that is set (a
// mirror or a local fake serves both); else https://api.github.com.
std::string release_listing_base_url() {
    // A variable that is set but empty counts as unset here and falls through to the next choice.
    if (const char* api = env_text("MG_RELEASES_API_URL"); api && *api)
        return address_from_env("MG_RELEASES_API_URL", "");
    if (const char* releases = env_text("MG_RELEASES_URL"); releases && *releases) return release_downloads_url();
    return "https://api.github.com";
}

}  // namespace

std::string node_dist_url() {
    return address_from_env("MG_NODE_DIST_URL", "https://nodejs.org");
}
std::string pypi_url() {
    return address_from_env("MG_PYPI_URL", "https://pypi.org");
}
std::string torch_cpu_index_url() {
    return address_from_env("MG_TORCH_INDEX_URL", "https://download.pytorch.org") + "/whl/cpu";
}

std::string runner_archive_name(std::string_view build) {
    return fmt::format("llama-{}-bin-ubuntu-vulkan-x64.tar.gz", build);
}

std::string runner_archive_url(std::string_view build) {
    return fmt::format("{}/ggml-org/llama.cpp/releases/download/{}/{}", release_downloads_url(), build,
                       runner_archive_name(build));
}

std::string converter_archive_name(std::string_view build) {
    return fmt::format("{}.tar.gz", build);
}

std::string converter_archive_url(std::string_view build) {
    return fmt::format("{}/ggml-org/llama.cpp/archive/refs/tags/{}", release_downloads_url(),
                       converter_archive_name(build));
}

namespace {

// "<listings>/repos/ggml-org/llama.cpp/releases/tags/<build>"
std::string runner_release_listing_url(std::string_view build) {
    return fmt::format("{}/repos/ggml-org/llama.cpp/releases/tags/{}", release_listing_base_url(), build);
}

}  // namespace

bool is_build_tag(std::string_view text) {
    // The length test comes first, so text[0] is never read from an empty text. "b" alone (1
    // character) and "b" with 11 digits (12) fail. Digits only also means that a tag which passes
    // adds no "/" or ".." to the URLs built from it.
    if (text.size() < 2 || text.size() > 11 || text[0] != 'b') return false;
    for (char c : text.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {

// Whether the base64 signature of `body` verifies under the Ed25519 public key given in hex.
bool manifest_signature_ok(std::string_view body, std::string_view signature_b64, std::string_view key_hex) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return false;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    size_t key_len = 0;
    std::string key_text(trim_whitespace(key_hex));
    // With a null end pointer the decoder refuses text that it cannot read to its end; the length
    // test then refuses keys that are too short. A full key is 32 bytes, so 64 hex digits.
    if (sodium_hex2bin(key, sizeof key, key_text.data(), key_text.size(), nullptr, &key_len, nullptr) != 0 ||
        key_len != sizeof key)
        return false;
    unsigned char signature[crypto_sign_BYTES];
    size_t sig_len = 0;
    std::string sig_text(trim_whitespace(signature_b64));
    // The same two tests for the 64 signature bytes, in standard base64 with padding: 88
    // characters. White space around them, such as a closing line break, is trimmed above, since
    // the decoder would refuse it.
    if (sodium_base642bin(signature, sizeof signature, sig_text.data(), sig_text.size(), nullptr, &sig_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        sig_len != sizeof signature)
        return false;
    // The signature covers the bytes exactly as received, so `body` must not be parsed and written
    // out again before this.
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                       key) == 0;
}

// The update key: MG_UPDATE_KEY (hex) when set, else the built-in one.
std::string update_key_hex() {
    const char* value = env_text("MG_UPDATE_KEY");
    // Text from the variable replaces the built-in key even when it is empty, and under an empty
    // key no manifest checksum is accepted.
    return value ? std::string(value) : std::string(kBuiltInUpdateKey);
}

}  // namespace

UpdateManifest read_update_manifest_text(std::string_view body, std::string_view signature_b64,
                                         std::string_view key_hex) {
    // Starts with the default build and `readable` false, which is what the returns before
    // `readable` is set hand back.
    UpdateManifest manifest;
    nlohmann::json doc = try_parse_json_strict(body);
    if (!doc.is_object()) return manifest;
    auto build = doc.find("runtime_build");
    if (build == doc.end() || !build->is_string() || !is_build_tag(build->get_ref<const std::string&>()))
        return manifest;
    // Set before the signature is looked at: an unsigned manifest may pick the build, yet that
    // build still needs a checksum from another source.
    manifest.build = build->get<std::string>();
    manifest.readable = true;
    if (signature_b64.empty() || key_hex.empty() || !manifest_signature_ok(body, signature_b64, key_hex)) return manifest;
    // The checksums are judged one by one: a missing or malformed one stays empty and the other
    // still counts.
    auto sha = [&doc](const char* member) -> std::optional<std::string> {
        auto it = doc.find(member);
        if (it == doc.end() || !it->is_string() || !is_sha256_hex(it->get_ref<const std::string&>())) return std::nullopt;
        return lower(it->get_ref<const std::string&>());
    };
    manifest.runtime_sha256 = sha("runtime_sha256");
    manifest.converter_sha256 = sha("converter_sha256");
    return manifest;
}

boost::asio::awaitable<UpdateManifest> fetch_update_manifest(std::shared_ptr<HttpClient> client, std::string address,
                                                             std::chrono::milliseconds limit) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    // Filled one after the other, so a signature request that fails leaves the body in place and
    // the manifest can still name the build. Each request has its own `limit`: with 5 s, both
    // together may take about 10 s.
    std::string body, signature;
    try {
        HttpRequest manifest_request;
        manifest_request.url = address + "/version.json";
        auto asking = fetch_whole(client, std::move(manifest_request), limit);
        body = (co_await std::move(asking)).body;
        HttpRequest signature_request;
        signature_request.url = address + "/version.json.sig";
        auto asking_signature = fetch_whole(client, std::move(signature_request), limit);
        WholeAnswer signed_answer = co_await std::move(asking_signature);
        // The text of an error answer is not kept as a signature; an empty one leaves the
        // checksums unset.
        if (signed_answer.status >= 200 && signed_answer.status < 300) signature = std::move(signed_answer.body);
    } catch (const std::exception& e) {
        // An unreachable manifest picks the default build; a missing signature trusts nothing of it.
        spdlog::info("the update manifest could not be read: {}", e.what());
    }
    co_return read_update_manifest_text(body, signature, update_key_hex());
}

std::optional<std::string> trusted_runner_sha256(const UpdateManifest& manifest, std::string_view build) {
    if (auto env = pin_from_env("MG_RUNNER_PINS", build)) return env;
    auto& pins = built_in_runner_pins();
    // A table entry counts only when it is a whole checksum; otherwise the search goes on to the
    // manifest.
    if (auto it = pins.find(build); it != pins.end() && is_sha256_hex(it->second)) return lower(it->second);
    // The manifest vouches only for the build it names: one that names b12000 says nothing about
    // b11669.
    if (manifest.build == build && manifest.runtime_sha256) return manifest.runtime_sha256;
    return std::nullopt;
}

std::optional<std::string> trusted_converter_sha256(const UpdateManifest& manifest, std::string_view build) {
    if (auto env = pin_from_env("MG_CONVERTER_PINS", build)) return env;
    if (manifest.build == build && manifest.converter_sha256) return manifest.converter_sha256;
    return std::nullopt;
}

std::optional<std::string> published_sha256(std::string_view listing, std::string_view asset_name) {
    const nlohmann::json doc = try_parse_json_strict(listing);
    if (!doc.is_object()) return std::nullopt;
    const auto assets = doc.find("assets");
    if (assets == doc.end() || !assets->is_array()) return std::nullopt;
    std::optional<std::string> found;
    bool named = false;
    for (const auto& asset : *assets) {
        if (!asset.is_object()) continue;
        const auto name = asset.find("name");
        if (name == asset.end() || !name->is_string() || name->get_ref<const std::string&>() != asset_name) continue;
        // Two assets of one name leave it open which one the download is: neither is trusted.
        if (named) return std::nullopt;
        // Set before the digest is looked at, so a second asset of this name is noticed even when
        // the first has no usable digest.
        named = true;
        const auto digest = asset.find("digest");
        if (digest == asset.end() || !digest->is_string()) continue;
        std::string_view text = digest->get_ref<const std::string&>();
        // "sha256:" is 7 characters, so a digest that counts is 71 long.
        if (!text.starts_with("sha256:") || !is_sha256_hex(text.substr(7))) continue;
        found = lower(text.substr(7));
    }
    return found;
}

namespace {

// GET the listing and published_sha256 of it; nothing when it cannot be had within `limit` or does
// not answer 2xx.
// Never fails.
// A listing that cannot be read (offline, a failing host) fails with the reason, so that the person
// learns why nothing was installed; one that reads without the asset's digest vouches for nothing.
boost::asio::awaitable<std::optional<std::string>> fetch_published_sha256(std::shared_ptr<HttpClient> client,
                                                                          std::string listing_url,
                                                                          std::string asset_name,
                                                                          std::string build,
                                                                          std::chrono::milliseconds limit) {
    // Stays empty on a 2xx answer. Another status, such as 404, or an exception puts its reason
    // here, and both leave through the one Error below, which names the build.
    std::string why;
    std::string body;
    try {
        HttpRequest request;
        request.url = std::move(listing_url);
        request.headers.push_back({"Accept", "application/vnd.github+json"});
        auto asking = fetch_whole(std::move(client), std::move(request), limit);
        WholeAnswer answer = co_await std::move(asking);
        if (answer.status >= 200 && answer.status < 300) body = std::move(answer.body);
        else why = http_status_text(answer.status);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) throw Error(fmt::format("the release listing of build {} could not be read: {}", build, why));
    co_return published_sha256(body, asset_name);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> trusted_or_published_sha256(std::shared_ptr<HttpClient> client,
                                                                               std::optional<std::string> trusted,
                                                                               std::string build,
                                                                               std::string asset_name,
                                                                               std::chrono::milliseconds limit) {
    // A known checksum ends the matter without a request, so such a build does not depend on the
    // listing being reachable.
    if (trusted) co_return trusted;
    // Made before `build` is moved into the call below.
    std::string listing = runner_release_listing_url(build);
    co_return co_await fetch_published_sha256(std::move(client), std::move(listing), std::move(asset_name),
                                              std::move(build), limit);
}

}  // namespace corvane

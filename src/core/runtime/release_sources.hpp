// Where the managed runtimes come from, and which downloaded builds may run.
//
// Every outside address has a real default and an MG_ variable that points it elsewhere (tests use
// loopback fakes). A downloaded model runner build or converter archive is run or unpacked only
// after its SHA-256 equals a trusted value: the program's own pin table (plus pins from
// MG_RUNNER_PINS / MG_CONVERTER_PINS), or the checksum of an update manifest whose Ed25519
// signature verifies under the built-in key, or, when neither knows the build, the SHA-256 digest the
// release service publishes for that very file in the build's release listing. A manifest that does
// not verify only names the build; a listing without a "sha256:<hex>" digest for the file vouches
// for nothing.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane {

class HttpClient;

// ---- addresses (without a trailing "/") -----------------------------------------------------------

std::string node_dist_url();          // MG_NODE_DIST_URL, default https://nodejs.org
std::string pypi_url();               // MG_PYPI_URL, default https://pypi.org
std::string torch_cpu_index_url();    // MG_TORCH_INDEX_URL, default https://download.pytorch.org, + "/whl/cpu"

// "<releases>/ggml-org/llama.cpp/releases/download/<build>/llama-<build>-bin-ubuntu-vulkan-x64.tar.gz"
std::string runner_archive_name(std::string_view build);
std::string runner_archive_url(std::string_view build);
// "<build>.tar.gz"; "<releases>/ggml-org/llama.cpp/archive/refs/tags/<build>.tar.gz"
std::string converter_archive_name(std::string_view build);
std::string converter_archive_url(std::string_view build);

// ---- builds -----------------------------------------------------------------------------------------

inline constexpr const char* kDefaultRunnerBuild = "b11669";

// "b" and 1 to 10 digits.
bool is_build_tag(std::string_view text);

// The update manifest as far as the runtimes read it.
struct UpdateManifest {
    std::string build = kDefaultRunnerBuild;      // `runtime_build` when it is a build tag
    bool readable = false;                        // a manifest with a build tag was read
    std::optional<std::string> runtime_sha256;    // only from a manifest whose signature verifies
    std::optional<std::string> converter_sha256;  // likewise
};

// Reads a manifest's bytes and its signature (base64 text, may be empty). Never fails.
UpdateManifest read_update_manifest_text(std::string_view body, std::string_view signature_b64,
                                         std::string_view key_hex);

// GET "<address>/version.json" and "<address>/version.json.sig" (trailing "/" of the address cut);
// the defaults when either cannot be had or does not come within `limit` (each). Never fails.
boost::asio::awaitable<UpdateManifest> fetch_update_manifest(std::shared_ptr<HttpClient> client, std::string address,
                                                             std::chrono::milliseconds limit);

// The trusted SHA-256 of a build's runner archive / converter archive; nothing when none is known.
std::optional<std::string> trusted_runner_sha256(const UpdateManifest& manifest, std::string_view build);
std::optional<std::string> trusted_converter_sha256(const UpdateManifest& manifest, std::string_view build);

// ---- the release listing ----------------------------------------------------------------------------

// The lower-case SHA-256 hex a release listing (a JSON object whose "assets" each carry a "name" and
// a "digest") publishes for the asset named `asset_name`: only a digest of the form
// "sha256:<64 hex digits>" counts. Nothing for anything else (not JSON, no such asset, two assets of
// that name, another digest form). Never fails.
std::optional<std::string> published_sha256(std::string_view listing, std::string_view asset_name);

// The trusted checksum of a download: trusted_* for the build, else the release listing's digest for
// `asset_name` (nothing when the listing has none). Throws Error "the release listing of build <build>
// could not be read: <why>" when the listing does not come within `limit` or is refused.
boost::asio::awaitable<std::optional<std::string>> trusted_or_published_sha256(std::shared_ptr<HttpClient> client,
                                                                               std::optional<std::string> trusted,
                                                                               std::string build,
                                                                               std::string asset_name,
                                                                               std::chrono::milliseconds limit);

}  // namespace corvane

#include "server/web_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/env_settings.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "server/api/answers.hpp"
#include "server/mcp_server.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Where a sign-in (OAuth) client goes when it finds no discovery document: the registration,
// authorization and token addresses at the root. There are none here, and the page must not stand
// in for them. `path` is without its leading slashes.
bool oauth_address(std::string_view path) { return path == "register" || path == "authorize" || path == "token"; }

http::Response file_answer(std::string bytes, std::string_view content_type, bool no_store) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", content_type);
    if (no_store) r.headers.set("cache-control", "no-store");
    r.body = std::move(bytes);
    return r;
}

std::optional<std::string> pack_file(const WebFileSources& sources, std::string_view path) {
    if (!sources.pack_file) return std::nullopt;
    return sources.pack_file(path);
}

}  // namespace

bool page_path(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path == ".well-known" || path.starts_with(".well-known/")) return false;
    if (oauth_address(path)) return false;
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot + 1 == name.size();
}

const WebFile* embedded_web_file(std::string_view path) {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    auto it = std::lower_bound(BUILTIN_WEB_FILES.begin(), BUILTIN_WEB_FILES.end(), key,
                               [](const WebFile& f, const std::string& k) { return f.path < std::string_view(k); });
    if (it == BUILTIN_WEB_FILES.end() || it->path != key) return nullptr;
    return &*it;
}

std::vector<fs::path> web_override_folders(const std::optional<fs::path>& data_dir) {
    std::vector<fs::path> out;
    if (const char* env = env_text("MG_WEB_DIR"); env && *env && utf8_valid(env)) out.emplace_back(env);
    if (data_dir && !data_dir->empty()) out.push_back(*data_dir / "web-live");
    return out;
}

bool safe_web_path(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::string> read_contained_file(const fs::path& folder, std::string_view path) {
    if (!safe_web_path(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path target = folder / fs::path(std::string(path));
    if (!path_is_within(folder, target)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
    try {
        return read_file(target);
    } catch (const std::exception&) {
        // a file that cannot be read is answered as one that is not there
        return std::nullopt;
    }
}

std::optional<std::string> web_override_file(const std::vector<fs::path>& folders, std::string_view path) {
    if (!safe_web_path(path)) return std::nullopt;
    for (const auto& folder : folders)
        if (auto bytes = read_contained_file(folder, path)) return bytes;
    return std::nullopt;
}

http::Response serve_web_file(const WebFileSources& sources, std::string_view raw_path) {
    std::string_view path = raw_path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    // A route that does not exist must not read as success: the page would take index.html for an
    // answer.
    if (path.starts_with("api/")) return http::error_response(404, "no such route");

    auto folders = web_override_folders(sources.data_dir ? sources.data_dir() : std::nullopt);
    auto type = content_type_for(path);
    if (auto bytes = web_override_file(folders, path)) return file_answer(std::move(*bytes), type, true);
    if (auto bytes = pack_file(sources, path)) return file_answer(std::move(*bytes), type, false);
    if (const auto* file = embedded_web_file(path)) return file_answer(std::string(file->bytes), type, false);

    // A file that is not here is missing, not a page: a browser or client asking for a file (an
    // icon, a map, an address under /.well-known/ or /register, /authorize and /token, which an MCP
    // client tries for a sign-in) must not take index.html for it. Every other path belongs to the
    // single-page interface.
    // The client shows the description of an OAuth error: it tells the person the way to a key.
    if (oauth_address(path))
        return http::json_response(404, nlohmann::json{{"error", "not found"}, {"error_description", kMcpKeyRequired}});
    if (!page_path(path)) return http::error_response(404, "not found");
    if (auto bytes = web_override_file(folders, "index.html")) return file_answer(std::move(*bytes), "text/html", false);
    if (auto bytes = pack_file(sources, "index.html")) return file_answer(std::move(*bytes), "text/html", false);
    if (const auto* file = embedded_web_file("index.html"))
        return file_answer(std::string(file->bytes), "text/html", false);
    return http::Response{404, {}, {}, {}};
}

namespace {

http::Answer answer_web_file(std::shared_ptr<const WebFileSources> sources,
                             http::Request& request) {
    auto job = [sources, path = request.path] { return serve_web_file(*sources, path); };
    co_return co_await run_blocking(*sources->blocking, std::move(job));
}

}  // namespace

http::Handler web_file_handler(WebFileSources sources) {
    auto shared = std::make_shared<const WebFileSources>(std::move(sources));
    return [shared](http::Request& r) { return answer_web_file(shared, r); };
}

}  // namespace corvane

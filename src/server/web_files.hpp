// The web interface files: served by the node for every path that no route takes.
//
// Sources, in order: the override folders (MG_WEB_DIR, then "web-live" in the data folder), the
// active interface pack, then the files compiled into the program. A path that names no file gets
// index.html when it is one of the page's own paths (page_path), so that the single-page interface
// owns them; a missing file (a name with an extension, or anything under /.well-known/) answers 404
// {"error": "not found"}, the sign-in addresses /register, /authorize and /token the same with an
// "error_description" that names the way to a key, and a path under /api/ 404 {"error": "no such
// route"}.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/blocking.hpp"
#include "server/api/router.hpp"
#include "server/content_types.hpp"

namespace corvane {

struct WebFile {
    std::string_view path;          // relative, "/" between segments
    std::string_view bytes;
    std::string_view content_type;
};

// The files of web/ compiled in at build time, in ascending byte order of their paths.
extern const std::span<const WebFile> BUILTIN_WEB_FILES;

// The compiled-in file at exactly that path (backslashes read as "/"); nothing when none.
const WebFile* embedded_web_file(std::string_view path);

// Where the web files come from besides the compiled-in ones; both are asked on every request.
struct WebFileSources {
    // The data folder shared by all accounts; its "web-live" folder overrides files.
    std::function<std::optional<std::filesystem::path>()> data_dir;
    // The active interface pack's file of exactly that name (ui_pack_file); nothing when no pack is
    // active or it has none.
    std::function<std::optional<std::string>(std::string_view name)> pack_file;
    // Where the files are read, off the io threads.
    std::shared_ptr<BlockingPool> blocking;
};

// The override folders, in order: MG_WEB_DIR (when set, non-empty and valid UTF-8), then
// <data folder>/web-live.
std::vector<std::filesystem::path> web_override_folders(const std::optional<std::filesystem::path>& data_dir);

// Whether a relative request path may be looked up in a folder: no empty segment and no ".." segment
// ("." segments name the folder they stand in). Containment itself is path_is_within's.
bool safe_web_path(std::string_view path);

// The file at `path` inside `folder`, read whole, only when it is a regular file whose real place
// (path_is_within: links followed) is inside the folder; nothing otherwise.
std::optional<std::string> read_contained_file(const std::filesystem::path& folder, std::string_view path);

// The first override folder's file at that path; nothing for unsafe paths or when none has it.
std::optional<std::string> web_override_file(const std::vector<std::filesystem::path>& folders, std::string_view path);

// Whether a path that names no file is one of the page's own (answered with index.html): true unless
// it is under /.well-known/, is one of the OAuth addresses "register", "authorize" and "token", or
// its last segment has a file extension ("app.js.map", ".env"; a name that merely ends in a dot has
// none). Leading slashes are ignored.
bool page_path(std::string_view path);

// The answer for a request path (raw, as received; the query already split off). Never fails.
// Reads files with blocking calls.
http::Response serve_web_file(const WebFileSources& sources, std::string_view raw_path);

// The router's fallback handler over serve_web_file, run on the sources' blocking pool.
http::Handler web_file_handler(WebFileSources sources);

}  // namespace corvane

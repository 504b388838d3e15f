/*
 * Reads and replaces the list of tool root folders in the engine's config, and lists a folder or
 * reads one file from the disk for the caller. Disk work sits in lambdas that run_blocking runs on
 * the node's blocking pool, so the coroutine waits without holding its own thread on a stat or a
 * read. Those lambdas own copies of what they use, and the Error they throw carries the HTTP
 * status meant for the caller. Saving runs in two steps, the check first and the config change
 * after it, so one refused entry leaves the old folders in place.
 */
#include "server/api/handlers/folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/shared_folders.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/chat_files.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/query_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// A file name here is a string of bytes and need not be valid UTF-8, which JSON text has to be.
// The result is for showing: a name with replaced bytes no longer leads back to its file.
std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

// A folder's entries for the browser, in the reading order of their names.
struct Listing {
    std::vector<std::string> dirs;
    // Name and size in bytes; stays empty when the caller asked for folders alone.
    std::vector<std::pair<std::string, uint64_t>> files;
};

// Blocking work. A folder that cannot be opened is the caller's 400, while an error during the
// walk ends the loop and the entries gathered so far are returned.
Listing list_for_browser(const fs::path& folder, bool hidden, bool with_files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw Error("cannot open " + text_of(folder) + ": " + ec.message(), 400);
    Listing out;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_lossy(it->path().filename().native());
        // The name is tested before the stat, so a skipped dot file costs no further disk access.
        if (!hidden && name.starts_with('.')) continue;
        // stat follows links, so a link to a folder is listed as a folder. Sockets, pipes and
        // devices match neither test below and are left out.
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;  // a dangling link is neither
        if (S_ISDIR(st.st_mode)) out.dirs.push_back(name);
        else if (with_files && S_ISREG(st.st_mode)) out.files.emplace_back(name, static_cast<uint64_t>(st.st_size));
    }
    const NameOrder by_name;
    std::sort(out.dirs.begin(), out.dirs.end(), by_name);
    std::sort(out.files.begin(), out.files.end(), [&](const auto& a, const auto& b) { return by_name(a.first, b.first); });
    return out;
}

// The folder without a trailing "/" (the root stays "/").
fs::path without_trailing_slash(fs::path folder) {
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    // "/home/a/" has an empty file name, so one step up gives "/home/a". "/" has no relative path
    // and is left alone; as its own parent it would keep the loop going for good. Without this
    // step the parent of "/home/a/" would come out as "/home/a", and going up would not move.
    return folder;
}

}  // namespace

http::Answer get_folders(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine, http::Request&) {
    std::vector<std::string> roots;
    {
        // The roots are copied inside this block so that the hold on the config ends before the
        // answer is built.
        auto config = co_await engine->config.read();
        roots = config->tools.roots;
    }
    co_return http::json_response(record_to_json(FoldersAnswer{expand_tool_roots(roots), text_of(expand_home("~"))}));
}

http::Answer set_folders(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, FoldersSet body,
                         http::Request&) {
    // Builds the list to be kept, in the order given; it throws at the first entry that is not a
    // folder, before the config is touched.
    auto check = [entries = std::move(body.folders), data_dir = engine->app_paths.data_dir] {
        std::vector<std::string> kept;
        for (const std::string& entry : entries) {
            const std::string trimmed(trim_whitespace(entry));
            // A blank entry, such as an empty row of a form, is dropped without an error.
            if (trimmed.empty()) continue;
            const fs::path path = expand_home(trimmed);
            // The test is on the expanded path: with the home folder /home/a, "~/Docs" becomes
            // "/home/a/Docs" and passes if that is a folder. A relative path is refused because
            // its meaning would hang on the process's working directory.
            if (!path.is_absolute() || !is_dir_following_links(path))
                throw Error(trimmed + " is not a folder on this computer.", 400);
            // Duplicates are found by the expanded text, so "~/Docs" and "/home/a/Docs" are kept
            // once, at the place of the first.
            std::string text = path.string();
            if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(std::move(text));
        }
        // Gets the finished list with its paths expanded, and runs before the save, so a throw
        // here also leaves the config unchanged.
        refuse_data_folder_shares(data_dir, kept);
        return kept;
    };
    std::vector<std::string> folders = co_await run_blocking(*node->blocking, std::move(check));

    // The list is copied into the change, not moved, because the answer below still needs it.
    auto change = [folders](AppConfig& config) {
        config.tools.roots = folders;
        return true;
    };
    // An awaitable does not start by being created; the change is made when the next line awaits
    // it.
    auto saving = change_engine_config(engine, *node->blocking, std::move(change), true);
    co_await std::move(saving);
    co_return http::json_response(record_to_json(FoldersSaved{std::move(folders)}));
}

// A missing or empty path opens the home folder. The home folder is also part of the answer,
// whichever folder was asked for.
http::Answer browse_dirs(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto query = read_query<DirsQuery>(request.query);
    const fs::path home = expand_home("~");
    const fs::path folder =
        without_trailing_slash(query.path && !query.path->empty() ? expand_home(*query.path) : home);
    auto job = [folder, hidden = query.hidden.value_or(false), files = query.files.value_or(false)] {
        return list_for_browser(folder, hidden, files);
    };
    Listing listing = co_await run_blocking(*node->blocking, std::move(job));
    DirListing answer{std::move(listing.dirs), {}, text_of(home), std::nullopt, text_of(folder)};
    for (auto& [name, size] : listing.files) answer.files.push_back(DirFile{std::move(name), size});
    // "/" has a root path and nothing after it, so its answer carries no parent. "/home" is not
    // the root and gets "/" as its parent.
    const bool at_root = !folder.has_relative_path() && folder.has_root_path();
    if (!at_root) answer.parent = text_of(folder.parent_path());
    co_return http::json_response(record_to_json(answer));
}

// The checks go from existence to kind to size, and the bytes are read last. The whole file is
// held in memory, so the size limit also bounds what one request can take.
http::Answer read_dropped_file(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto query = read_query<FileQuery>(request.query);
    const fs::path path = expand_home(query.path);
    auto job = [path] {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw Error(text_of(path) + " was not found.", 404);
        // This refuses pipes and devices too, where a read could wait without end.
        if (!S_ISREG(st.st_mode)) throw Error("Drop files, not folders.", 400);
        // A dropped file goes into the chat: one the chat would refuse is not read at all.
        if (static_cast<uint64_t>(st.st_size) > kChatFileLimit)
            throw Error(text_of(path.filename()) + " is larger than 50 MB, the most a chat takes.", 413);
        try {
            return read_file(path);
        } catch (const std::exception& e) {
            // The caller chose the file: one this computer cannot read (its rights, say) is theirs to fix.
            throw Error("cannot read " + text_of(path) + ": " + e.what(), 400);
        }
    };
    std::string bytes = co_await run_blocking(*node->blocking, std::move(job));
    // Served as a download that cannot run in the node's origin, whatever the file holds.
    co_return http::file_response(std::move(bytes), mime_for_name(path.filename().string()), true);
}

// The routes of this area.
void add_folders_routes(NodeRoutes& routes) {
    routes.get("/api/folders", get_folders);
    // The typed post hands set_folders a parsed FoldersSet; the two GET handlers under /api/fs
    // read their own query.
    routes.post<FoldersSet>("/api/folders", set_folders, fails_400);
    routes.get("/api/fs/dirs", browse_dirs, fails_400.this_computer_only("folders are chosen on the computer itself"));
    routes.get("/api/fs/file", read_dropped_file,
               fails_400.this_computer_only("files are attached on the computer itself"));
}

}  // namespace corvane

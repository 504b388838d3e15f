/*
 * Installs GGUF text models and their picture parts from copies on disk. load_model_kind picks the
 * route by `what`; a catalogue model, a plain model file and a library model picked as one file
 * all end in load_model_file, while a library folder is copied piece by piece in
 * load_library_model. A model is checked, then copied, then given its sidecar, so a refused one is
 * never copied. Whatever already sits at a model's destination is kept and its copy skipped. A
 * picture part is stored at a path derived from its model's file name, so the model has to be
 * installed first.
 */
#include "core/local/load_models.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/local/catalog.hpp"
#include "core/local/gguf.hpp"
#include "core/local/models_dir.hpp"
#include "core/runtime/copies.hpp"
#include "core/local/hub_files.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Only data_dir is filled in; the other fields keep their defaults, so the result suits just those
// helpers that work from the data folder.
AppPaths paths_of(const LoadFileHost& host) {
    AppPaths paths;
    paths.data_dir = host.jobs.data_dir;
    return paths;
}

// Stamps the source with the current time. Callers add the repository and the picture part's
// address where they know them.
Origin origin_now(std::string source) {
    Origin origin;
    origin.source = std::move(source);
    origin.created = rfc3339(now());
    return origin;
}

// Writes the sidecar; the model is in place whatever happens here.
void write_sidecar_quietly(const AppPaths& paths, const std::string& file, const Origin& origin) {
    try {
        model_meta_sidecar_write(paths, file, origin, std::nullopt);
    } catch (const std::exception& e) {
        spdlog::warn("load from file: metadata of {} not written: {}", file, e.what());
    }
}

// Whether anything (a file, a folder, a dangling link) is at the path.
bool something_at(const fs::path& path) {
    // symlink_status looks at the link itself, so a dangling link counts as taken and a model is
    // not copied over it. A path that cannot be examined counts as free.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The names of a folder's entries in listing order. Throws the system's error.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// The file picked for a catalogue model, together with the origin its sidecar will record.
struct TextModelChoice {
    fs::path file;
    Origin origin;
};

// Steps 1-3 of a catalogue model: the row, the file to install and its origin. Blocking.
TextModelChoice choose_text_model(const CatalogModel& row, const fs::path& path) {
    // A picked file is taken as it is, and load_model_file checks it later. In a folder the
    // catalogue's own file name wins even among several models; without it the folder must hold
    // exactly one main model file, since guessing between two could install the wrong one.
    TextModelChoice choice;
    if (!is_dir_following_links(path)) {
        choice.file = path;
    } else if (is_file_following_links(path / row.file)) {
        choice.file = path / row.file;
    } else {
        std::vector<fs::path> models;
        for (const auto& name : entry_names(path))
            if (is_main_gguf_name(name)) models.push_back(path / name);
        if (models.empty()) throw Error("That folder has no model file (.gguf).");
        if (models.size() > 1) throw Error("That folder has several model files; pick the one you want.");
        choice.file = models.front();
    }

    if (path_file_name(choice.file) == row.file) {
        // The size is compared only when the file bears the published name and the catalogue knows
        // its size; the test for 0 also keeps the division below sound. Up to 2 percent either way
        // is accepted: for a published 5,000,000,000 bytes, a file of 4,950,000,000 passes and one
        // of 4,800,000,000 is refused.
        if (row.size_bytes != 0) {
            const uint64_t size = fs::file_size(choice.file);
            const double published = static_cast<double>(row.size_bytes);
            if (std::fabs(static_cast<double>(size) - published) / published > 0.02)
                throw Error(fmt::format("{} is {}, but the published file is {}. It may be cut short.", row.file,
                                        load_size_text(size), load_size_text(row.size_bytes)));
        }
        choice.origin = origin_now("catalog");
    } else {
        choice.origin = origin_now("import");
    }
    // These links are kept for a file under another name too: its source reads "import", yet it
    // still points to the catalogue row's repository and picture part.
    choice.origin.hf_repo = row.repo;
    if (!row.picture_url.empty()) choice.origin.mmproj_url = row.picture_url;
    return choice;
}

asio::awaitable<std::string> load_text_model(const LoadFileHost& host, const LoadReq& request, const fs::path& path,
                                             const ProgressSender& progress) {
    std::optional<CatalogModel> found = catalog_row_by_id(request.id);
    if (!found) throw Error(fmt::format("unknown model {}", request.id));
    const CatalogModel row = std::move(*found);
    BlockingPool& blocking = *host.jobs.blocking;

    auto choose = [row, path] { return choose_text_model(row, path); };
    TextModelChoice choice = co_await run_blocking(blocking, std::move(choose));
    // The model goes in first, because the picture part's path is built from the name returned
    // here. If copying the picture part fails later, the load ends in an error with the model
    // already installed.
    const std::string installed = co_await load_model_file(host, choice.origin, choice.file, progress);

    std::string suffix;
    auto is_folder = [path] { return is_dir_following_links(path); };
    const bool picked_folder = co_await run_blocking(blocking, std::move(is_folder));
    if (picked_folder && !row.picture_url.empty()) {
        // The file name is what follows the last slash, so "a/b/mmproj-x.gguf" gives
        // "mmproj-x.gguf". Without a slash, npos + 1 wraps to 0 and the whole text is kept.
        const std::string published = row.picture_url.substr(row.picture_url.rfind('/') + 1);
        auto find = [path, published]() -> std::optional<fs::path> {
            // An empty name would make the joined path the folder itself, so it is ruled out
            // first. If the published name is not there, find_picture_part_file searches the
            // folder instead.
            if (!published.empty() && is_file_following_links(path / published)) return path / published;
            return find_picture_part_file(path);
        };
        std::optional<fs::path> source = co_await run_blocking(blocking, std::move(find));
        if (source) {
            co_await copy_with_progress(*source, image_part_path(paths_of(host), installed), "Copying its picture part",
                                        progress, blocking);
            suffix = " It can see pictures.";
        } else {
            suffix = " Its picture part was not in that folder; load it later to let it see pictures.";
        }
    }
    co_return fmt::format("{} is ready.{}", row.name, suffix);
}

// The pieces of a library model picked as a folder, in install order. Blocking.
std::vector<std::string> choose_library_pieces(const fs::path& folder, const std::vector<LibFile>& files) {
    // Three ways are tried in turn: the files the request lists, then a complete split set, then a
    // single whole model. If even one listed file is absent, the list is dropped and the folder's
    // own names decide.
    const std::vector<std::string> names = entry_names(folder);
    const std::set<std::string> present(names.begin(), names.end());

    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.file);
    const std::vector<std::string> listed = requested_file_names(paths);
    if (!listed.empty() && std::all_of(listed.begin(), listed.end(), [&](const auto& n) { return present.contains(n); })) {
        // The loop pairs listed[i] with files[i], so requested_file_names must give one name per
        // path in the same order, or an empty list. Sizes must match to the byte here, unlike the
        // catalogue's 2 percent; a listed size of 0 is unknown and is not compared.
        for (size_t i = 0; i < files.size(); ++i) {
            const uint64_t size = fs::file_size(folder / listed[i]);
            if (files[i].size_bytes != 0 && files[i].size_bytes != size)
                throw Error(fmt::format("{} is {}, but the library lists {}. It may be cut short.", listed[i],
                                        load_size_text(size), load_size_text(files[i].size_bytes)));
        }
        return listed;
    }

    for (const auto& name : names) {
        auto piece = split_part_name(name);
        // Starting only from first pieces looks at each split set once. The first set with all its
        // pieces present wins; a set with a gap is passed over.
        if (!piece || piece->index != 1) continue;
        std::vector<std::string> pieces = split_part_files(name);
        if (std::all_of(pieces.begin(), pieces.end(), [&](const auto& n) { return present.contains(n); })) return pieces;
    }

    // Split pieces and picture parts are left out, so an incomplete set ends up here with nothing
    // to offer. Both no candidate and more than one are refused.
    std::vector<std::string> whole;
    for (const auto& name : names)
        if (name.ends_with(".gguf") && !name.starts_with("mmproj") && !split_part_name(name)) whole.push_back(name);
    if (whole.size() != 1) throw Error("That folder does not hold every piece of one model.");
    return whole;
}

Origin library_origin(const LoadReq& request) {
    Origin origin = origin_now("hub");
    if (!request.repo.empty()) origin.hf_repo = request.repo;
    return origin;
}

asio::awaitable<std::string> load_library_model(const LoadFileHost& host, const LoadReq& request, const fs::path& path,
                                                const ProgressSender& progress) {
    BlockingPool& blocking = *host.jobs.blocking;
    auto is_file = [path] { return is_file_following_links(path); };
    if (co_await run_blocking(blocking, std::move(is_file))) {
        // A single picked piece would install a model that lacks its other pieces, so the person
        // is asked for the folder instead.
        if (split_part_name(path_file_name(path)))
            throw Error("This model comes in several pieces; pick the folder that holds all of them.");
        const std::string installed = co_await load_model_file(host, library_origin(request), path, progress);
        co_return fmt::format("{} is ready.", installed);
    }

    auto choose = [path, files = request.files] {
        std::vector<std::string> pieces = choose_library_pieces(path, files);
        try {
            // Only the first piece's header is read, and before any copying, so a damaged first
            // piece stops the install at once. The later pieces are not opened.
            read_gguf_header(path / pieces.front());
        } catch (const std::exception& e) {
            throw Error(fmt::format("The first piece does not open as a model: {}", e.what()));
        }
        return pieces;
    };
    const std::vector<std::string> pieces = co_await run_blocking(blocking, std::move(choose));

    const AppPaths paths = paths_of(host);
    auto folder = [paths] { return models_dir(paths); };
    const fs::path models = co_await run_blocking(blocking, std::move(folder));
    for (size_t i = 0; i < pieces.size(); ++i) {
        const fs::path destination = models / pieces[i];
        auto taken = [destination] { return something_at(destination); };
        // A piece whose name is already taken is skipped, so running the load again after a
        // failure copies just the missing ones. The count still covers all pieces: with the first
        // of three in place, the next message is "Copying piece 2 of 3".
        if (co_await run_blocking(blocking, std::move(taken))) continue;
        co_await copy_with_progress(path / pieces[i], destination,
                                    fmt::format("Copying piece {} of {}", i + 1, pieces.size()), progress, blocking);
    }
    // One sidecar, under the first piece's name, stands for the whole set. It is written after the
    // last copy, so an install that broke off does not get one.
    auto record = [paths, first = pieces.front(), origin = library_origin(request)] {
        write_sidecar_quietly(paths, first, origin);
    };
    co_await run_blocking(blocking, std::move(record));
    co_return fmt::format("{} is ready.", pieces.front());
}

asio::awaitable<std::string> load_picture_part(const LoadFileHost& host, const LoadReq& request, const fs::path& path,
                                               const ProgressSender& progress) {
    const AppPaths paths = paths_of(host);
    // Only a plain installed model name becomes a path in the models folder.
    auto check = [paths, path, id = request.id] {
        // The name is checked before it is joined to the models folder, so the order of the two
        // tests matters: an id that is not a plain file name never becomes a path.
        if (!is_plain_model_file_name(id) || !is_file_following_links(models_dir(paths) / id))
            throw Error("That model is not installed here.");
        need_file(path);
        if (!path_file_name(path).ends_with(".gguf")) throw Error("A picture part is a .gguf file, usually named mmproj-…");
        try {
            read_gguf_header(path);
        } catch (const std::exception& e) {
            throw Error(fmt::format("That file does not open as a picture part: {}", e.what()));
        }
    };
    co_await run_blocking(*host.jobs.blocking, std::move(check));
    // Unlike a model, a picture part is copied without asking whether something is already at its
    // destination.
    co_await copy_with_progress(path, image_part_path(paths, request.id), "Copying the picture part", progress,
                                *host.jobs.blocking);
    co_return "It can see pictures now.";
}

}  // namespace

bool is_model_load_kind(std::string_view what) {
    // Keep this list in step with load_model_kind, which treats every kind it has no branch for as
    // "model-file": a name added only here would be loaded as a plain model.
    return what == "model-file" || what == "text-model" || what == "library-model" || what == "picture-part";
}

asio::awaitable<std::string> load_model_file(const LoadFileHost& host, std::optional<Origin> origin, fs::path path,
                                             const ProgressSender& progress) {
    const std::string name = path_file_name(path);
    if (!name.ends_with(".gguf")) throw Error("That is not a model file (.gguf).");
    BlockingPool& blocking = *host.jobs.blocking;
    const AppPaths paths = paths_of(host);

    auto check = [path, paths, name] {
        // The reader's reason goes to the log, while the person gets one plain sentence. The
        // header is read before the destination is worked out, so an unreadable file is refused
        // even when its name is already taken.
        try {
            read_gguf_header(path);
        } catch (const std::exception& e) {
            spdlog::warn("load from file: {} does not open: {}", path.string(), e.what());
            throw Error("That file does not open as a model; it may be damaged or cut short.");
        }
        const fs::path destination = models_dir(paths) / name;
        return std::make_pair(destination, something_at(destination));
    };
    auto [destination, taken] = co_await run_blocking(blocking, std::move(check));
    if (!taken) co_await copy_with_progress(path, destination, fmt::format("Copying {}", name), progress, blocking);

    // The sidecar is written even when the copy was skipped. Without an origin from the caller the
    // model is recorded as an "import" made now.
    auto record = [paths, name, origin = origin.value_or(origin_now("import"))] {
        write_sidecar_quietly(paths, name, origin);
    };
    co_await run_blocking(blocking, std::move(record));
    co_return name;
}

asio::awaitable<std::string> load_model_kind(const LoadFileHost& host, const LoadReq& request, const fs::path& path,
                                             const ProgressSender& progress) {
    if (request.what == "text-model") co_return co_await load_text_model(host, request, path, progress);
    if (request.what == "library-model") co_return co_await load_library_model(host, request, path, progress);
    if (request.what == "picture-part") co_return co_await load_picture_part(host, request, path, progress);

    // What remains is "model-file", which must be a single file; the catalogue and library routes
    // above also accept a folder.
    auto check = [path] { need_file(path); };
    co_await run_blocking(*host.jobs.blocking, std::move(check));
    const std::string installed = co_await load_model_file(host, std::nullopt, path, progress);
    co_return fmt::format("{} is ready.", installed);
}

}  // namespace corvane

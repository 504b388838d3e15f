#include "core/local/model_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/local/catalog.hpp"
#include "core/local/gguf.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/template_override.hpp"
#include "core/local/variants.hpp"
#include "core/runtime/copies.hpp"
#include "core/runtime/downloads.hpp"

namespace corvane {

namespace {

// Copies the file byte for byte into `to`, which is created anew. Throws Error with the system's
// text; `to` may then hold part of the bytes.
void copy_bytes(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw_os_error(ec.value());
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);  // a file that is not there is no failure here
}

}  // namespace

void refuse_import_while_downloading(const DownloadRegistry* downloads, std::string_view path_text) {
    if (!downloads) return;
    // The last component as written: "~/" changes only the folder, and no home is looked up here.
    const std::string name = fs::path(path_text).filename().string();
    if (download_registry_get(*downloads, name + ".part"))
        throw Error(fmt::format("{} has a download under way or waiting to be resumed: let it finish or discard "
                                "it before importing a file of that name",
                                utf8_lossy(name)),
                    409);
}

std::string import_local_model(const AppPaths& paths, const DownloadRegistry* downloads, std::string_view path_text) {
    // A NUL byte would end the name the system sees early: another file would be read or written.
    if (path_text.find('\0') != std::string_view::npos) throw Error("that is not a .gguf file");
    const fs::path source = expand_home(path_text);
    const std::string name = source.filename().string();
    if (!is_file_following_links(source) || !is_model_file_name(name)) throw Error("that is not a .gguf file");
    try {
        read_gguf_header(source);
    } catch (const Error& e) {
        throw Error(std::string("that file does not read as a model: ") + e.what());
    }
    const std::string file = utf8_lossy(name);
    const fs::path dir = models_dir(paths);
    const fs::path destination = dir / name;
    if (!exists_itself(destination)) {
        refuse_import_while_downloading(downloads, path_text);
        // A work file of its own: "<file>.part" belongs to a download of the same name.
        const fs::path partial = dir / (name + ".import-" + new_uuid_v4_hex().substr(0, 12) + ".part");
        try {
            copy_bytes(source, partial);
            // A download of that name that began during the copy keeps its file.
            refuse_import_while_downloading(downloads, path_text);
            std::error_code ec;
            fs::rename(partial, destination, ec);
            if (ec) throw_os_error(ec.value());
        } catch (...) {
            remove_quietly(partial);
            throw;
        }
    }
    Origin origin;
    origin.source = "import";
    origin.created = rfc3339(now());
    try {
        model_meta_sidecar_write(paths, file, origin, std::nullopt);
    } catch (const std::exception&) {
        // The model is in place; a missing sidecar is made again on the next read.
    }
    return file;
}

void delete_local_model(LocalModelState& state, std::string_view file) {
    const AppPaths& paths = state.paths;
    const fs::path dir = models_dir(paths);
    if (!is_plain_model_file_name(file) || !exists_following_links(dir / std::string(file)))
        throw Error("not an installed model file");
    for (const auto& variant : list_variants(paths))
        if (variant.base_file == file) delete_variant(paths, variant.name);
    state.release_current_model(std::string(file));
    std::error_code ec;
    if (!fs::remove(dir / std::string(file), ec) && ec) throw_os_error(ec.value());
    if (split_part_name(file))
        for (const auto& piece : split_part_files(file))
            if (piece != file) remove_quietly(dir / piece);
    remove_quietly(model_meta_path(paths, file));
    remove_quietly(template_path(paths, file));
}

void put_checked_download_in_place(const fs::path& partial, const fs::path& target, std::string_view what) {
    try {
        read_gguf_meta(partial);
    } catch (const Error& e) {
        remove_quietly(partial);
        throw Error(std::string(what) + ": " + e.what());
    }
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) throw_os_error(ec.value());
}

void discard_partial_download(LocalModelState& state, std::string_view file) {
    if (!is_plain_model_file_name(file) || file.find("..") != std::string_view::npos)
        throw Error("not a model file name");
    DownloadRegistry none;
    DownloadRegistry& registry = state.downloads ? *state.downloads : none;
    const fs::path partial = models_dir(state.paths) / (std::string(file) + ".part");
    remove_download(registry, path_file_name(partial), partial);
    const fs::path picture = image_part_partial_path(state.paths, file);
    if (exists_following_links(picture)) remove_download(registry, path_file_name(picture), picture);
    // A picture-part partial under the name of earlier versions ("<stem>.part") is no download of
    // this run: its name may be another download's key, so the file goes without the registry.
    remove_quietly(partial_path_for(image_part_path(state.paths, file)));
}

std::optional<std::string> picture_part_url(std::string_view file, const ModelMeta& meta) {
    if (auto row = catalog_row_by_file(file); row && !row->picture_url.empty()) return row->picture_url;
    if (meta.origin.mmproj_url && !meta.origin.mmproj_url->empty()) return meta.origin.mmproj_url;
    return std::nullopt;
}

std::optional<std::string> picture_part_url(const AppPaths& paths, std::string_view file) {
    return picture_part_url(file, read_model_meta(paths, file));
}

std::string catalog_name_for_file(std::string_view file, const ModelMeta& meta) {
    if (auto row = catalog_row_by_file(file)) return row->name;
    if (meta.display_name) return *meta.display_name;
    return model_name_from_file(file);
}

std::string catalog_name_for_file(const AppPaths& paths, std::string_view file) {
    if (auto row = catalog_row_by_file(file)) return row->name;
    return catalog_name_for_file(file, read_model_meta(paths, file));
}

}  // namespace corvane

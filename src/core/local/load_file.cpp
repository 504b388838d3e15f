/*
 * Turns a load request into an installed item. load_file resolves the picked path, makes sure
 * something is there and hands it to one helper chosen by `what`; the helper checks the pick on
 * the blocking pool, copies or unpacks it and returns a sentence, which load_file sends as the
 * done event. Refusals travel up as exceptions to load_file_job, where report_failure takes them
 * over. Text models and their picture parts are passed on to load_model_kind. The helpers borrow
 * host, request, path and progress by reference, so they must be awaited while load_file's frame
 * still holds them.
 */
#include "core/local/load_file.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/runtime/catalog.hpp"
#include "core/runtime/model_files.hpp"
#include "core/runtime/converter.hpp"
#include "core/runtime/copies.hpp"
#include "core/runtime/llama_install.hpp"
#include "core/local/load_models.hpp"
#include "core/runtime/release_sources.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The oldest model runner build this version runs.
constexpr uint32_t kOldestRunnerBuild = 11669;

// "Small" of "Small — good everyday choice".
std::string short_label(std::string_view label) { return std::string(label.substr(0, label.find(" —"))); }

// The data folder's media models folder and the speaking voice's folder.
fs::path media_models_folder(const fs::path& data_dir) { return data_dir / "models" / "media"; }
fs::path voices_folder(const fs::path& data_dir) { return data_dir / "models" / "voices"; }

// The names of a folder's entries in listing order. Throws the system's error.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// uv, node, runner, engine and converter: the runtimes of the node.
asio::awaitable<std::string> load_runtime(const LoadFileHost& host, const LoadReq& request, const fs::path& path,
                                          const ProgressSender& progress) {
    // The engine is the one runtime taken from a folder; the others come as a single file.
    // Whatever is left after uv, node and runner is treated as the converter, so load_file must
    // pass only the five names it tests for, and a new runtime needs its own branch above that
    // last step.
    const RuntimeJobs& jobs = host.jobs;
    BlockingPool& blocking = *jobs.blocking;
    if (request.what == "engine") {
        auto check = [path] { need_folder(path); };
        co_await run_blocking(blocking, std::move(check));
        bool nvidia = co_await probe_nvidia(jobs);
        co_await install_engine(jobs, path, drop_none_names(request.parts), nvidia, false, progress);
        co_return "The engine is installed from your folder.";
    }

    auto check = [path] { need_file(path); };
    co_await run_blocking(blocking, std::move(check));
    if (request.what == "uv") {
        co_await unpack_uv(jobs, path, progress);
        co_return "The Python runner is ready.";
    }
    if (request.what == "node") {
        // The version comes from the file name alone, and a name that does not fit throws here,
        // before unpack_node starts.
        std::string version = node_archive_version(path_file_name(path));
        co_await unpack_node(jobs, path, std::move(version), progress);
        co_return "Node.js is ready.";
    }
    if (request.what == "runner") {
        // The returned strings own their text, so they outlive the temporary file name they were
        // cut from. A wrong name or too old a build throws before any unpacking.
        auto [build, flavour] = runner_archive_build(path_file_name(path));
        co_await unpack_llama_runtime(jobs.model_runtime, path, build, flavour, true, progress);
        // The callback may be unset. Without this test an empty std::function would throw
        // bad_function_call and log a warning about a reload nobody asked for.
        if (host.reload_settings) {
            try {
                co_await host.reload_settings();
            } catch (const std::exception& e) {
                // The runner is in place; the settings are read again at the next reload.
                spdlog::warn("load from file: settings not reloaded after the runner install: {}", e.what());
            }
        }
        co_return "The model runner is ready.";
    }
    co_await load_converter_from_file(jobs.data_dir, path, blocking);
    co_return "The model converter is ready.";
}

// The hearing model of one size: the files directly in the picked folder.
asio::awaitable<std::string> load_hearing_model(const LoadFileHost& host, const LoadReq& request,
                                                const fs::path& path, const ProgressSender& progress) {
    const HearingSize* size = find_hearing_size(request.id);
    if (!size) throw Error(fmt::format("unknown hearing size {}", request.id));

    auto check = [path, size] {
        need_folder(path);
        for (const char* name : {"model.bin", "config.json"})
            if (!is_file_following_links(path / name))
                throw Error(fmt::format("That folder is not a hearing model: {} is missing.", name));
        check_json_file(path / "config.json");
        // The listed size is only approximate and counts in units of 1e9 bytes, so a band around
        // it is accepted: a size listed at 1.5 GB takes a model.bin from 0.9 to 2.4 GB, and one of
        // 0.8 GB is refused.
        const double bytes = static_cast<double>(fs::file_size(path / "model.bin"));
        const double expected = static_cast<double>(size->gigabytes) * 1e9;
        if (bytes < 0.6 * expected || bytes > 1.6 * expected)
            throw Error(fmt::format("That hearing model is {:.2f} GB, but {} is about {} GB. It is another accuracy "
                                    "or cut short; pick the matching one, or choose that accuracy first.",
                                    bytes / 1e9, short_label(size->label), size->gigabytes));
    };
    co_await run_blocking(*host.jobs.blocking, std::move(check));
    fs::path destination = media_models_folder(host.jobs.data_dir) / "whisper" / size->id;
    // A name with a slash lies in a subfolder and is left out. Every file directly in the folder
    // passes, not just the two checked above.
    CopyFilter top_level = [](const std::string& name) { return name.find('/') == std::string::npos; };
    co_await copy_folder_with_progress(path, std::move(destination), "Copying the hearing model", std::move(top_level),
                                       progress, *host.jobs.blocking);
    co_return "The hearing model is ready.";
}

// A picture, video or music model of the media catalogue from a folder the person has (or a model
// hub cache folder of it), copied into the model's loaded-copy folder with only the files it needs.
asio::awaitable<std::string> load_media_model(const LoadFileHost& host, const LoadReq& request, const fs::path& path,
                                              const ProgressSender& progress) {
    MediaConfig media;
    if (host.media_settings) media = co_await host.media_settings();
    // The first entry with the requested repository wins; testing `!entry` keeps a later duplicate
    // from replacing it. Entries built from media.custom are searched too, so a model the person
    // added can be loaded this way.
    std::optional<MediaModel> entry;
    for (MediaModel& m : media_catalog_entries(media.custom))
        if (!entry && m.repo == request.repo) entry = std::move(m);
    if (!entry) throw Error(fmt::format("unknown model {}", request.repo));

    auto check = [path, entry = *entry] {
        need_folder(path);
        fs::path folder = path;
        // A hub cache folder keeps its files one level down, in a subfolder of "snapshots". The
        // first subfolder listed is used, and with several of them the listing order is
        // unspecified. The lambda returns the folder it settled on, because the copy must start
        // there and not at the picked path.
        if (fs::is_directory(path / "snapshots")) {
            std::optional<fs::path> snapshot;
            for (const auto& item : fs::directory_iterator(path / "snapshots"))
                if (!snapshot && item.is_directory()) snapshot = item.path();
            if (!snapshot) throw Error("That cache folder holds no files yet.");
            folder = *snapshot;
        }
        const bool index = is_file_following_links(folder / "model_index.json");
        const bool config = is_file_following_links(folder / "config.json");
        if (!index && !config)
            throw Error(fmt::format("That folder is not a {} model: it has no model_index.json or config.json at the top.",
                                    entry.label));
        if (index) check_json_file(folder / "model_index.json");
        if (config) check_json_file(folder / "config.json");
        // A pipeline is described by either index file: a list naming both (every model the person
        // added) needs one of them, not the two.
        const bool modular = is_file_following_links(folder / "modular_model_index.json");
        // A pattern with '*' is not looked for here and only counts in the copy filter below. A
        // plain name must exist, except that one index file stands in for the other: if both are
        // listed and the folder has just model_index.json, the missing modular_model_index.json is
        // passed over because `index` is true.
        for (const std::string& pattern : entry.files) {
            if (pattern.find('*') != std::string::npos || is_file_following_links(folder / pattern)) continue;
            if ((pattern == "modular_model_index.json" && index) || (pattern == "model_index.json" && modular)) continue;
            throw Error(fmt::format("That folder is missing {}, which {} needs.", pattern, entry.label));
        }
        return folder;
    };
    const fs::path folder = co_await run_blocking(*host.jobs.blocking, std::move(check));
    const AppPaths paths{host.jobs.data_dir, host.jobs.data_dir};
    auto destination = [paths, repo = entry->repo] { return media_local_model_dir(paths, repo); };
    fs::path target = co_await run_blocking(*host.jobs.blocking, std::move(destination));
    // An empty list means no restriction, so everything is copied. Otherwise one matching pattern
    // is enough, and files the entry does not name stay behind.
    CopyFilter needed = [patterns = entry->files](const std::string& name) {
        if (patterns.empty()) return true;
        for (const std::string& pattern : patterns)
            if (wildcard_match(pattern, name)) return true;
        return false;
    };
    std::string label = fmt::format("Copying {}", entry->label);
    co_await copy_folder_with_progress(folder, std::move(target), std::move(label), std::move(needed), progress,
                                       *host.jobs.blocking);
    co_return fmt::format("{} is ready.", entry->label);
}

// The speaking voice: its model file and its voices file, found in one folder.
asio::awaitable<std::string> load_speaking_voice(const LoadFileHost& host, const fs::path& path,
                                                 const ProgressSender& progress) {
    auto find = [path]() -> std::pair<fs::path, fs::path> {
        // Picking a file also points at its folder: the missing partner is looked for beside it,
        // so picking either of the two files works as well as picking the folder.
        const bool is_folder = is_dir_following_links(path);
        const fs::path folder = is_folder ? path : path.parent_path();
        const std::vector<std::string> names = folder_names(folder);
        auto first = [&names](auto&& wanted) -> std::optional<std::string> {
            for (const auto& name : names)
                if (wanted(name)) return name;
            return std::nullopt;
        };
        std::optional<fs::path> voice;
        // A picked .onnx file is used whatever its name. Otherwise the exact name is tried before
        // the looser prefix and suffix match, so a folder with kokoro-v0.9.onnx and
        // kokoro-v1.0.onnx gives the second, whichever is listed first.
        if (!is_folder && is_file_following_links(path) && path_file_name(path).ends_with(".onnx")) voice = path;
        if (!voice) {
            auto name = first([](const std::string& n) { return n == "kokoro-v1.0.onnx"; });
            if (!name) name = first([](const std::string& n) { return n.starts_with("kokoro") && n.ends_with(".onnx"); });
            if (name) voice = folder / *name;
        }
        auto voices = first([](const std::string& n) { return n == "voices-v1.0.bin"; });
        if (!voices) voices = first([](const std::string& n) { return n.starts_with("voices") && n.ends_with(".bin"); });
        if (!voice || !voices)
            throw Error("The voice needs two files in one folder: kokoro-v1.0.onnx and voices-v1.0.bin.");

        // Only the leading bytes are read, which tells a wrong or renamed file apart cheaply but
        // says nothing about the rest of it. An empty file gives an empty head, so that is tested
        // before head[0] is touched.
        std::string head = read_file_head(*voice, 1);
        if (head.empty() || head[0] != '\x08')
            throw Error(fmt::format("{} is not a voice model (ONNX) file.", path_file_name(*voice)));
        if (read_file_head(folder / *voices, 4) != std::string_view("PK\x03\x04", 4))
            throw Error(fmt::format("{} is not the voices file.", *voices));
        return {*voice, folder / *voices};
    };
    auto [voice, voices] = co_await run_blocking(*host.jobs.blocking, std::move(find));
    const fs::path folder = voices_folder(host.jobs.data_dir);
    // The copies get fixed names whatever the sources were called. Both sources have passed their
    // checks by now, so a wrong voices file cannot leave a lone voice model behind.
    co_await copy_with_progress(voice, folder / "kokoro-v1.0.onnx", "Copying the voice", progress, *host.jobs.blocking);
    co_await copy_with_progress(voices, folder / "voices-v1.0.bin", "Copying the voices file", progress,
                                *host.jobs.blocking);
    co_return "The speaking voice is ready.";
}

// load_file without its closing sentence, which it has sent already.
asio::awaitable<void> load_and_forget_message(LoadFileHost host, LoadReq request, ProgressSender progress) {
    // Awaiting the load here drops its string and gives load_file_job an awaitable<void>. The
    // parameters are taken by value so that this frame owns them until they are moved on.
    co_await load_file(std::move(host), std::move(request), std::move(progress));
}

}  // namespace

std::vector<std::string> drop_none_names(std::vector<std::string> names) {
    // The match is exact, so "None" stays. The result may be empty.
    std::erase(names, "none");
    return names;
}

std::pair<std::string, std::string> runner_archive_build(std::string_view name) {
    auto refuse = [] {
        throw Error(
            "That is not a model runner for this computer. Its file is named like "
            "llama-b1234-bin-ubuntu-vulkan-x64.tar.gz.");
    };
    // refuse never returns, so the code after each call may rely on the test before it: `bin + 5`,
    // for one, is reached only when the marker was found.
    if (!name.starts_with("llama-")) refuse();
    std::string_view after = name.substr(6);
    size_t bin = after.find("-bin-");
    if (bin == std::string_view::npos) refuse();
    // "llama-b12000-bin-ubuntu-vulkan-x64.tar.gz" splits here into the build "b12000" and the rest
    // "ubuntu-vulkan-x64.tar.gz". The build needs a "b" and at least one digit, with nothing but
    // digits after the "b".
    std::string_view build = after.substr(0, bin);
    std::string_view rest = after.substr(bin + 5);
    if (build.size() < 2 || build[0] != 'b') refuse();
    for (char c : build.substr(1))
        if (c < '0' || c > '9') refuse();
    if (!rest.starts_with("ubuntu-") || !rest.ends_with(".tar.gz") || rest.find("arm64") != std::string_view::npos)
        refuse();

    // Seven characters go from each end, "ubuntu-" and ".tar.gz", leaving "vulkan-x64", which is
    // cut to "vulkan". A plain build leaves just "x64", with no dash for the suffix test to match,
    // hence the separate comparison that turns it into "cpu".
    std::string_view flavour = rest.substr(7, rest.size() - 7 - 7);
    if (flavour.ends_with("-x64")) flavour.remove_suffix(4);
    std::string kind = flavour.empty() || flavour == "x64" ? "cpu" : std::string(flavour);

    uint32_t number = 0;
    auto digits = build.substr(1);
    // Only digits are left, so the conversion can fail only on a number too large for 32 bits;
    // that counts as 0 and falls below the minimum. Build b11668 is refused and b11669 passes.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc()) number = 0;
    if (number < kOldestRunnerBuild)
        throw Error(fmt::format("That runner is build {}; this version of the app needs {} or newer.", build,
                                kDefaultRunnerBuild));
    return {std::string(build), kind};
}

std::string node_archive_version(std::string_view name) {
    std::string_view version;
    if (name.starts_with("node-")) {
        // The length test keeps the subtraction from wrapping when prefix and ending share a dash:
        // "node-linux-x64.tar.xz" has 21 characters and matches both, but 5 + 17 is 22, so it is
        // skipped. "node-v22.21.1-linux-x64.tar.xz" leaves "v22.21.1".
        for (std::string_view end : {"-linux-x64.tar.xz", "-linux-x64.tar.gz"})
            if (name.size() > 5 + end.size() && name.ends_with(end)) version = name.substr(5, name.size() - 5 - end.size());
    }
    // A name that matched no ending left the version empty and fails here too, so this one throw
    // covers a wrong prefix, a wrong platform and a missing "v". What follows the "v" is not
    // checked.
    if (!version.starts_with("v"))
        throw Error(
            "That is not Node.js for this computer. Its file is named like node-v22.21.1-linux-x64.tar.xz.");
    return std::string(version);
}

asio::awaitable<std::string> load_file(LoadFileHost host, LoadReq request, ProgressSender progress) {
    const fs::path path = expand_home(trim_whitespace(request.path));
    auto exists = [path] {
        // The error_code form keeps fs::status from throwing, so a path that cannot be examined
        // counts as absent. Links are followed, which makes a dangling link absent as well.
        std::error_code ec;
        return fs::exists(fs::status(path, ec)) && !ec;
    };
    if (!co_await run_blocking(*host.jobs.blocking, std::move(exists)))
        throw Error(fmt::format("Nothing is at {}.", path.string()));

    const std::string& what = request.what;
    std::string message;
    if (what == "uv" || what == "node" || what == "runner" || what == "engine" || what == "converter") {
        message = co_await load_runtime(host, request, path, progress);
    } else if (what == "hearing") {
        message = co_await load_hearing_model(host, request, path, progress);
    } else if (what == "speaking") {
        message = co_await load_speaking_voice(host, path, progress);
    } else if (what == "media-model") {
        message = co_await load_media_model(host, request, path, progress);
    } else if (is_model_load_kind(what)) {
        message = co_await load_model_kind(host, request, path, progress);
    } else {
        throw Error(fmt::format("unknown item {}", what));
    }
    // Reached only when the helper returned; a helper that throws skips this, and the failure is
    // left to the caller to report.
    co_await send_done(progress, message);
    co_return message;
}

asio::awaitable<void> load_file_job(LoadFileHost host, LoadReq request, ProgressSender progress) {
    // The work gets its own copy of the sender, because the original is moved into report_failure
    // on the next line. Calling the coroutine only creates it; it starts running once it is
    // awaited.
    auto work = load_and_forget_message(std::move(host), std::move(request), progress);
    co_await report_failure(std::move(work), std::move(progress));
}

}  // namespace corvane

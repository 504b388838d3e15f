/*
 * Installs the runtimes the app depends on: Node.js, uv and the media engine's packages. A network
 * install asks for the current release, downloads it to a ".part" file, compares its SHA-256 with
 * the published one and only then unpacks it; an archive the person already has goes straight to
 * the unpacking step. Placing files happens under one lock per runtime, and disk work is handed to
 * the blocking pool. The engine needs uv, so its install brings uv in first if it is missing.
 * Failures travel as exceptions up to the outermost call, which hands them to report_failure.
 */
#include "core/runtime/components.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/copies.hpp"
#include "core/runtime/engine_env.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Used when the release index gives no answer. The leading "v" belongs to it, as the text goes
// unchanged into the archive name and the download address.
constexpr const char* kDefaultNodeVersion = "v22.21.1";
// unpack_uv compares the whole file name with this, so a renamed copy is taken for a wheel and
// refused.
constexpr const char* kUvArchiveName = "uv-x86_64-unknown-linux-gnu.tar.gz";

// Runs `program --version` in `cwd`; its standard output when it ran and exited 0, else nothing.
asio::awaitable<std::optional<std::string>> version_output(fs::path program, fs::path cwd, bool need_success) {
    RunOptions run;
    run.argv = {program.string(), "--version"};
    run.cwd = std::move(cwd);
    run.timeout = std::chrono::seconds(60);
    run.end_group_at_exit = true;
    try {
        RunResult result = co_await run_process(std::move(run));
        // With need_success false, whatever was printed comes back even after a timeout or a
        // failing exit; a program that could not be started still gives nothing.
        if (need_success && (result.timed_out || result.status.code != 0 || result.status.signal != 0))
            co_return std::nullopt;
        co_return std::move(result.out);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// GET with the download client; the body of an answer below 400, else the client's status error.
// Throws fetch_whole's texts for an answer that does not come within `limit`.
asio::awaitable<std::string> fetch_text(std::shared_ptr<HttpClient> client, std::string url,
                                        std::chrono::milliseconds limit) {
    HttpRequest request;
    // Copied, not moved: the error text below still needs the address after the request has been
    // given away.
    request.url = url;
    auto asking = fetch_whole(std::move(client), std::move(request), limit);
    WholeAnswer answer = co_await std::move(asking);
    if (answer.status >= 400 && answer.status <= 599) throw Error(http_status_error_text(answer.status, url));
    co_return std::move(answer.body);
}

// The first regular file named `name` anywhere below `root` (links not followed, unreadable entries
// passed over), in the walk's order.
std::optional<fs::path> find_file_in_tree(const fs::path& root, std::string_view name) {
    std::error_code ec;
    // An error while stepping ends the walk, and the result is then "not found" rather than an
    // exception.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        // is_regular_file follows links, so a link to a program would pass it; the is_symlink test
        // is what keeps links out.
        if (it->path().filename() == name && it->is_regular_file(kind_ec) && !it->is_symlink(kind_ec)) return it->path();
    }
    return std::nullopt;
}

// Copies `from` beside `to` and renames it over `to` with mode 0755: a program in use is replaced,
// never rewritten under the process that runs it.
void place_program(const fs::path& from, const fs::path& to) {
    write_file_atomic(to, read_file(from), 0755);
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The second white-space separated word of a program's output, invalid UTF-8 replaced; "" when it
// printed fewer words; nothing when the program did not run.
std::optional<std::string> second_word(const std::optional<std::string>& output) {
    if (!output) return std::nullopt;
    const std::string text = utf8_lossy(*output);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t i = 0;
    // From "uv 0.13.8 (x)" the first round passes over "uv" and the second returns "0.13.8". A
    // text of one word ends in the second round with an empty result.
    for (int word = 0; word < 2; ++word) {
        while (i < text.size() && is_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (start == i) return std::string();
        if (word == 1) return text.substr(start, i - start);
    }
    return std::string();
}

}  // namespace

// ---- the package indexes --------------------------------------------------------------------------

std::optional<std::string> newest_node_lts(std::string_view index) {
    // Takes the first entry whose "lts" is a text, so "newest" rests on the index listing new
    // releases first. Releases without long-term support carry false there: with v23.1.0 (false)
    // before v22.21.1 ("Jod"), the answer is v22.21.1.
    const nlohmann::json releases = try_parse_json_strict(index);
    if (!releases.is_array()) return std::nullopt;
    for (const auto& entry : releases) {
        if (!entry.is_object() || !entry.contains("lts") || !entry["lts"].is_string()) continue;
        if (entry.contains("version") && entry["version"].is_string()) return entry["version"].get<std::string>();
        // An LTS entry without a readable version ends the search, so an older release is not
        // picked in its place.
        break;
    }
    return std::nullopt;
}

// Each line is a checksum, blanks and a file name. The line is chosen by its ending and cut at the
// first blank, so "ab12  node-v22.21.1-linux-x64.tar.xz" gives "ab12". The name must be passed in
// full, since a shorter one such as "linux-x64.tar.xz" would fit too.
std::optional<std::string> published_node_sha256(std::string_view sums_text, std::string_view archive_name) {
    const std::string sums = utf8_lossy(sums_text);
    size_t start = 0;
    while (start <= sums.size()) {
        size_t end = sums.find('\n', start);
        std::string_view line(sums.data() + start, (end == std::string::npos ? sums.size() : end) - start);
        // After a last line without a newline the start moves one past the end, which stops the
        // loop; that line itself is still examined.
        start = end == std::string::npos ? sums.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!ends_with(line, archive_name)) continue;
        std::string_view trimmed = trim_whitespace(line);
        return std::string(trimmed.substr(0, trimmed.find_first_of(" \t")));
    }
    return std::nullopt;
}

// Every level of the index is checked for its type before it is opened, so a missing or misshapen
// part ends in the "no build of uv" or "no checksum" error.
UvWheel uv_wheel_of(std::string_view index) {
    nlohmann::json doc;
    try {
        doc = parse_json_strict(index);
    } catch (const Error& e) {
        throw Error(json_decode_error_text(e.what()));
    }
    UvWheel out;
    if (doc.is_object() && doc.contains("info") && doc["info"].is_object() && doc["info"].contains("version") &&
        doc["info"]["version"].is_string())
        out.version = doc["info"]["version"];
    // This pointer and the one to the wheel lead into doc, so doc must not be changed until the
    // last field has been copied out.
    const nlohmann::json* files = nullptr;
    if (doc.is_object() && doc.contains("releases") && doc["releases"].is_object() &&
        doc["releases"].contains(out.version) && doc["releases"][out.version].is_array())
        files = &doc["releases"][out.version];
    const nlohmann::json* wheel = nullptr;
    if (files)
        for (const auto& f : *files) {
            if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string()) continue;
            const std::string& name = f["filename"].get_ref<const std::string&>();
            // The ".whl" ending is asked for because a release also lists files of other kinds,
            // and the first fitting wheel wins.
            if (name.find("manylinux_2_17_x86_64") != std::string::npos && ends_with(name, ".whl")) {
                wheel = &f;
                break;
            }
        }
    if (!wheel) throw Error("no build of uv for this computer on PyPI");
    out.file_name = (*wheel)["filename"];
    out.url = member_text(*wheel, "url");
    const nlohmann::json* digests = json_member(*wheel, "digests");
    out.sha256 = digests ? member_text(*digests, "sha256") : "";
    // A size that is missing, negative or not a whole number becomes 0, the same value
    // install_node passes when it has no size to give.
    out.size = wheel->contains("size") && (*wheel)["size"].is_number_unsigned() ? (*wheel)["size"].get<uint64_t>() : 0;
    // Downloaded code runs only after a published checksum vouched for it.
    if (out.sha256.empty()) throw Error(fmt::format("no checksum published for {}", out.file_name));
    return out;
}

// ---- unpacking ------------------------------------------------------------------------------------

asio::awaitable<void> unpack_node(RuntimeJobs jobs, fs::path archive, std::string version, ProgressSender progress) {
    // Held until the whole function ends, so two Node.js installs cannot share the work folder.
    // The installed copy stays untouched until the new one has been unpacked and has run.
    ExclusiveHold lock = co_await hold_exclusive(&jobs.locks->node);
    co_await send_status(progress, "Unpacking\u2026");
    const fs::path work = runtime_dir(jobs.data_dir) / "node.unpack";
    co_await unpack_into_empty_folder(archive, work, *jobs.blocking);

    auto find_release = [work]() -> fs::path {
        std::error_code ec;
        fs::directory_iterator it(work, ec);
        if (ec) throw Error(ec.message());
        if (it == fs::directory_iterator()) throw Error("empty Node.js archive");
        // The archive is expected to hold one top folder, such as "node-v22.21.1-linux-x64". With
        // several entries, whichever the file system lists first would be taken.
        fs::path release = it->path();
        if (!exists_following_links(release / "bin" / "node")) {
            remove_all_quietly(work);
            throw Error("node was not in the archive");
        }
        return release;
    };
    fs::path release = co_await run_blocking(*jobs.blocking, std::move(find_release));
    // Tests just that the program ran and exited with 0; what it printed is dropped, since the
    // version comes from the caller. A build for another processor is caught here, before the old
    // Node.js is removed.
    if (!co_await version_output(release / "bin" / "node", release, true)) {
        auto clear = [work] { remove_all_quietly(work); };
        co_await run_blocking(*jobs.blocking, std::move(clear));
        throw Error("That Node.js does not run on this computer.");
    }
    auto place = [data_dir = jobs.data_dir, work, release, version] {
        const fs::path target = node_runtime_dir(data_dir);
        // A rename onto a folder that still has files in it fails, so the old one goes first, and
        // its VERSION with it. The new VERSION is written last, after the move has succeeded.
        remove_all_quietly(target);
        if (::rename(release.c_str(), target.c_str()) != 0) throw_os_error(errno);
        remove_all_quietly(work);
        write_file(target / "VERSION", version);
    };
    co_await run_blocking(*jobs.blocking, std::move(place));
    co_await send_done(progress, "Node.js ready");
}

namespace {

// Writes the wheel's "uv-<version>.data/scripts/uv" and ".../uvx" as runtime/uv/uv and uvx (0755),
// then runtime/uv/VERSION. Fails with "uv and uvx were not both in the package" (what was written
// stays), or the file or archive error. Blocking.
void install_uv_from_wheel(const fs::path& data_dir, const fs::path& wheel, const std::string& version) {
    // The version must be the one the wheel was built with, because it is part of the path inside:
    // for 0.13.8 the programs are "uv-0.13.8.data/scripts/uv" and "uvx". A wrong one matches no
    // member and ends in the error below.
    const fs::path dir = uv_runtime_dir(data_dir);
    create_dirs(dir);
    const std::string prefix = "uv-" + version + ".data/scripts/";
    auto wanted = [&prefix](std::string_view name) {
        return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
               (name.substr(prefix.size()) == "uv" || name.substr(prefix.size()) == "uvx");
    };
    int copied = 0;
    for (auto& [name, bytes] : read_zip_members(wheel, wanted)) {
        write_file_atomic(dir / name.substr(prefix.size()), bytes, 0755);
        ++copied;
    }
    // Thrown before VERSION is touched, so a half-filled package does not record a new version.
    if (copied < 2) throw Error("uv and uvx were not both in the package");
    write_file(dir / "VERSION", version);
}

}  // namespace

// The file name alone decides between the release archive and a wheel. Both ways end with uv, uvx
// and VERSION in the same folder.
asio::awaitable<void> unpack_uv(RuntimeJobs jobs, fs::path archive, ProgressSender progress) {
    ExclusiveHold lock = co_await hold_exclusive(&jobs.locks->uv);
    if (path_file_name(archive) == kUvArchiveName) {
        const fs::path work = runtime_dir(jobs.data_dir) / "uv.unpack";
        co_await unpack_into_empty_folder(archive, work, *jobs.blocking);
        auto place = [data_dir = jobs.data_dir, work] {
            // Searched by name at any depth, so the archive's own top folder need not be known.
            // Both programs must be found before either is placed, which leaves an installed pair
            // as it was when one is missing.
            auto uv = find_file_in_tree(work, "uv");
            auto uvx = find_file_in_tree(work, "uvx");
            if (!uv || !uvx) {
                remove_all_quietly(work);
                throw Error("uv and uvx were not both in that archive");
            }
            const fs::path dir = uv_runtime_dir(data_dir);
            create_dirs(dir);
            place_program(*uv, dir / "uv");
            place_program(*uvx, dir / "uvx");
            remove_all_quietly(work);
        };
        co_await run_blocking(*jobs.blocking, std::move(place));
        const fs::path dir = uv_runtime_dir(jobs.data_dir);
        // The archive's name holds no version, so the freshly placed program is asked for it.
        // Unlike with Node.js, a uv that does not answer does not fail the install; VERSION is
        // then left empty.
        std::string version = second_word(co_await version_output(dir / "uv", dir, false)).value_or("");
        auto record = [dir, version] { write_file(dir / "VERSION", version); };
        co_await run_blocking(*jobs.blocking, std::move(record));
    } else {
        std::optional<std::string> version = uv_wheel_version(archive);
        if (!version)
            throw Error("That is not uv for this computer. Its file is named like "
                        "uv-0.13.8-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl, or "
                        "uv-x86_64-unknown-linux-gnu.tar.gz.");
        // The version read from the file name also forms the path inside the wheel, so a wheel
        // renamed to another version is refused there.
        auto job = [data_dir = jobs.data_dir, archive, v = *version] { install_uv_from_wheel(data_dir, archive, v); };
        co_await run_blocking(*jobs.blocking, std::move(job));
    }
    co_await send_done(progress, "Python runner ready");
}

// ---- installs from the outside world ------------------------------------------------------------

asio::awaitable<void> install_node(RuntimeJobs jobs, ProgressSender progress) {
    co_await send_status(progress, "Finding the current Node.js release");
    const std::string dist = node_dist_url();
    std::string version = kDefaultNodeVersion;
    try {
        std::string index_text = co_await fetch_text(download_client(*jobs.downloads), dist + "/dist/index.json",
                                                     jobs.timings.answer_limit);
        // An index that arrives but holds no usable LTS entry also leaves the built-in version in
        // place.
        if (std::optional<std::string> newest = newest_node_lts(index_text)) version = std::move(*newest);
    } catch (const std::exception&) {
        // An unreachable index installs the version the program knows.
    }
    const std::string archive_name = fmt::format("node-{}-linux-x64.tar.xz", version);
    const fs::path partial = runtime_dir(jobs.data_dir) / "node.part";
    DownloadJob job{fmt::format("{}/dist/{}/{}", dist, version, archive_name), partial,
                    fmt::format("Downloading Node.js {}", version), 0};
    co_await resumable_download(jobs.downloads, std::move(job), progress, *jobs.blocking, jobs.timings);

    const std::string sums = co_await fetch_text(download_client(*jobs.downloads),
                                                 fmt::format("{}/dist/{}/SHASUMS256.txt", dist, version),
                                                 jobs.timings.answer_limit);
    // The sums come from the folder of the same version, and without a line for this archive the
    // install stops before anything is unpacked.
    const std::optional<std::string> published = published_node_sha256(sums, archive_name);
    if (!published) throw Error(fmt::format("no checksum published for {}", archive_name));
    // A mismatch also deletes the partial file. Otherwise the next resumable download would carry
    // on from the bad bytes and fail again.
    auto check = [partial, want = *published] { return keep_if_sha256(partial, want); };
    if (!co_await run_blocking(*jobs.blocking, std::move(check))) throw Error("the Node.js download did not match its published checksum");
    // Takes the node lock by itself, so this function must not hold it here. If it throws, the
    // checked download stays on disk, as the tidying below is not reached.
    co_await unpack_node(jobs, partial, version, progress);
    auto tidy = [partial] { ::unlink(partial.c_str()); };
    co_await run_blocking(*jobs.blocking, std::move(tidy));
}

asio::awaitable<void> install_uv(RuntimeJobs jobs, ProgressSender progress) {
    co_await send_status(progress, "Finding the current uv release");
    const std::string url = pypi_url() + "/pypi/uv/json";
    const std::string text = co_await fetch_text(download_client(*jobs.downloads), url, jobs.timings.answer_limit);
    // Throws when no wheel or no checksum is published, before any byte of the package is fetched.
    const UvWheel wheel = uv_wheel_of(text);
    const std::string version = wheel.version;

    const fs::path partial = runtime_dir(jobs.data_dir) / "uv.part";
    DownloadJob job{wheel.url, partial, fmt::format("Downloading uv {}", version), wheel.size};
    co_await resumable_download(jobs.downloads, std::move(job), progress, *jobs.blocking, jobs.timings);
    auto check = [partial, want = wheel.sha256] { return keep_if_sha256(partial, want); };
    if (!co_await run_blocking(*jobs.blocking, std::move(check))) throw Error("the uv download did not match its published checksum");
    {
        // unpack_uv cannot be used here: it reads the version from the file name, and "uv.part"
        // has none. So the lock is taken here and the wheel placed directly, with the version from
        // the index.
        ExclusiveHold lock = co_await hold_exclusive(&jobs.locks->uv);
        auto place = [data_dir = jobs.data_dir, partial, version] {
            // The error is held back so that the partial file is removed whether or not the
            // placing worked.
            std::optional<Error> failure;
            try {
                install_uv_from_wheel(data_dir, partial, version);
            } catch (const Error& e) {
                failure = e;
            }
            ::unlink(partial.c_str());
            if (failure) throw *failure;
        };
        co_await run_blocking(*jobs.blocking, std::move(place));
    }
    co_await send_done(progress, "Python runner ready");
}

// With a folder, uv and the engine packages are expected in it; without one, a missing uv is
// fetched from the network. The uv step takes and releases its own lock before the engine lock is
// taken, so the two are not held together.
asio::awaitable<void> install_engine(RuntimeJobs jobs, std::optional<fs::path> folder, std::vector<std::string> parts,
                                     bool nvidia, bool upgrade, ProgressSender progress) {
    auto has_uv = [data_dir = jobs.data_dir] { return exists_following_links(uv_program_path(data_dir, "uv")); };
    if (!co_await run_blocking(*jobs.blocking, std::move(has_uv))) {
        if (folder) {
            // Looks for a wheel directly in the folder, not below it. The release archive of uv is
            // not recognised here, and of several fitting wheels the first one listed is used.
            auto find_uv = [dir = *folder]() -> std::optional<fs::path> {
                std::error_code ec;
                for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                    if (uv_wheel_version(it->path())) return it->path();
                return std::nullopt;
            };
            std::optional<fs::path> uv = co_await run_blocking(*jobs.blocking, std::move(find_uv));
            if (!uv) throw Error("uv is not installed here and the folder has no uv package for this computer.");
            co_await unpack_uv(jobs, *uv, progress);
        } else {
            co_await install_uv(jobs, progress);
        }
    }
    if (folder) {
        auto has_wheels = [dir = *folder] {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                if (ends_with(it->path().filename().string(), ".whl")) return true;
            return false;
        };
        if (!co_await run_blocking(*jobs.blocking, std::move(has_wheels))) throw Error("That folder holds no engine packages (.whl files).");
    }

    ExclusiveHold lock = co_await hold_exclusive(&jobs.locks->engine);
    const fs::path marker = runtime_dir(jobs.data_dir) / "engine.installing";
    // Written under the engine lock, so the marker belongs to one install at a time.
    auto mark = [marker] {
        try {
            write_file(marker, "");
        } catch (const std::exception&) {
            // Only the overview's "downloading" flag depends on it.
        }
    };
    co_await run_blocking(*jobs.blocking, std::move(mark));
    // The marker must go after success and failure alike, and co_await is not allowed inside a
    // catch block. So the handler just keeps the text, and the error is thrown again, as an Error,
    // once the marker is removed.
    std::optional<std::string> failure;
    try {
        // The fields are filled by position, with upgrade before nvidia, the reverse of this
        // function's parameters. Both are bool, so a swap would compile unnoticed.
        EngineSetup setup{std::move(parts), folder, upgrade, nvidia};
        co_await setup_engine(jobs.data_dir, jobs.downloads, std::move(setup), progress, *jobs.blocking);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    auto unmark = [marker] { ::unlink(marker.c_str()); };
    co_await run_blocking(*jobs.blocking, std::move(unmark));
    if (failure) throw Error(*failure);
    co_await send_done(progress, "Engine ready");
}

namespace {

// The parts and the upgrade wish matter for "engine" alone, and the graphics card is probed just
// there. Passing no folder makes that install use the network. An unknown name throws before
// anything is changed.
asio::awaitable<void> install_component(RuntimeInstall request, RuntimeJobs jobs, ProgressSender progress) {
    if (request.component == "llama") {
        co_await install_model_runner(jobs.model_runtime, progress);
    } else if (request.component == "node") {
        co_await install_node(jobs, progress);
    } else if (request.component == "uv") {
        co_await install_uv(jobs, progress);
    } else if (request.component == "engine") {
        bool nvidia = co_await probe_nvidia(jobs);
        co_await install_engine(jobs, std::nullopt, request.parts, nvidia, request.upgrade, progress);
    } else {
        throw Error("unknown component");
    }
}

}  // namespace

// The jobs are held by reference across the wait, so the caller must keep them alive until the
// answer is in. Without a probe function the answer is false; otherwise a copy of it runs on the
// blocking pool.
asio::awaitable<bool> probe_nvidia(const RuntimeJobs& jobs) {
    if (!jobs.has_nvidia_gpu) co_return false;
    auto probe = jobs.has_nvidia_gpu;
    co_return co_await run_blocking(*jobs.blocking, std::move(probe));
}

asio::awaitable<void> install_runtime_component(RuntimeInstall request, RuntimeJobs jobs, ProgressSender progress) {
    // Calling the coroutine does not start it yet; it runs once report_failure awaits it. It gets
    // its own copy of progress, so this line has to come before the move below.
    auto work = install_component(std::move(request), std::move(jobs), progress);
    co_await report_failure(std::move(work), std::move(progress));
}

}  // namespace corvane

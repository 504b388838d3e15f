/*
 * Installs llama-server in stages: the archive is fetched into llama.part, unpacked into
 * llama.unpack and moved to the runtime's folder. ensure_model_runtime and install_model_runner
 * read the update manifest and hand it to install_llama_runtime; unpack_llama_runtime starts from
 * an archive it is given. Where both locks are needed, the start lock is taken before the install
 * lock, since the opposite order could leave two coroutines waiting for each other. For the same
 * reason the two callers let go of the install lock before install_llama_runtime takes it.
 */
#include "core/runtime/llama_install.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kDownloadLabel = "Downloading the text model runtime";

// Unpacks into runtime/llama.unpack and answers the build's root folder there.
asio::awaitable<fs::path> unpack_to_work_folder(fs::path data_dir, fs::path archive, bool check_runs,
                                                const ProgressSender& progress, BlockingPool& blocking) {
    co_await send_status(progress, "Unpacking\u2026");
    const fs::path work = runtime_dir(data_dir) / "llama.unpack";
    co_await unpack_into_empty_folder(archive, work, blocking);

    // Accepts two layouts: llama-server at the top, or inside a folder there. Loose files are
    // passed over, and the first folder met must hold the program.
    auto find_root = [work]() -> fs::path {
        if (exists_following_links(work / "llama-server")) return work;
        std::error_code ec;
        fs::directory_iterator it(work, ec);
        if (ec) throw Error(ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw Error(ec.message());
            if (is_dir_following_links(it->path())) {
                if (!exists_following_links(it->path() / "llama-server"))
                    throw Error("llama-server was not in the archive");
                return it->path();
            }
        }
        throw Error("the runtime archive was empty");
    };
    fs::path root = co_await run_blocking(blocking, std::move(find_root));

    if (check_runs) {
        const fs::path server = root / "llama-server";
        ::chmod(server.c_str(), 0755);  // a failure shows in the run below
        RunOptions run;
        run.argv = {server.string(), "--version"};
        run.cwd = root;
        run.timeout = std::chrono::seconds(60);
        run.end_group_at_exit = true;
        // The outcome is kept in a flag because the clean-up below has to co_await, which C++ does
        // not allow inside a catch handler.
        bool runs = false;
        try {
            RunResult result = co_await run_process(std::move(run));
            // A time-out, a non-zero exit code and a signal each count as not running.
            runs = !result.timed_out && result.status.code == 0 && result.status.signal == 0;
        } catch (const std::exception&) {
            // a program that cannot be started does not run
            runs = false;
        }
        if (!runs) {
            // Only the work folder is cleared; the installed runtime has not been touched yet.
            auto clear = [work] { remove_all_quietly(work); };
            co_await run_blocking(blocking, std::move(clear));
            throw Error("That runner does not start on this computer (it may be for another kind of computer, or damaged).");
        }
    }
    co_return root;
}

// Puts the unpacked root in place as runtime/llama and writes VERSION last.
void put_in_place(const fs::path& data_dir, const fs::path& root, const std::string& version) {
    const fs::path work = runtime_dir(data_dir) / "llama.unpack";
    const fs::path target = llama_runtime_dir(data_dir);
    // rename cannot replace a folder that has files in it, so the old build goes first.
    remove_all_quietly(target);
    if (::rename(root.c_str(), target.c_str()) != 0) throw_os_error(errno);
    // When the root was a folder inside the work folder, its emptied parent is still there; when
    // it was the work folder itself, the rename has already taken it away.
    remove_all_quietly(work);
    std::error_code ec;
    // The search for a dot starts at index 1, so a leading dot does not count as an extension:
    // "llama-server" and ".tool" get 0755, "libllama.so" does not.
    for (fs::directory_iterator it(target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Kept apart from `ec` so that an entry whose kind cannot be read does not end the loop or
        // show up as a listing error.
        std::error_code kind_ec;
        // Programs carry no extension; libraries ("libllama.so") keep their mode; a link is left as it
        // is (chmod would change what it leads to).
        if (it->symlink_status(kind_ec).type() == fs::file_type::regular && name.find('.', 1) == std::string::npos)
            ::chmod(it->path().c_str(), 0755);
    }
    if (ec) throw Error(ec.message());
    // The old VERSION went with the old folder, so a failure before this line does not leave the
    // new files under the old build's name.
    write_file(target / "VERSION", version);
}

// Whether runtime/llama holds llama-server with exactly this VERSION.
asio::awaitable<std::pair<bool, std::string>> installed_build(fs::path data_dir, BlockingPool& blocking) {
    // Answers whether the program is there and the VERSION text; the callers do the comparing.
    auto look = [data_dir] { return std::pair(llama_server_installed(data_dir), llama_runtime_version(data_dir)); };
    co_return co_await run_blocking(blocking, std::move(look));
}

bool runner_runs(const ModelRuntimeHost& host) {
    // A host without a runner table counts as having nothing running.
    return host.runners && runner_status(*host.runners, kLocalRunnerId).running;
}

}  // namespace

asio::awaitable<void> unpack_llama_runtime(ModelRuntimeHost host, fs::path archive, std::string build,
                                           std::string flavour, bool check_runs, ProgressSender progress) {
    ExclusiveHold start = co_await hold_exclusive(host.runner_start_lock);
    ExclusiveHold install = co_await hold_exclusive(host.runtime_install_lock);
    fs::path root = co_await unpack_to_work_folder(host.data_dir, archive, check_runs, progress, *host.blocking);
    // ensure_model_runtime compares this whole text, so "b1 cpu" and "b1 vulkan" are different
    // builds to it.
    auto place = [data_dir = host.data_dir, root, version = build + " " + flavour] { put_in_place(data_dir, root, version); };
    co_await run_blocking(*host.blocking, std::move(place));
    co_await send_done(progress, "Text model runtime ready");
}

asio::awaitable<void> install_llama_runtime(ModelRuntimeHost host, UpdateManifest release, ProgressSender progress,
                                            WhenRunning when_running, bool start_lock_held) {
    const std::string build = release.build;
    const fs::path partial = runtime_dir(host.data_dir) / "llama.part";
    co_await send_status(progress, fmt::format("{} ({})", kDownloadLabel, build));

    {
        // Only the install lock is held for the download, so a long transfer does not hold up work
        // that needs the start lock. It is released at the end of this block because the start
        // lock must come first below.
        ExclusiveHold install = co_await hold_exclusive(host.runtime_install_lock);
        std::optional<std::string> trusted = co_await trusted_or_published_sha256(
            download_client(*host.downloads), trusted_runner_sha256(release, build), build, runner_archive_name(build),
            host.timings.answer_limit);
        // Stops before any download, as there would be nothing to check the archive against.
        if (!trusted) throw Error(fmt::format("no checksum is known for the model runner build {}", build));
        // A whole and checked archive left by an earlier run that could not be put in place is used as it is.
        auto already = [partial, want = *trusted] {
            return exists_following_links(partial) && file_sha256_hex(partial) == want;
        };
        if (!co_await run_blocking(*host.blocking, std::move(already))) {
            DownloadJob job{runner_archive_url(build), partial, kDownloadLabel, 0};
            co_await resumable_download(host.downloads, std::move(job), progress, *host.blocking, host.timings);
            // The hash covers the whole file, including bytes kept from an earlier, interrupted
            // download.
            auto check = [partial, want = *trusted] { return keep_if_sha256(partial, want); };
            if (!co_await run_blocking(*host.blocking, std::move(check)))
                throw Error("the model runner download did not match its published checksum");
        }
    }

    // The replacement: the start lock first, then the install lock, and a fresh look at the runner.
    std::optional<ExclusiveHold> start;
    // A caller that already holds the start lock says so, since waiting for it again here would
    // mean waiting for itself.
    if (!start_lock_held) start.emplace(co_await hold_exclusive(host.runner_start_lock));
    ExclusiveHold install = co_await hold_exclusive(host.runtime_install_lock);
    if (when_running == WhenRunning::leave) {
        auto [present, version] = co_await installed_build(host.data_dir, *host.blocking);
        if (present && version == build + " vulkan") co_return;  // another install put it in place
        // The checked archive stays in llama.part, so a later install of the same build finds its
        // checksum right and goes straight to unpacking.
        if (present && runner_runs(host)) {
            spdlog::info("the model runner runs; build {} is put in place once it has stopped", build);
            co_return;
        }
    } else if (runner_runs(host)) {
        // The runner must stop before put_in_place removes the folder it runs from. It is looked
        // at again here because one may have started during the download.
        co_await stop_runner(host.runners, kLocalRunnerId);
        if (host.forget_runner) host.forget_runner(true);
    }
    // No trial run is asked for: this archive has matched its checksum.
    fs::path root = co_await unpack_to_work_folder(host.data_dir, partial, false, progress, *host.blocking);
    auto place = [data_dir = host.data_dir, root, partial, version = build + " vulkan"] {
        // The archive is deleted only after this succeeds; if it throws, the next attempt can
        // reuse the download.
        put_in_place(data_dir, root, version);
        ::unlink(partial.c_str());  // a failed delete only costs a download next time
    };
    co_await run_blocking(*host.blocking, std::move(place));
    co_await send_done(progress, "Text model runtime ready");
}

asio::awaitable<void> ensure_model_runtime(ModelRuntimeHost host, bool start_lock_held) {
    UpdateManifest release;
    {
        // The lock covers the manifest request and the look at the disk, and ends with the block
        // so that the install below can take it.
        ExclusiveHold install = co_await hold_exclusive(host.runtime_install_lock);
        release = co_await fetch_update_manifest(download_client(*host.downloads), host.update_address,
                                                host.timings.answer_limit);
        auto [present, version] = co_await installed_build(host.data_dir, *host.blocking);
        if (present && version == release.build + " vulkan") co_return;
        // Offline, or a manifest that names no build: an installed runner stays whatever its build.
        if (present && !release.readable) co_return;
        // A different build is known by now, but a running runner is not interrupted for it. With
        // nothing installed, the install goes ahead even when the manifest was not readable, using
        // the build `release` holds.
        if (present && runner_runs(host)) co_return;
        spdlog::info("installing the local model runtime {} (had: {})", release.build, version.empty() ? "none" : version);
    }
    co_await install_llama_runtime(std::move(host), std::move(release), ProgressSender(), WhenRunning::leave,
                                   start_lock_held);
}

asio::awaitable<void> install_model_runner(ModelRuntimeHost host, ProgressSender progress) {
    UpdateManifest release;
    {
        ExclusiveHold install = co_await hold_exclusive(host.runtime_install_lock);
        release = co_await fetch_update_manifest(download_client(*host.downloads), host.update_address,
                                                host.timings.answer_limit);
        bool stopped = false;
        // Unlike ensure_model_runtime, this stops the runner before the download begins.
        // forget_runner is called either way and is told whether a runner was in fact stopped.
        if (runner_runs(host)) {
            co_await stop_runner(host.runners, kLocalRunnerId);
            stopped = true;
        }
        if (host.forget_runner) host.forget_runner(stopped);
    }
    co_await install_llama_runtime(std::move(host), std::move(release), std::move(progress), WhenRunning::stop);
}

asio::awaitable<void> install_model_runner_job(ModelRuntimeHost host, ProgressSender progress) {
    // `progress` is copied here and moved below, so report_failure has a sender of its own after
    // the work has ended. The work does not start until it is awaited.
    auto work = install_model_runner(std::move(host), progress);
    co_await report_failure(std::move(work), std::move(progress));
}

}  // namespace corvane

#include "core/runtime/converter.hpp"

#include <fmt/format.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/copies.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kMembers[] = {"convert_hf_to_gguf.py", "conversion", "gguf-py"};

// The first word of the installed runner's VERSION ("b11669" of "b11669 vulkan").
std::string runner_build(const fs::path& data_dir) {
    std::string version = llama_runtime_version(data_dir);
    return version.substr(0, version.find_first_of(" \t\r\n"));
}

// Takes the three members of "llama.cpp-<build>/" from a gzip source archive into runtime/llama,
// replacing older ones whole. Throws these texts ("The converter download is not the source
// archive it should be ...", "could not unpack the converter ...", "the converter was not in the
// archive") or the system's.
asio::awaitable<void> fetch_converter(fs::path data_dir, fs::path archive, std::string build, BlockingPool& blocking) {
    const fs::path work = runtime_dir(data_dir) / "convert.unpack";
    auto prepare = [work, archive] {
        remove_all_quietly(work);
        create_dirs(work);
        return archive_kind(archive);
    };
    if (co_await run_blocking(blocking, std::move(prepare)) != ArchiveKind::Gzip)
        throw Error("The converter download is not the source archive it should be (it may be an error page or cut "
                    "short). Try again.");
    const std::string top = "llama.cpp-" + build;
    RunOptions tar;
    tar.argv = {"tar", "-xzf", archive.string(), "-C", work.string()};
    for (const char* member : kMembers) tar.argv.push_back(top + "/" + member);
    tar.max_output = 64 * 1024;
    RunResult result = co_await run_process(std::move(tar));  // a start failure throws the system's text
    if (result.status.code != 0 || result.status.signal != 0)
        throw Error("could not unpack the converter (the file may be damaged or cut short)");
    auto place = [data_dir, work, top] {
        const fs::path llama = llama_runtime_dir(data_dir);
        for (const char* member : kMembers) {
            remove_all_quietly(llama / member);
            if (::rename((work / top / member).c_str(), (llama / member).c_str()) != 0) throw_os_error(errno);
        }
        remove_all_quietly(work);
        if (!exists_following_links(converter_script_path(data_dir))) throw Error("the converter was not in the archive");
    };
    co_await run_blocking(blocking, std::move(place));
}

}  // namespace

asio::awaitable<fs::path> load_converter_from_file(fs::path data_dir, fs::path picked, BlockingPool& blocking) {
    const char* not_it =
        "That is not the model converter. Its file is the runner build's source, named like b1234.tar.gz or "
        "llama.cpp-b1234.tar.gz.";
    std::string name = path_file_name(picked);
    if (name.size() < 7 || name.compare(name.size() - 7, 7, ".tar.gz") != 0) throw Error(not_it);
    std::string tag = name.substr(0, name.size() - 7);
    while (tag.rfind("llama.cpp-", 0) == 0) tag.erase(0, 10);
    if (tag.size() < 2 || tag[0] != 'b' || tag.find_first_not_of("0123456789", 1) != std::string::npos) throw Error(not_it);
    auto read_build = [data_dir] { return runner_build(data_dir); };
    std::string runner = co_await run_blocking(blocking, std::move(read_build));
    if (runner.empty()) throw Error("Load the model runner first; the converter has to match it.");
    if (runner != tag)
        throw Error(fmt::format("This converter is for {}, but the runner here is {}. Load the converter of the same build.",
                                tag, runner));
    co_await fetch_converter(data_dir, picked, tag, blocking);
    co_return converter_script_path(data_dir);
}

asio::awaitable<void> download_converter(std::shared_ptr<DownloadRegistry> downloads, fs::path data_dir,
                                         std::string update_address, std::string build, ProgressSender progress,
                                         BlockingPool& blocking, DownloadTimings timings) {
    UpdateManifest release = co_await fetch_update_manifest(download_client(*downloads), std::move(update_address),
                                                           timings.answer_limit);
    std::optional<std::string> trusted = co_await trusted_or_published_sha256(
        download_client(*downloads), trusted_converter_sha256(release, build), build, converter_archive_name(build),
        timings.answer_limit);
    if (!trusted) throw Error(fmt::format("no checksum is known for the model converter of build {}", build));
    const fs::path partial = runtime_dir(data_dir) / "convert.part";
    DownloadJob job{converter_archive_url(build), partial, "Downloading the model converter", 0};
    co_await resumable_download(std::move(downloads), std::move(job), std::move(progress), blocking, timings);
    auto check = [partial, want = *trusted] { return keep_if_sha256(partial, want); };
    if (!co_await run_blocking(blocking, std::move(check)))
        throw Error("the model converter download did not match its published checksum");
    co_await fetch_converter(data_dir, partial, build, blocking);
    auto tidy = [partial] { ::unlink(partial.c_str()); };
    co_await run_blocking(blocking, std::move(tidy));
}

}  // namespace corvane

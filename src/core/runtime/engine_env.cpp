/*
 * Builds the Python environment under runtime/engine with uv and installs its parts one at a time.
 * setup_engine makes the environment when its interpreter is missing, taking Python 3.12 from uv
 * or, through engine_python_from_folder, from an archive in the person's folder. It then reads the
 * recorded parts, works out which need installing, and ends by storing the torch check's output.
 * An install that throws ends the coroutine, so the steps after it do not run. File work goes to
 * the blocking pool in lambdas that hold copies of what they use.
 */
#include "core/runtime/engine_env.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Prints one line of three words: "torch", its version, and "cuda" or "cpu". setup_engine stores
// that line as VERSION.
constexpr const char* kTorchCheck =
    "import torch,sys;print('torch',torch.__version__,'cuda' if torch.cuda.is_available() else 'cpu')";

// These names must match the table in engine_part_packages: a part missing here is skipped by
// setup_engine, and one missing there would give uv no packages to install.
bool known_part(const std::string& part) {
    return part == "base" || part == "media" || part == "hearing" || part == "speaking" || part == "training";
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The packages of an engine part, in argument order (training on NVIDIA gets bitsandbytes first);
// empty for a name outside the table.
std::vector<std::string> engine_part_packages(const std::string& part, bool nvidia) {
    if (part == "base") return {"torch", "transformers", "numpy", "safetensors", "sentencepiece", "protobuf", "huggingface_hub"};
    if (part == "media") return {"diffusers", "transformers", "accelerate", "imageio", "imageio-ffmpeg", "pillow", "scipy"};
    if (part == "hearing") return {"faster-whisper"};
    if (part == "speaking") return {"kokoro-onnx", "soundfile"};
    if (part == "training") {
        std::vector<std::string> packages{"peft", "trl", "datasets", "accelerate", "gguf", "sentencepiece"};
        if (nvidia) packages.insert(packages.begin(), "bitsandbytes");
        return packages;
    }
    return {};
}

}  // namespace

asio::awaitable<void> setup_engine(fs::path data_dir, std::shared_ptr<DownloadRegistry> downloads, EngineSetup setup,
                                   ProgressSender progress, BlockingPool& blocking, PackageInstallOptions install_options) {
    const fs::path uv = uv_program_path(data_dir, "uv");
    const fs::path engine = engine_dir(data_dir);
    const fs::path python = engine_python(data_dir);
    const fs::path cwd = runtime_dir(data_dir);
    // Borrows this coroutine's locals by reference, which holds because each awaitable it returns
    // is awaited before the frame ends. The label and arguments are moved in; the other values are
    // reused by every install.
    auto install = [&](std::string label, std::vector<std::string> args) {
        return run_package_install(downloads, std::move(label), uv, std::move(args), cwd, progress, install_options);
    };

    auto has_python = [python] { return exists_following_links(python); };
    if (!co_await run_blocking(blocking, std::move(has_python))) {
        co_await send_status(progress, "Setting up the engine's Python");
        // Argument lists are named before the co_await: g++ 12 may destroy braced temporaries twice.
        if (!setup.folder) {
            std::vector<std::string> fetch{"python", "install", "3.12"};
            co_await install("Python", std::move(fetch));
            std::vector<std::string> venv{"venv", "--python", "3.12", engine.string()};
            co_await install("Environment", std::move(venv));
        } else {
            // uv is given the interpreter's path instead of "3.12", so the environment is built on
            // the unpacked Python and not on one uv finds or fetches.
            fs::path standalone = co_await engine_python_from_folder(data_dir, *setup.folder, blocking);
            std::vector<std::string> venv{"venv", "--python", standalone.string(), engine.string()};
            co_await install("Environment", std::move(venv));
        }
    }

    auto read_parts = [data_dir] { return engine_parts(data_dir); };
    // This snapshot stays unchanged and decides what counts as present; the copy below grows as
    // parts finish and is what PARTS receives.
    const std::vector<std::string> installed_at_start = co_await run_blocking(blocking, std::move(read_parts));
    std::vector<std::string> installed = installed_at_start;
    // An upgrade also takes in recorded parts nobody asked for. With "hearing" asked for and
    // "base" and "media" recorded, the list is base, hearing, or with an upgrade base, hearing,
    // media.
    std::vector<std::string> work{"base"};
    work.insert(work.end(), setup.parts.begin(), setup.parts.end());
    if (setup.upgrade)
        for (const auto& part : installed_at_start)
            if (std::find(work.begin(), work.end(), part) == work.end()) work.push_back(part);

    for (const auto& part : work) {
        bool present = std::find(installed_at_start.begin(), installed_at_start.end(), part) != installed_at_start.end();
        // Without an upgrade a recorded part is left alone. Unknown names are passed over without
        // an error, whether they were asked for or read from PARTS.
        if ((present && !setup.upgrade) || !known_part(part)) continue;
        const std::string label = engine_part_labels(part);
        co_await send_status(progress, fmt::format("Installing the {} part of the engine (one time; a large download)", label));
        std::vector<std::string> args{"pip", "install", "--python", python.string()};
        if (setup.folder) {
            // --no-index keeps uv to the wheel files in the folder, so a package that is not there
            // fails the install instead of being downloaded.
            args.insert(args.end(), {"--no-index", "--find-links", setup.folder->string()});
        } else if (part == "base" && !setup.nvidia) {
            // Only "base" names torch itself, so only it needs the CPU index. uv's --index adds to
            // the default index and does not replace it, so packages the torch index lacks can
            // still be found.
            args.insert(args.end(), {"--index", torch_cpu_index_url()});
        }
        if (setup.upgrade) {
            // Reinstalling replaces torch even when the present copy already satisfies the
            // request, so its build can change. The other parts let uv move to newer versions.
            if (part == "base")
                args.insert(args.end(), {"--reinstall-package", "torch"});
            else
                args.push_back("--upgrade");
        }
        for (auto& package : engine_part_packages(part, setup.nvidia)) args.push_back(std::move(package));
        co_await install(label, std::move(args));
        // An upgraded part is already in the list, so the test keeps it from being written twice.
        if (std::find(installed.begin(), installed.end(), part) == installed.end()) installed.push_back(part);
        auto record = [data_dir, text = join_lines(installed)] { write_file(engine_dir(data_dir) / "PARTS", text); };
        co_await run_blocking(blocking, std::move(record));
    }

    std::string version;
    RunOptions check;
    check.argv = {python.string(), "-c", kTorchCheck};
    check.timeout = std::chrono::minutes(5);
    check.end_group_at_exit = true;
    // A check that fails does not fail the setup, since the packages are in by now. The exit
    // status is not consulted: whatever text came out, trimmed, becomes VERSION.
    try {
        RunResult result = co_await run_process(std::move(check));
        version = std::string(trim_whitespace(utf8_lossy(result.out)));
    } catch (const std::exception&) {
        version.clear();  // the check could not start: the build is unknown
    }
    // Reached only when no install threw, so a setup that breaks off leaves the earlier VERSION
    // and RECIPE as they were.
    auto finish = [data_dir, version] {
        write_file(engine_dir(data_dir) / "VERSION", version);
        write_file(engine_dir(data_dir) / "RECIPE", "2");
    };
    co_await run_blocking(blocking, std::move(finish));
}

asio::awaitable<void> setup_engine(fs::path data_dir, std::shared_ptr<DownloadRegistry> downloads, EngineSetup setup,
                                   ProgressSender progress, BlockingPool& blocking) {
    // This is a plain function, not a coroutine: the arguments move into the other overload's
    // frame, and only the pool stays a reference.
    return setup_engine(std::move(data_dir), std::move(downloads), std::move(setup), std::move(progress), blocking,
                        PackageInstallOptions());
}

asio::awaitable<fs::path> engine_python_from_folder(fs::path data_dir, fs::path folder, BlockingPool& blocking) {
    // Takes the first matching name in directory order, which is unspecified. The length test
    // comes before the suffix compare because size() - 7 would wrap round on a shorter name.
    auto find = [folder]() -> fs::path {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) throw Error(ec.message());
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.rfind("cpython-3.12.", 0) == 0 && name.find("x86_64-unknown-linux-gnu") != std::string::npos &&
                name.find("install_only") != std::string::npos && name.size() >= 7 &&
                name.compare(name.size() - 7, 7, ".tar.gz") == 0)
                return it->path();
        }
        throw Error(
            "That folder has no Python for this computer (a file named like "
            "cpython-3.12.x-x86_64-unknown-linux-gnu-install_only.tar.gz).");
    };
    fs::path archive = co_await run_blocking(blocking, std::move(find));
    const fs::path target = runtime_dir(data_dir) / "python";
    co_await unpack_into_empty_folder(archive, target, blocking);
    // The first "python" is our folder and the second is the archive's own top folder. The
    // environment made from this interpreter keeps referring to it, so runtime/python has to stay
    // in place.
    const fs::path interpreter = target / "python" / "bin" / "python3.12";
    auto present = [interpreter] { return exists_following_links(interpreter); };
    if (!co_await run_blocking(blocking, std::move(present))) throw Error(fmt::format("Python was not in {}", archive.filename().string()));
    co_return interpreter;
}

}  // namespace corvane

/*
 * Runs the package installer and the engine setup against shell scripts that play the external
 * programs, so no real package is fetched. The first fixture checks what a run reports: progress
 * events through the sender, an error text as the result, and an entry in the download registry
 * while it runs or after it fails. The second records the arguments of each call to a fake uv and
 * compares them, together with the files that setup leaves in the engine folder. Both the order of
 * calls and the order of arguments are part of what is checked.
 */
#include <gtest/gtest.h>

#include "core/runtime/engine_env.hpp"
#include "core/runtime/package_install.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::run_job;

class PackageInstall : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<DownloadRegistry> registry = std::make_shared<DownloadRegistry>();
    PackageInstallOptions options;

    void SetUp() override {
        // A short tick lets several progress reports fit into scripts that last a fraction of a
        // second.
        options.tick = std::chrono::milliseconds(30);
        options.proc_net_dev = dir / "net";
        net(0);
    }
    void net(uint64_t bytes) {
        // The text has the shape of Linux's /proc/net/dev: two header lines, then a row per
        // interface whose first number is the bytes received. It is written aside and renamed over
        // the old file, so a reader polling it finds either the old count or the new one, not a
        // half-written row.
        write_file(dir / "net.tmp", "h1\nh2\n  eth0: " + std::to_string(bytes) + " 0 0\n");
        fs::rename(dir / "net.tmp", dir / "net");
    }
    // Runs `sh -c script` as the installer program.
    std::pair<std::string, std::vector<nlohmann::json>> run(const std::string& script, std::string label = "core") {
        write_file(dir / "tool", "#!/bin/sh\n" + script + "\n", 0755);
        return run_job([&](ProgressSender p) {
            return run_package_install(registry, label, dir / "tool", {"pip", "install"}, dir.path(), std::move(p), options);
        });
    }
};

TEST_F(PackageInstall, AQuietSuccessSendsNothingAndLeavesNoEntry) {
    auto [error, events] = run("echo to stdout; exit 0");
    EXPECT_EQ(error, "");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(list_downloads(*registry).empty());
}

TEST_F(PackageInstall, AFailureCarriesTheLastFortyLines) {
    const std::string long_line(300, 'x');
    auto [error, events] =
        run("echo '   ' >&2; echo " + long_line + " >&2; i=1; while [ $i -le 100 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 2");
    std::string expected = "core install failed:";
    for (int i = 61; i <= 100; ++i) expected += "\nline " + std::to_string(i);
    EXPECT_EQ(error, expected);
    // Unlike a success, a failure keeps its entry. The entry carries a short fixed reason, while
    // the returned error has the installer's own lines.
    EXPECT_EQ(download_registry_get(*registry, "install:core")->state, "failed");
    EXPECT_EQ(download_registry_get(*registry, "install:core")->error, "the install stopped with an error");
    EXPECT_EQ(download_registry_get(*registry, "install:core")->label, "Installing core");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (nlohmann::json{{"status", "core: " + long_line.substr(0, 110)}}));  // the blank line was skipped

    // Ended by a signal: the same failure; a 300-character line stays whole in the tail.
    std::tie(error, events) = run("echo " + long_line + " >&2; kill -9 $$");
    EXPECT_EQ(error, "core install failed:\n" + long_line);

    std::tie(error, events) = run_job([&](ProgressSender p) {
        return run_package_install(registry, "x", dir / "missing", {}, dir.path(), std::move(p), options);
    });
    // A program that never started leaves no entry, so there is no failed install to list.
    EXPECT_EQ(error, "could not start " + (dir / "missing").string() + ": No such file or directory");
    EXPECT_FALSE(download_registry_get(*registry, "install:x"));
}

TEST_F(PackageInstall, EstimatesFromAnnouncedSizesAndTheNetwork) {
    // One package announced; the "network" moves while the installer waits for a signal file.
    auto started = std::chrono::steady_clock::now();
    // The feeder and the script take turns through two files: the script creates "announced" and
    // waits, the feeder moves the counter, allows about five ticks of 30 ms for it to be noticed,
    // and creates "go". After five seconds the feeder goes on regardless, because without "go" the
    // script would loop for ever.
    std::thread feeder([&] {
        while (!fs::exists(dir / "announced") && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        net(512 * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        write_file(dir / "go", "");
    });
    auto [error, events] = run("echo 'Downloading torch (1.0MiB)' >&2; touch " + (dir / "announced").string() +
                               "; while [ ! -e " + (dir / "go").string() + " ]; do sleep 0.01; done;"
                               " echo 'Downloaded torch' >&2; sleep 0.2");
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    feeder.join();
    ASSERT_EQ(error, "");
    std::vector<nlohmann::json> numbers;
    for (const auto& e : events)
        if (e.contains("total")) numbers.push_back(e);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front().at("status"), "core: fetching 1 package");
    // The announced 1.0MiB is 1'048'576 bytes. The network counter reaches only half of that,
    // 524'288, yet the last event reports the full amount, because "Downloaded torch" settles the
    // package.
    EXPECT_EQ(numbers.front().at("total"), 1048576);
    EXPECT_EQ(numbers.front().at("approx"), true);
    EXPECT_TRUE(numbers.front().contains("speed"));
    EXPECT_EQ(numbers.back().at("status"), "core: putting the packages in place");
    EXPECT_EQ(numbers.back().at("completed"), 1048576);
}

// ---- the engine's environment through a fake uv ---------------------------------------------------

class EngineEnv : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    std::shared_ptr<DownloadRegistry> registry = std::make_shared<DownloadRegistry>();
    ScopedEnv torch_index{"MG_TORCH_INDEX_URL", "http://127.0.0.1:9"};

    void SetUp() override {
        test::write_fake_uv(data, dir / "calls");
    }
    std::vector<std::string> calls() {
        // Reading also removes the record, so each use returns just the calls made since the one
        // before. A missing file means no calls and gives an empty list.
        std::vector<std::string> out;
        auto text = read_file_if_exists(dir / "calls").value_or("");
        for (size_t s = 0, e; s < text.size(); s = e + 1) {
            e = text.find('\n', s);
            out.push_back(text.substr(s, e - s));
        }
        fs::remove(dir / "calls");
        return out;
    }
    std::pair<std::string, std::vector<nlohmann::json>> setup(EngineSetup s) {
        return run_job([&](ProgressSender p) { return setup_engine(data, registry, s, std::move(p), test::pool()); });
    }
    std::string py() { return engine_python(data).string(); }
};

TEST_F(EngineEnv, AFreshComputerGetsPythonTheEnvironmentAndItsParts) {
    // The fields are the wanted parts, a folder to install from, whether to upgrade, and whether
    // an NVIDIA driver is present. The core part is installed first though not asked for, and the
    // unknown "nonsense" is passed over without an error or a call.
    auto [error, events] = setup(EngineSetup{{"media", "nonsense"}, std::nullopt, false, false});
    ASSERT_EQ(error, "");
    const std::string engine = engine_dir(data).string();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "python install 3.12",
                           "venv --python 3.12 " + engine,
                           "pip install --python " + py() +
                               " --index http://127.0.0.1:9/whl/cpu torch transformers numpy safetensors sentencepiece "
                               "protobuf huggingface_hub",
                           "pip install --python " + py() +
                               " diffusers transformers accelerate imageio imageio-ffmpeg pillow scipy"}));
    std::vector<nlohmann::json> statuses;
    for (const auto& e : events)
        if (e.size() == 1 && e.contains("status")) statuses.push_back(e);
    EXPECT_EQ(statuses, (std::vector<nlohmann::json>{
                            {{"status", "Setting up the engine's Python"}},
                            {{"status", "Installing the core part of the engine (one time; a large download)"}},
                            {{"status", "Installing the images, video and music part of the engine (one time; a large download)"}}}));
    EXPECT_EQ(read_file(engine_dir(data) / "PARTS"), "base\nmedia");
    EXPECT_EQ(read_file(engine_dir(data) / "RECIPE"), "2");
    EXPECT_EQ(read_file(engine_dir(data) / "VERSION"), "torch 2.5.1+cpu cpu");

    // Asked again: no install runs; the check and the two files run again.
    write_file(engine_dir(data) / "VERSION", "");
    // VERSION was emptied beforehand, so finding its text again proves that this run wrote it.
    ASSERT_EQ(setup(EngineSetup{{"media"}, std::nullopt, false, false}).first, "");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(read_file(engine_dir(data) / "VERSION"), "torch 2.5.1+cpu cpu");
}

TEST_F(EngineEnv, UpgradesAndFoldersShapeTheArguments) {
    ASSERT_EQ(setup(EngineSetup{{}, std::nullopt, false, false}).first, "");
    // Media and hearing are only claimed to be installed here. The upgrade asks for media alone
    // but makes three calls, because the parts listed in this file are upgraded along with it.
    write_file(engine_dir(data) / "PARTS", "base\nmedia\nhearing");
    calls();
    ASSERT_EQ(setup(EngineSetup{{"media"}, std::nullopt, true, false}).first, "");
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_NE(c[0].find("--reinstall-package torch torch "), std::string::npos) << c[0];
    EXPECT_NE(c[1].find(" --upgrade diffusers"), std::string::npos) << c[1];
    EXPECT_NE(c[2].find(" --upgrade faster-whisper"), std::string::npos) << c[2];

    // Training with an NVIDIA driver: bitsandbytes first; from a folder: no index at all.
    fs::remove(engine_dir(data) / "PARTS");
    // With PARTS gone the core part is installed again, but the environment's Python is still
    // there, so two calls are expected and not four.
    ASSERT_EQ(setup(EngineSetup{{"training"}, dir.path(), false, true}).first, "");
    c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "pip install --python " + py() + " --no-index --find-links " + dir.str() +
                        " torch transformers numpy safetensors sentencepiece protobuf huggingface_hub");
    EXPECT_EQ(c[1], "pip install --python " + py() + " --no-index --find-links " + dir.str() +
                        " bitsandbytes peft trl datasets accelerate gguf sentencepiece");
}

TEST_F(EngineEnv, AFailingInstallKeepsThePartsThatInstalled) {
    fs::create_directories(engine_dir(data) / "bin");
    write_file(engine_python(data), "#!/bin/sh\n", 0755);
    write_file(uv_program_path(data, "uv"),
               "#!/bin/sh\ncase \"$*\" in *faster-whisper*) echo 'no wheel' >&2; exit 1;; esac\nexit 0\n", 0755);
    auto [error, events] = setup(EngineSetup{{"media", "hearing"}, std::nullopt, false, true});
    EXPECT_EQ(error, "hearing (speech to text) install failed:\nno wheel");
    // PARTS has to be saved as the parts succeed, not once at the end, or a retry would install
    // core and media again. RECIPE is absent after a failed run.
    EXPECT_EQ(read_file(engine_dir(data) / "PARTS"), "base\nmedia");
    EXPECT_FALSE(fs::exists(engine_dir(data) / "RECIPE"));
}

}  // namespace
}  // namespace corvane

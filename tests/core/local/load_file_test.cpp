/*
 * Loads runtimes, voices and models from files a person picked, through load_file_job, and checks
 * the events it sends and the files it leaves. The fixture gives a test its own data folder and a
 * folder of picked files; load() runs one job against a new host and returns its events, and
 * outcome() reduces them to the closing text. Runtimes are shell scripts packed with tar, and
 * models are tiny or sparse files. Within a test the data folder carries over from job to job, so
 * later steps can meet what earlier ones installed.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/local/load_file.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "core/local/catalog.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::run_job;
using test::sh;

LoadReq req(std::string what, std::string path, std::string id = "", std::string repo = "") {
    LoadReq r;
    r.what = std::move(what);
    r.path = std::move(path);
    r.id = std::move(id);
    r.repo = std::move(repo);
    return r;
}

class LoadFile : public ::testing::Test {
protected:
    // dir comes first because data and picked are built from it, and members are initialised in
    // the order they are declared.
    TempDir dir;
    fs::path data = dir / "data";
    fs::path picked = dir / "picked";
    // Counts the calls of reload_settings over the whole test, so a refused load can be seen not
    // to add one.
    int reloads = 0;
    MediaConfig media;

    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(picked);
    }
    // Each call makes new download and lock registries, so two jobs share no such state. Both
    // data_dir fields must name the same folder, where the tests look for what was installed. The
    // lambdas hold this, so a host must not outlive the fixture.
    LoadFileHost host() {
        LoadFileHost h;
        h.jobs.data_dir = data;
        h.jobs.downloads = std::make_shared<DownloadRegistry>();
        h.jobs.locks = std::make_shared<ComponentInstallLocks>();
        h.jobs.blocking = test::shared_pool();
        h.jobs.model_runtime.data_dir = data;
        h.jobs.model_runtime.blocking = test::shared_pool();
        h.reload_settings = [this]() -> boost::asio::awaitable<void> {
            ++reloads;
            co_return;
        };
        h.media_settings = [this]() -> boost::asio::awaitable<MediaConfig> { co_return media; };
        return h;
    }
    // The job's events, the last one its closing event.
    std::vector<json> load(LoadReq request) {
        // error must stay empty even for a load that fails: a failure is reported as an event and
        // does not leave the job as an exception.
        auto [error, events] = run_job([&](ProgressSender p) { return load_file_job(host(), request, std::move(p)); });
        EXPECT_EQ(error, "");
        EXPECT_FALSE(events.empty());
        return events;
    }
    // The closing event's text: the done status or the error.
    std::string outcome(LoadReq request) {
        auto events = load(std::move(request));
        // The expectation in load() does not stop the test, and back() on an empty vector is
        // undefined.
        if (events.empty()) return "";
        const json& last = events.back();
        return last.contains("error") ? last["error"].get<std::string>() : last.value("status", "");
    }
};

TEST(LoadFileNames, RunnerAndNodeArchives) {
    const std::string not_runner =
        "That is not a model runner for this computer. Its file is named like llama-b1234-bin-ubuntu-vulkan-x64.tar.gz.";
    // An empty error marks a row that must succeed; build and flavour are compared only then,
    // because a throw leaves the lambda before the two checks.
    struct Case {
        const char* name;
        std::string build, flavour, error;
    };
    // Build 11669 is the lowest one taken and 11668 is refused. A name without a flavour means
    // cpu. The leading b and at least one digit are required, but a number too large for 32 bits
    // is treated as too old and quoted as written, not as a wrong name.
    for (const Case& c : std::vector<Case>{
             {"llama-b11669-bin-ubuntu-vulkan-x64.tar.gz", "b11669", "vulkan", ""},
             {"llama-b12000-bin-ubuntu-x64.tar.gz", "b12000", "cpu", ""},
             {"llama-b11668-bin-ubuntu-vulkan-x64.tar.gz", "", "",
              "That runner is build b11668; this version of the app needs b11669 or newer."},
             {"llama-b99999999999-bin-ubuntu-x64.tar.gz", "", "",  // does not fit 32 bits: build 0
              "That runner is build b99999999999; this version of the app needs b11669 or newer."},
             {"llama-b12000-bin-ubuntu-arm64.tar.gz", "", "", not_runner},
             {"llama-12000-bin-ubuntu-x64.tar.gz", "", "", not_runner},
             {"llama-b12000-bin-win-x64.zip", "", "", not_runner},
             {"llama-b-bin-ubuntu-x64.tar.gz", "", "", not_runner},
         }) {
        std::string error = test::error_of([&] {
            auto [build, flavour] = runner_archive_build(c.name);
            EXPECT_EQ(build, c.build) << c.name;
            EXPECT_EQ(flavour, c.flavour) << c.name;
        });
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.name;
    }

    // The version is the part between node- and -linux-x64, with its v kept. It needs the v but no
    // digits, so node-v-linux-x64 gives just v.
    EXPECT_EQ(node_archive_version("node-v22.21.1-linux-x64.tar.gz"), "v22.21.1");
    EXPECT_EQ(node_archive_version("node-v-linux-x64.tar.xz"), "v");
    for (const char* name : {"node-22.21.1-linux-x64.tar.xz", "node-v22.21.1-linux-arm64.tar.xz", "node--linux-x64.tar.xz"})
        EXPECT_EQ(test::error_of([&] { node_archive_version(name); }),
                  "That is not Node.js for this computer. Its file is named like node-v22.21.1-linux-x64.tar.xz.")
            << name;
}

TEST_F(LoadFile, CommonChecksComeFirstAndEveryFailureIsOneErrorEvent) {
    // Two of the paths below begin with ~, so HOME is pointed at the temporary folder to make them
    // resolve there.
    ScopedEnv home("HOME", dir.path().string());
    write_file(picked / "file.bin", "x");
    struct Case {
        LoadReq request;
        std::string error;
    };
    // The path is trimmed of blanks, tabs and line ends, and ~ is expanded, before it is looked
    // up. Item names are case-sensitive, so Runner is unknown even though its file exists. An
    // unknown repository or hearing size is refused before the folder, which holds no model, is
    // judged.
    for (const Case& c : std::vector<Case>{
             {req("uv", "  ~/nothing.tar.gz \n"), "Nothing is at " + (dir / "nothing.tar.gz").string() + "."},
             {req("Runner", "  ~/picked/file.bin\t"), "unknown item Runner"},
             {req("uv", (picked).string()), "Pick the file itself, not a folder."},
             {req("engine", (picked / "file.bin").string()), "Pick the folder that holds its files."},
             {req("runner", (picked / "file.bin").string()),
              "That is not a model runner for this computer. Its file is named like "
              "llama-b1234-bin-ubuntu-vulkan-x64.tar.gz."},
             {req("media-model", picked.string(), "", "org/model"), "unknown model org/model"},
             {req("hearing", picked.string(), "large"), "unknown hearing size large"},
         }) {
        auto events = load(c.request);
        // Comparing the full list shows that no progress event was sent before the error.
        EXPECT_EQ(events, (std::vector<json>{json{{"error", c.error}}})) << c.request.what;
    }
}

TEST_F(LoadFile, RuntimesFromPickedArchives) {
    // A Node.js release whose bin/node prints its version.
    fs::path release = dir / "stage/node-v22.21.1-linux-x64";
    fs::create_directories(release / "bin");
    write_file(release / "bin/node", "#!/bin/sh\necho v22.21.1\n", 0755);
    sh("tar -cJf " + (picked / "node-v22.21.1-linux-x64.tar.xz").string() + " -C " + (dir / "stage").string() +
       " node-v22.21.1-linux-x64");
    auto events = load(req("node", (picked / "node-v22.21.1-linux-x64.tar.xz").string()));
    EXPECT_EQ(events.back(), (json{{"done", true}, {"status", "Node.js is ready."}}));
    EXPECT_TRUE(fs::exists(node_bin_path(data, "node")));

    // A model runner build: installed with its flavour, the settings reloaded; the picked file stays.
    fs::create_directories(dir / "runner/build");
    write_file(dir / "runner/build/llama-server", "#!/bin/sh\necho 'version: 11700'\n", 0755);
    const fs::path archive = picked / "llama-b11700-bin-ubuntu-vulkan-x64.tar.gz";
    sh("tar -czf " + archive.string() + " -C " + (dir / "runner").string() + " build");
    events = load(req("runner", archive.string()));
    // Stops the test here, since the next line would index outside a shorter list.
    ASSERT_GE(events.size(), 2u);
    // Two done events arrive: the first closes the installation of the runtime, the second the
    // whole job. The outcome must therefore be taken from the last event and not from the first
    // one that says done.
    EXPECT_EQ(events[events.size() - 2], (json{{"done", true}, {"status", "Text model runtime ready"}}));
    EXPECT_EQ(events.back(), (json{{"done", true}, {"status", "The model runner is ready."}}));
    // For this archive name runner_archive_build gives b11700 and vulkan, and both are stored.
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11700 vulkan");
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(fs::exists(archive));

    // A build that does not run is refused and the installed one stays.
    write_file(dir / "runner/build/llama-server", "#!/bin/sh\nexit 3\n", 0755);
    // The name passes the name check, being newer and without a flavour, so the refusal has to
    // come from starting the program, which exits with 3.
    sh("tar -czf " + (picked / "llama-b11800-bin-ubuntu-x64.tar.gz").string() + " -C " + (dir / "runner").string() +
       " build");
    EXPECT_EQ(outcome(req("runner", (picked / "llama-b11800-bin-ubuntu-x64.tar.gz").string())),
              "That runner does not start on this computer (it may be for another kind of computer, or damaged).");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11700 vulkan");
    EXPECT_EQ(reloads, 1);

    // The engine from a folder of packages, through uv: the packages come from that folder.
    ScopedEnv torch_index("MG_TORCH_INDEX_URL", "http://127.0.0.1:9");
    // The fake uv must be in place before the load. It writes its calls to a file, which is read
    // at the end to see that the picked folder was passed on.
    test::write_fake_uv(data, dir / "calls");
    fs::create_directories(dir / "wheels");
    write_file(dir / "wheels/torch-2.5.1-cp312-none-any.whl", "x");
    fs::create_directories(dir / "py/python/bin");
    write_file(dir / "py/python/bin/python3.12", "#!/bin/sh\n", 0755);
    sh("tar -czf " + (dir / "wheels/cpython-3.12.7-x86_64-unknown-linux-gnu-install_only.tar.gz").string() + " -C " +
       (dir / "py").string() + " python");
    LoadReq engine = req("engine", (dir / "wheels").string());
    engine.parts = {"hearing", "speaking"};
    events = load(engine);
    EXPECT_EQ(events.back(), (json{{"done", true}, {"status", "The engine is installed from your folder."}}));
    // base is added in front of the two parts that were asked for.
    EXPECT_EQ(read_file(engine_dir(data) / "PARTS"), "base\nhearing\nspeaking");
    EXPECT_NE(read_file(dir / "calls").find((dir / "wheels").string()), std::string::npos);
}

TEST_F(LoadFile, HearingModelSizesAndFiles) {
    const fs::path small = data / "models/media/whisper/small";
    // Rebuilds the picked folder for each case; an empty string leaves that file out.
    auto hearing = [&](const std::string& model_bin, const std::string& config = "{}") {
        fs::remove_all(picked);
        fs::create_directories(picked / "extra");
        if (!model_bin.empty()) write_file(picked / "model.bin", model_bin);
        if (!config.empty()) write_file(picked / "config.json", config);
        write_file(picked / "extra/notes.txt", "n");
        return outcome(req("hearing", picked.string(), "small"));
    };
    EXPECT_EQ(hearing(""), "That folder is not a hearing model: model.bin is missing.");
    EXPECT_EQ(hearing("m", ""), "That folder is not a hearing model: config.json is missing.");
    // The model is one byte here, far below the size limit, yet the config is what gets reported:
    // config.json is parsed before the size is judged.
    EXPECT_EQ(hearing("m", "{"), "config.json in that folder is damaged (it does not read as JSON).");

    // Sizes are checked on the file's length: a sparse file of that length stands in for the model.
    auto sized = [&](uint64_t bytes, const std::string& id = "small") {
        fs::remove_all(picked);
        fs::create_directories(picked / "extra");
        write_file(picked / "config.json", "{}");
        write_file(picked / "extra/notes.txt", "n");
        write_file(picked / "model.bin", "");
        fs::resize_file(picked / "model.bin", bytes);
        return outcome(req("hearing", picked.string(), id));
    };
    // The bounds are 0.6 and 1.6 times the published size. For about 0.5 GB that is 300 to 800
    // million bytes, so 240 million is too small and 900 million too large.
    EXPECT_EQ(sized(240'000'000),
              "That hearing model is 0.24 GB, but Small is about 0.5 GB. It is another accuracy or cut short; pick "
              "the matching one, or choose that accuracy first.");
    EXPECT_EQ(sized(900'000'000).substr(0, 56), "That hearing model is 0.90 GB, but Small is about 0.5 GB");
    // Tiny is 0.08 GB: 0.6 and 1.6 times that are the bounds.
    EXPECT_EQ(sized(47'000'000, "tiny").substr(0, 56), "That hearing model is 0.05 GB, but Tiny is about 0.08 GB");
    // For 0.08 GB the range is 48 to 128 million bytes: 47 million and 128.5 million fall just
    // outside, while the 48 million below is taken, so the lower bound itself counts.
    EXPECT_EQ(sized(128'500'000, "tiny").substr(0, 31), "That hearing model is 0.13 GB, ");
    // An earlier copy is replaced whole; only the files directly in the folder are taken.
    const fs::path tiny = data / "models/media/whisper/tiny";
    fs::create_directories(tiny);
    write_file(tiny / "old.txt", "o");
    EXPECT_EQ(sized(48'000'000, "tiny"), "The hearing model is ready.");
    EXPECT_EQ(fs::file_size(tiny / "model.bin"), 48'000'000u);
    EXPECT_TRUE(fs::exists(tiny / "config.json"));
    EXPECT_FALSE(fs::exists(tiny / "extra"));
    EXPECT_FALSE(fs::exists(tiny / "old.txt"));
    // Small was refused each time above, and a refused load must not leave its folder behind.
    EXPECT_FALSE(fs::exists(small));
}

TEST_F(LoadFile, MediaModelFromAFolderOrAHubCache) {
    // A hub cache folder of Stable Diffusion XL: its snapshot is the model folder.
    const std::string repo = "stabilityai/stable-diffusion-xl-base-1.0";
    // This is the layout of a hub cache: the folder name carries the repository with -- for the
    // slash, and the files lie under snapshots in a folder per revision.
    const fs::path cache = picked / "models--stabilityai--stable-diffusion-xl-base-1.0";
    const fs::path model = cache / "snapshots" / "abc123";
    for (const char* file : {"model_index.json", "text_encoder/config.json", "text_encoder_2/config.json",
                             "unet/config.json", "vae/config.json", "scheduler/deep/scheduler_config.json"})
    {
        fs::create_directories((model / file).parent_path());
        write_file(model / file, "{}");
    }
    for (const char* file : {"text_encoder/model.fp16.safetensors", "text_encoder_2/model.fp16.safetensors",
                             "unet/diffusion_pytorch_model.fp16.safetensors",
                             "vae/diffusion_pytorch_model.fp16.safetensors", "unet/diffusion_pytorch_model.bin",
                             "README.md"})
        write_file(model / file, "w");

    const std::string missing = "That folder is missing unet/config.json, which Stable Diffusion XL needs.";
    // One required file is moved out and later put back, so the failed and the successful load
    // differ in that file alone.
    fs::rename(model / "unet/config.json", dir / "aside.json");
    EXPECT_EQ(outcome(req("media-model", cache.string(), "", repo)), missing);
    fs::rename(dir / "aside.json", model / "unet/config.json");
    EXPECT_EQ(outcome(req("media-model", cache.string(), "", repo)), "Stable Diffusion XL is ready.");
    const fs::path copy = data / "models/media/local/stabilityai--stable-diffusion-xl-base-1.0";
    // The fp16 safetensors weights are taken; the .bin weights beside them and the README are left
    // out.
    EXPECT_TRUE(fs::exists(copy / "unet/diffusion_pytorch_model.fp16.safetensors"));
    EXPECT_TRUE(fs::exists(copy / "scheduler/deep/scheduler_config.json"));  // "scheduler/*" reaches any depth
    EXPECT_FALSE(fs::exists(copy / "unet/diffusion_pytorch_model.bin"));
    EXPECT_FALSE(fs::exists(copy / "README.md"));

    const fs::path empty = picked / "models--org--empty";
    fs::create_directories(empty / "snapshots");
    EXPECT_EQ(outcome(req("media-model", empty.string(), "", repo)), "That cache folder holds no files yet.");
    // picked holds cache folders but no index file of its own, so it is refused; the job does not
    // search the subfolders for a model.
    EXPECT_EQ(outcome(req("media-model", picked.string(), "", repo)),
              "That folder is not a Stable Diffusion XL model: it has no model_index.json or config.json at the top.");
    // A model the person added comes from the media settings; either index file describes it.
    EXPECT_EQ(outcome(req("media-model", model.string(), "", "org/added")), "unknown model org/added");
    // The same request was unknown a moment ago. The new entry is seen because the next job asks
    // for the media settings afresh.
    media.custom.push_back(CustomMedia{"org/added", "image", "Added", "", 1, 1, false});
    EXPECT_EQ(outcome(req("media-model", model.string(), "", "org/added")), "Added is ready.");
}

TEST_F(LoadFile, SpeakingVoiceFindsItsTwoFiles) {
    const fs::path voices = data / "models/voices";
    // The lengths count the bytes without the closing zero. In the cases below a voice model
    // passes when it begins with byte 0x08, whatever follows, and a voices file when it begins
    // with the zip signature PK 3 4.
    const std::string onnx = std::string("\x08\x01rest", 6);
    const std::string zip = std::string("PK\x03\x04zip", 7);
    // The voices file picked itself: the voice model is found beside it.
    write_file(picked / "kokoro-v1.0.onnx", onnx);
    write_file(picked / "voices-v1.0.bin", zip);
    auto events = load(req("speaking", (picked / "voices-v1.0.bin").string()));
    EXPECT_EQ(events, (std::vector<json>{json({{"done", true}, {"status", "The speaking voice is ready."}})}));
    EXPECT_EQ(read_file(voices / "kokoro-v1.0.onnx"), onnx);
    EXPECT_EQ(read_file(voices / "voices-v1.0.bin"), zip);

    // Other versions match by prefix and suffix and are copied under the fixed names.
    fs::path other = dir / "other";
    fs::create_directories(other);
    write_file(other / "kokoro-v0.19.onnx", std::string("\x08new", 4));
    write_file(other / "voices.bin", std::string("PK\x03\x04new", 7));
    // The copies from the first load are still there and must be overwritten, which the next check
    // shows by content.
    EXPECT_EQ(outcome(req("speaking", other.string())), "The speaking voice is ready.");
    EXPECT_EQ(read_file(voices / "kokoro-v1.0.onnx"), std::string("\x08new", 4));

    struct Case {
        std::string onnx, voices, error;
    };
    // An empty file counts as the wrong kind, not as a missing one.
    for (const Case& c : std::vector<Case>{
             {"not onnx", zip, "kokoro-v1.0.onnx is not a voice model (ONNX) file."},
             {"", zip, "kokoro-v1.0.onnx is not a voice model (ONNX) file."},
             {onnx, "text", "voices-v1.0.bin is not the voices file."},
         }) {
        fs::path folder = dir / "bad";
        fs::remove_all(folder);
        fs::create_directories(folder);
        write_file(folder / "kokoro-v1.0.onnx", c.onnx);
        write_file(folder / "voices-v1.0.bin", c.voices);
        EXPECT_EQ(outcome(req("speaking", folder.string())), c.error);
    }
    // The folder still holds the last row's valid voice model, so now the voices file alone is
    // missing.
    fs::remove(dir / "bad/voices-v1.0.bin");
    EXPECT_EQ(outcome(req("speaking", (dir / "bad").string())),
              "The voice needs two files in one folder: kokoro-v1.0.onnx and voices-v1.0.bin.");
}

// A small readable model file.
void write_model(const fs::path& path) { test::GgufBuilder().text("general.architecture", "llama").write(path); }

TEST_F(LoadFile, TextModelChecksComeBeforeAnyCopy) {
    AppPaths paths{data, data};
    write_file(picked / "notes.txt", "x");
    // Three bytes, one short of the GGUF magic at the head of a model file.
    write_file(picked / "cut.gguf", "GGU");
    // This is no readable model, yet the answer below is about pieces: the name is judged before
    // the content.
    write_file(picked / "m-00001-of-00002.gguf", "x");
    create_dirs(picked / "empty");
    write_model(picked / "two/a.gguf");
    write_model(picked / "two/b.gguf");
    write_model(picked / "half/m-00001-of-00002.gguf");
    write_model(picked / "lib/m.gguf");
    // Replaces the readable model with 999 plain bytes, so the size message also shows that the
    // size is compared before the file is opened as a model.
    write_file(picked / "lib/m.gguf", std::string(999, 'x'));
    // The catalogue's own file, 3 % smaller than published (sparse: nothing is read beyond the head).
    const fs::path short_file = picked / "short/Qwen3.5-4B-Q4_K_M.gguf";
    write_model(short_file);
    fs::resize_file(short_file, 2658709751);
    // The target for the picture-part rows, and the one file that may remain at the end.
    write_model(models_dir(paths) / "installed.gguf");

    LoadReq library = req("library-model", (picked / "lib").string(), "", "org/m");
    // The listed name has a folder, Q4/, that the picked folder lacks: the two are matched by file
    // name. One byte less, 999 against 1000, is already refused.
    library.files = {LibFile{"Q4/m.gguf", 1000}};
    struct Case {
        LoadReq request;
        std::string error;
    };
    // The id of a picture part must be the plain name of an installed file;
    // ../models/installed.gguf is refused although it leads to one.
    for (const Case& c : std::vector<Case>{
             {req("model-file", (picked / "notes.txt").string()), "That is not a model file (.gguf)."},
             {req("model-file", (picked / "cut.gguf").string()),
              "That file does not open as a model; it may be damaged or cut short."},
             {req("model-file", picked.string()), "Pick the file itself, not a folder."},
             {req("text-model", picked.string(), "nosuch"), "unknown model nosuch"},
             {req("text-model", (picked / "two").string(), "qwen3.5-4b"),
              "That folder has several model files; pick the one you want."},
             {req("text-model", (picked / "empty").string(), "qwen3.5-4b"), "That folder has no model file (.gguf)."},
             {req("text-model", (picked / "short").string(), "qwen3.5-4b"),
              "Qwen3.5-4B-Q4_K_M.gguf is 2.66 GB, but the published file is 2.74 GB. It may be cut short."},
             {req("library-model", (picked / "m-00001-of-00002.gguf").string()),
              "This model comes in several pieces; pick the folder that holds all of them."},
             {req("library-model", (picked / "half").string()), "That folder does not hold every piece of one model."},
             {library, "m.gguf is 999 bytes, but the library lists 1000 bytes. It may be cut short."},
             {req("picture-part", (picked / "two/a.gguf").string(), "missing.gguf"), "That model is not installed here."},
             {req("picture-part", (picked / "two/a.gguf").string(), "../models/installed.gguf"),
              "That model is not installed here."},
             {req("picture-part", (picked / "notes.txt").string(), "installed.gguf"),
              "A picture part is a .gguf file, usually named mmproj-…"},
             {req("picture-part", (picked / "cut.gguf").string(), "installed.gguf"),
              "That file does not open as a picture part: unexpected end of file"},
         }) {
        EXPECT_EQ(load(c.request), (std::vector<json>{json{{"error", c.error}}})) << c.request.what << " " << c.request.path;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(models_dir(paths)))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"installed.gguf"});
}

TEST_F(LoadFile, TextModelsArriveWithTheirOrigin) {
    AppPaths paths{data, data};
    const fs::path models = models_dir(paths);

    // One file: a quick copy sends no progress, only the closing event; a second load copies nothing.
    write_model(picked / "x.gguf");
    EXPECT_EQ(load(req("model-file", (picked / "x.gguf").string())),
              (std::vector<json>{json{{"done", true}, {"status", "x.gguf is ready."}}}));
    EXPECT_EQ(read_model_meta(paths, "x.gguf").origin.source, "import");
    // Overwriting the picked file afterwards must not reach the installed one, which is compared
    // byte for byte below. The second load brings the same file name and is still answered as
    // ready.
    write_file(picked / "x.gguf", "changed");
    write_model(picked / "other/x.gguf");
    EXPECT_EQ(outcome(req("model-file", (picked / "other/x.gguf").string())), "x.gguf is ready.");
    EXPECT_EQ(read_file(models / "x.gguf"), test::GgufBuilder().text("general.architecture", "llama").bytes());

    // A catalogue model picked as a folder: its model under the folder's name, and a picture part found by prefix.
    write_model(picked / "qwen/my-qwen.gguf");
    write_model(picked / "qwen/mmproj-model-f16.gguf");
    EXPECT_EQ(outcome(req("text-model", (picked / "qwen").string(), "qwen3.5-4b")),
              "Qwen 3.5 4B is ready. It can see pictures.");
    EXPECT_TRUE(fs::exists(image_part_path(paths, "my-qwen.gguf")));
    Origin origin = read_model_meta(paths, "my-qwen.gguf").origin;
    // The source is import, since the file came from disk, while the repository and the picture
    // part's address come from the catalogue entry for the id.
    EXPECT_EQ(origin.source, "import");
    EXPECT_EQ(origin.hf_repo, "Qwen/Qwen3.5-4B");
    EXPECT_EQ(origin.mmproj_url, model_hub_address() + "/unsloth/Qwen3.5-4B-GGUF/resolve/main/mmproj-F16.gguf");

    // Without a picture part in the folder it says so; picked as a file, no picture part is looked for.
    write_model(picked / "bare/bare.gguf");
    EXPECT_EQ(outcome(req("text-model", (picked / "bare").string(), "qwen3.5-4b")),
              "Qwen 3.5 4B is ready. Its picture part was not in that folder; load it later to let it see pictures.");
    EXPECT_EQ(outcome(req("text-model", (picked / "bare/bare.gguf").string(), "qwen3.5-4b")), "Qwen 3.5 4B is ready.");

    // A split model from a folder with an empty file list: every piece, the origin on the first.
    write_model(picked / "split/m-00001-of-00002.gguf");
    // The second piece is no readable model and is still copied: its content is not checked the
    // way a single model file's is.
    write_file(picked / "split/m-00002-of-00002.gguf", "second");
    // A picture part beside the pieces must not make the folder count as holding several models.
    write_model(picked / "split/mmproj-m.gguf");
    EXPECT_EQ(outcome(req("library-model", (picked / "split").string(), "", "org/m-GGUF")),
              "m-00001-of-00002.gguf is ready.");
    EXPECT_EQ(read_file(models / "m-00002-of-00002.gguf"), "second");
    origin = read_model_meta(paths, "m-00001-of-00002.gguf").origin;
    // The source is hub and not import: a library load records the repository it was asked for.
    EXPECT_EQ(origin.source, "hub");
    EXPECT_EQ(origin.hf_repo, "org/m-GGUF");

    // The picture part of an installed model replaces the one it had.
    write_model(picked / "parts/mmproj-x.gguf");
    EXPECT_EQ(outcome(req("picture-part", (picked / "parts/mmproj-x.gguf").string(), "x.gguf")),
              "It can see pictures now.");
    EXPECT_TRUE(fs::exists(image_part_path(paths, "x.gguf")));
}

TEST(LoadFileRules, NoneIsNoName) {
    // Just the exact lower-case none is dropped; None and the empty string stay, and the order is
    // kept.
    EXPECT_EQ(drop_none_names({"media", "none", "None", "", "hearing", "none"}),
              (std::vector<std::string>{"media", "None", "", "hearing"}));
}

}  // namespace
}  // namespace corvane

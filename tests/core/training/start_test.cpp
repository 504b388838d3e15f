/*
 * Covers what is settled before a training run begins: the script's command line, the model the
 * run starts from, and the converter scripts fetched from a llama.cpp source archive. The first
 * two are checked through return values over small tables of cases. The converter tests run
 * against a fake HTTP server that serves the archive and its release listing. There the state of
 * the runtime folder, its VERSION file and its parts, decides whether a download happens and which
 * build it takes.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "core/training/start.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::run_async;

TEST(TrainingStart, TheCommandLineHoldsWhatTheRequestGives) {
    // Filled by position, so the order must match the members of TrainingFiles. Each value is
    // different, so two swapped paths would show in the expected arguments.
    TrainingFiles files{"/d/scripts/cvn-train.py", "org/repo",         "/a/book.jsonl", "/a/jobs/x",
                        "/d/models/x.gguf",        "/d/conv.py",       "/d/quantize",   "/a/hf-cache"};
    TrainRequest bare;
    // A name with a leading dash and a space must travel as one argument of its own, right after
    // --name, without quoting or splitting.
    bare.name = "-X Y";
    bare.start_file = "s.gguf";
    bare.dataset = "book";
    // An empty quant counts as not given: no --quant appears in the short command line below.
    bare.quant = "";
    EXPECT_EQ(training_arguments(files, bare),
              (std::vector<std::string>{"/d/scripts/cvn-train.py", "--start", "org/repo", "--data", "/a/book.jsonl",
                                        "--out", "/a/jobs/x", "--final", "/d/models/x.gguf", "--name", "-X Y",
                                        "--convert-script", "/d/conv.py", "--quantize-bin", "/d/quantize", "--hf-cache",
                                        "/a/hf-cache"}));
    TrainRequest all = bare;
    all.epochs = 3;
    all.lr = 0.0002;
    all.rank = 8;
    all.quant = "Q5_K_M";
    all.keep_adapter = true;
    all.adapter_only = true;
    const std::vector<std::string> args = training_arguments(files, all);
    // The script and eight options with their values make 17 arguments. Epochs, lr, rank and quant
    // add 8 and the two bare flags 2, giving 27. The check is fatal because the next step starts
    // at position 17.
    ASSERT_EQ(args.size(), 27u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 17, args.end()),
              (std::vector<std::string>{"--epochs", "3", "--lr", "0.0002", "--rank", "8", "--quant", "Q5_K_M",
                                        "--keep-adapter", "--no-merge"}));

    // Numbers are written without an exponent and without needless zeros: 1e-5 becomes "0.00001",
    // 3.0 becomes "3", and 1e21 is spelled out in all its digits.
    struct Number {
        double value;
        const char* text;
    } numbers[] = {{3.0, "3"}, {0.0002, "0.0002"}, {1e-5, "0.00001"}, {2.5, "2.5"}, {0, "0"}, {1e21, "1000000000000000000000"},
                   {0.1, "0.1"}};
    for (const Number& n : numbers) EXPECT_EQ(plain_decimal(n.value), n.text) << n.text;
}

TEST(TrainingStart, TheStartingPointPrefersTheKeptFolder) {
    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    const fs::path kept = dir.path() / "kept";
    const fs::path bare = dir.path() / "bare";
    fs::create_directories(bare);
    fs::create_directories(kept);
    write_file(kept / "config.json", "{}");
    // The file itself is never made; the last fallback gives its path without needing it to exist.
    const std::string own_file = (models_dir(paths) / "s.gguf").string();
    struct Case {
        std::string source;
        std::optional<std::string> hf_dir;
        std::optional<std::string> hf_repo;
        std::string expected;
    };
    // The kept folder wins whenever it holds a config.json, whatever the source. Next comes the
    // repository, if one is named and the model is not a trained one, and last the model's own
    // file. With an empty hf_repo a hub model ends at its file too.
    const Case cases[] = {
        {"hub", bare.string(), "org/repo", "org/repo"},  // a folder without config.json is passed over
        {"hub", kept.string(), "org/repo", kept.string()},
        {"hub", (dir.path() / "gone").string(), "", own_file},
        // A trained model carries its base's repository: with its folder cleared away it starts from
        // its own file, never from the base.
        {"trained", (dir.path() / "gone").string(), "org/base", own_file},
        {"trained", std::nullopt, "org/base", own_file},
        {"trained", kept.string(), "org/base", kept.string()},
    };
    for (const Case& c : cases) {
        Origin origin;
        origin.source = c.source;
        origin.hf_dir = c.hf_dir;
        origin.hf_repo = c.hf_repo;
        EXPECT_EQ(starting_point(paths, "s.gguf", origin), c.expected) << c.source << " " << c.hf_dir.value_or("-");
    }
}

class TrainingConverter : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    // Has to be declared before `releases`, whose initialiser asks it for its address.
    test::FakeHttpServer server;
    ScopedEnv releases{"MG_RELEASES_URL", server.url()};
    // Held unset, like the next variable, so that values from the machine running the tests cannot
    // change where the converter looks.
    ScopedEnv no_listing_address{"MG_RELEASES_API_URL", std::nullopt};
    ScopedEnv no_pins{"MG_CONVERTER_PINS", std::nullopt};

    // The tests write VERSION straight into this folder, so it has to exist beforehand.
    void SetUp() override { fs::create_directories(llama_runtime_dir(data)); }

    // Serves the source archive of `build` with its published digest.
    void publish(const std::string& build) {
        // Copies the shape of a source archive: a single top folder named after the build, holding
        // the script and two folders, the three parts the converter needs. The script's only line
        // names its build, which later shows which archive was unpacked.
        fs::path top = dir / ("src-" + build) / ("llama.cpp-" + build);
        fs::create_directories(top / "conversion");
        fs::create_directories(top / "gguf-py");
        write_file(top / "convert_hf_to_gguf.py", "# " + build);
        test::sh("tar -czf " + (dir / (build + ".tar.gz")).string() + " -C " + top.parent_path().string() +
                 " llama.cpp-" + build);
        auto archive = std::make_shared<const std::string>(read_file(dir / (build + ".tar.gz")));
        server.on("GET", "/ggml-org/llama.cpp/archive/refs/tags/" + build + ".tar.gz", test::range_file_handler(archive));
        // The digest is taken from the very bytes being served, so the check of the download
        // against the listing succeeds.
        server.on("GET", "/repos/ggml-org/llama.cpp/releases/tags/" + build,
                  test::FakeReply::json(200, R"({"assets":[{"name":")" + build + R"(.tar.gz","digest":"sha256:)" +
                                                     test::sha256_hex(*archive) + R"("}]})"));
    }
    // Gives either the path of the script or the text of the error, so both outcomes can be
    // compared as one string. A new DownloadRegistry is made for each call, so no download is
    // carried over.
    std::string ensure() {
        return test::text_or_error([&] {
            ConverterSource source{std::make_shared<DownloadRegistry>(), server.url(), test::quick_timings()};
            return run_async(ensure_converter(data, source, test::pool())).string();
        });
    }
};

TEST_F(TrainingConverter, TheRunnersBuildIsFetchedOnlyWhenThePartsAreMissing) {
    publish("b12000");
    // The build is the first word; "vulkan" after it plays no part in the archive that is asked
    // for.
    write_file(llama_runtime_dir(data) / "VERSION", "b12000 vulkan\n");
    EXPECT_EQ(ensure(), converter_script_path(data).string());
    EXPECT_EQ(read_file(converter_script_path(data)), "# b12000");
    // The working folder must be gone after a success, leaving only the finished parts.
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "convert.part"));

    // With its three parts in place nothing is fetched, even without a VERSION.
    fs::remove(llama_runtime_dir(data) / "VERSION");
    // From here on a second download of this archive would fail, so success on the next line means
    // that nothing was fetched.
    server.on("GET", "/ggml-org/llama.cpp/archive/refs/tags/b12000.tar.gz", test::FakeReply::json(500, "{}"));
    EXPECT_EQ(ensure(), converter_script_path(data).string());

    // Without a VERSION the default build is fetched; without a listing to vouch for its checksum nothing is.
    fs::remove_all(llama_runtime_dir(data) / "gguf-py");
    // With gguf-py gone the set is incomplete, and with no VERSION to name a build the default
    // b11669 is chosen. Nothing is served for it yet, hence the 404 for its listing.
    EXPECT_EQ(ensure(), "the release listing of build b11669 could not be read: 404 Not Found");
    publish("b11669");
    EXPECT_EQ(ensure(), converter_script_path(data).string());
    // The script from b12000 was still in place, yet it now carries the new build's line: a fetch
    // replaces all the parts, so that two builds are not mixed.
    EXPECT_EQ(read_file(converter_script_path(data)), "# b11669");
}

}  // namespace
}  // namespace corvane

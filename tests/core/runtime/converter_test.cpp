/*
 * Covers two jobs: putting llama.cpp's conversion scripts beside the installed runner, from a
 * picked file or a download, and creating Ollama models through the command-line program. The
 * converter tests pack small source archives with tar and look at what lands in the runner's
 * folder. The Ollama tests run shell scripts in place of the program and watch the temporary
 * folder for leftovers. Failures are compared as text through error_of, which gives "(no error)"
 * when nothing was thrown.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime/converter.hpp"
#include "core/runtime/ollama_create.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::run_async;
using test::sh;

class Converter : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";

    void SetUp() override {
        fs::create_directories(llama_runtime_dir(data));
        // The file holds the build and then a second word. The converter is matched on b11669
        // alone, as the refusal for b12000 shows.
        write_file(llama_runtime_dir(data) / "VERSION", "b11669 vulkan");
    }
    // The source archive of a build, with `marker` inside its conversion folder.
    fs::path source(const std::string& file, const std::string& build, const std::string& marker) {
        // The stage folder carries the archive's file name, so a second archive of the same build
        // does not pick up the marker of the first.
        fs::path top = dir / ("src-" + file) / ("llama.cpp-" + build);
        fs::create_directories(top / "conversion");
        fs::create_directories(top / "gguf-py/gguf");
        write_file(top / "convert_hf_to_gguf.py", "# " + build);
        write_file(top / "conversion" / marker, "");
        write_file(top / "gguf-py/gguf/__init__.py", "");
        write_file(top / "README.md", "not taken");
        // The archive's single top folder is llama.cpp-<build>, which is separate from the file
        // name and can be made to disagree with it.
        sh("tar -czf " + (dir / file).string() + " -C " + top.parent_path().string() + " llama.cpp-" + build);
        return dir / file;
    }
    std::string load(const fs::path& picked) {
        return error_of([&] { run_async(load_converter_from_file(data, picked, test::pool())); });
    }
};

TEST_F(Converter, TakesTheThreeMembersOfTheRunnersOwnBuild) {
    // Only the script, conversion and gguf-py are taken; README.md is in the archive to show that
    // other members stay out.
    EXPECT_EQ(load(source("b11669.tar.gz", "b11669", "old.py")), "(no error)");
    EXPECT_EQ(read_file(converter_script_path(data)), "# b11669");
    EXPECT_TRUE(fs::exists(llama_runtime_dir(data) / "conversion/old.py"));
    EXPECT_TRUE(fs::exists(llama_runtime_dir(data) / "gguf-py/gguf/__init__.py"));
    EXPECT_FALSE(fs::exists(llama_runtime_dir(data) / "README.md"));
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "convert.unpack"));

    // Again, named the other way: the older conversion folder is replaced, not merged.
    EXPECT_EQ(load(source("llama.cpp-b11669.tar.gz", "b11669", "new.py")), "(no error)");
    EXPECT_TRUE(fs::exists(llama_runtime_dir(data) / "conversion/new.py"));
    EXPECT_FALSE(fs::exists(llama_runtime_dir(data) / "conversion/old.py"));
}

TEST_F(Converter, RefusesWhatIsNotTheMatchingSource) {
    const std::string not_it =
        "That is not the model converter. Its file is the runner build's source, named like b1234.tar.gz or "
        "llama.cpp-b1234.tar.gz.";
    // These have a wrong ending, a branch name or no build at all. They hold the same "x" as
    // b12000.tar.gz below, which gets further, so the name is judged before the content.
    for (const char* name : {"llama.cpp-b11669.zip", "b11669.tgz", "master.tar.gz", ".tar.gz"}) {
        write_file(dir / name, "x");
        EXPECT_EQ(load(dir / name), not_it) << name;
    }
    write_file(dir / "b12000.tar.gz", "x");
    EXPECT_EQ(load(dir / "b12000.tar.gz"),
              "This converter is for b12000, but the runner here is b11669. Load the converter of the same build.");

    // The name and build are right here, so the content is what gets refused.
    write_file(dir / "b11669.tar.gz", "<html>not found</html>");
    EXPECT_EQ(load(dir / "b11669.tar.gz"),
              "The converter download is not the source archive it should be (it may be an error page or cut short). "
              "Try again.");
    // This is a sound archive with the expected file name, but its top folder is llama.cpp-b10000.
    // It passes the name check and fails when unpacked.
    fs::path other = source("other.tar.gz", "b10000", "x.py");
    fs::rename(other, dir / "b11669.tar.gz");
    EXPECT_EQ(load(dir / "b11669.tar.gz"), "could not unpack the converter (the file may be damaged or cut short)");

    // The file stays where it was; without the runner's VERSION there is no build to compare it
    // with.
    fs::remove(llama_runtime_dir(data) / "VERSION");
    EXPECT_EQ(load(dir / "b11669.tar.gz"), "Load the model runner first; the converter has to match it.");
}

TEST_F(Converter, ADownloadIsCheckedAgainstTheReleaseListingsDigest) {
    test::FakeHttpServer server;
    ScopedEnv releases("MG_RELEASES_URL", server.url());
    // Both variables are unset for the test, so settings on the machine that runs it cannot supply
    // a listing address or a digest.
    ScopedEnv no_listing_address("MG_RELEASES_API_URL", std::nullopt);
    ScopedEnv no_pins("MG_CONVERTER_PINS", std::nullopt);
    auto archive = std::make_shared<const std::string>(read_file(source("b11669.tar.gz", "b11669", "got.py")));
    server.on("GET", "/ggml-org/llama.cpp/archive/refs/tags/b11669.tar.gz", test::range_file_handler(archive));
    auto listing = [](const std::string& digest) {
        return test::FakeReply::json(200, R"({"assets":[{"name":"b11669.tar.gz","digest":")" + digest + R"("}]})");
    };
    // Each call gets a new registry, so no download state passes from one attempt to the next.
    auto download = [&] {
        return error_of([&] {
            run_async(download_converter(std::make_shared<DownloadRegistry>(), data, server.url(), "b11669",
                                         ProgressSender(), test::pool(), test::quick_timings()));
        });
    };
    const std::string listing_path = "/repos/ggml-org/llama.cpp/releases/tags/b11669";

    // A digest of another kind counts as no checksum known and not as a mismatch.
    server.on("GET", listing_path, listing("md5:0"));
    EXPECT_EQ(download(), "no checksum is known for the model converter of build b11669");
    server.on("GET", listing_path, listing("sha256:" + std::string(64, '0')));
    EXPECT_EQ(download(), "the model converter download did not match its published checksum");
    // Neither refused attempt may have put the script in place.
    EXPECT_FALSE(fs::exists(converter_script_path(data)));

    server.on("GET", listing_path, listing("sha256:" + test::sha256_hex(*archive)));
    EXPECT_EQ(download(), "(no error)");
    EXPECT_TRUE(fs::exists(llama_runtime_dir(data) / "conversion/got.py"));
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "convert.part"));
}

// ---- Ollama models ---------------------------------------------------------------------------------

class Ollama : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because it uses it. With TMPDIR inside the test's own folder, anything
    // left there comes from the command under test. The folder itself is made in SetUp.
    ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
    void SetUp() override { fs::create_directories(dir / "tmp"); }
    bool work_folders_left() { return !fs::is_empty(dir / "tmp"); }
};

TEST_F(Ollama, RunsTheCreateCommandOnAModelfileOfItsOwn) {
    // The program is called as create mine -f <path>, so $4 is the model file. The script copies
    // its text out because the work folder is gone by the time the test can look.
    write_file(dir / "ollama",
               "#!/bin/sh\necho \"$@\" > " + (dir / "args").string() + "\ncat \"$4\" > " + (dir / "seen").string() +
                   "\necho created\necho ' warn ' >&2\n",
               0755);
    ScopedEnv bin("MG_OLLAMA_BIN", (dir / "ollama").string());
    EXPECT_EQ(ollama_program(), (dir / "ollama").string());
    std::string out = run_async(ollama_create("mine", "FROM base\nSYSTEM hi\n", test::pool()));
    // On success the output comes back unchanged, standard output first and then standard error,
    // with its spaces and last line break.
    EXPECT_EQ(out, "created\n warn \n");
    EXPECT_EQ(read_file(dir / "seen"), "FROM base\nSYSTEM hi\n");
    std::string args = read_file(dir / "args");
    EXPECT_EQ(args.rfind("create mine -f " + (dir / "tmp").string() + "/cvn-modelfile-", 0), 0u) << args;
    EXPECT_FALSE(work_folders_left());

    write_file(dir / "ollama", "#!/bin/sh\necho 'pulling'\necho 'Error: bad model' >&2\nexit 1\n", 0755);
    // In the failure message both streams are joined in the same order, but the line break at the
    // end is cut off.
    EXPECT_EQ(error_of([&] { run_async(ollama_create("mine", "FROM x", test::pool())); }), "ollama create failed: pulling\nError: bad model");
    EXPECT_FALSE(work_folders_left());

    write_file(dir / "ollama", "#!/bin/sh\nsleep 30\n", 0755);
    // The last argument replaces the usual time limit with 200 ms; the message keeps its fixed
    // wording.
    EXPECT_EQ(error_of([&] { run_async(ollama_create("mine", "FROM x", test::pool(), std::chrono::milliseconds(200))); }),
              "ollama create took longer than an hour");
    // After a timeout the work folder is still there, unlike after a success or a failed exit.
    EXPECT_TRUE(work_folders_left());
}

TEST_F(Ollama, AMissingProgramSaysSo) {
    // Without the variable the bare name is used and looked up through PATH, which here holds only
    // the test folder with no such program in it.
    ScopedEnv bin("MG_OLLAMA_BIN", std::nullopt);
    ScopedEnv path("PATH", dir.str());
    EXPECT_EQ(ollama_program(), "ollama");
    EXPECT_EQ(error_of([&] { run_async(ollama_create("m", "FROM x", test::pool())); }),
              "could not run 'ollama': No such file or directory (is Ollama installed?)");
    EXPECT_FALSE(work_folders_left());
}

}  // namespace
}  // namespace corvane

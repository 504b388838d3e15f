/*
 * Runs the installers for Node.js, uv and the Python engine against a local HTTP server and small
 * shell scripts in place of the real programs, then checks the files they leave and the progress
 * events they send. The fixture points the download addresses at that server through environment
 * variables and gives the jobs one temporary data folder. Every run goes through job(), which
 * returns the error text, empty on success, together with the events. Several tests run installs
 * one after another in the same data folder, so what a later run finds depends on what the earlier
 * one left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sodium.h>

#include "core/runtime/archives.hpp"
#include "core/runtime/components.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;
using test::run_job;
using test::sh;
using test::ZipMember;

// Member order matters: the two environment settings read server.url(), so the server has to be
// built before them, and being destroyed in reverse order they go before the server does.
class Components : public ::testing::Test {
protected:
    TempDir dir;
    FakeHttpServer server;
    ScopedEnv dist{"MG_NODE_DIST_URL", server.url()};
    ScopedEnv pypi{"MG_PYPI_URL", server.url()};
    fs::path data = dir / "data";
    RuntimeJobs jobs;

    void SetUp() override {
        fs::create_directories(data);
        jobs.data_dir = data;
        jobs.downloads = std::make_shared<DownloadRegistry>();
        jobs.locks = std::make_shared<ComponentInstallLocks>();
        // These short timings are what bring the waits down to the 1 second named in the messages
        // of the tests below.
        jobs.timings = test::quick_timings();
        jobs.blocking = test::shared_pool();
    }
    // Job is any callable that takes a ProgressSender and returns the awaitable to run. It is held
    // by value here, so its captures stay alive until run_job returns.
    template <class Job>
    std::pair<std::string, std::vector<nlohmann::json>> job(Job j) {
        return run_job(j);
    }
    // A Node.js release archive whose bin/node prints the version (or fails).
    std::string node_archive(const std::string& version, bool runs = true) {
        // The stage folder is named after the version, so archives of two versions in one test do
        // not mix.
        fs::path stage = dir / ("node-stage-" + version);
        fs::path release = stage / ("node-" + version + "-linux-x64");
        fs::create_directories(release / "bin");
        // The script answers any arguments with the version, or exits with 9 to act as a build
        // that cannot run here.
        write_file(release / "bin/node", runs ? "#!/bin/sh\necho " + version + "\n" : "#!/bin/sh\nexit 9\n", 0755);
        fs::path archive = dir / ("node-" + version + ".tar.xz");
        // The -C option makes member paths start at the release folder, node-<version>-linux-x64,
        // and not at the temporary path. The J option needs xz on the machine.
        sh("tar -cJf " + archive.string() + " -C " + stage.string() + " " + release.filename().string());
        return read_file(archive);
    }
    void serve(const std::string& path, std::string body) {
        // The handler shares ownership of the body, so it can go on answering after this call has
        // returned.
        auto shared = std::make_shared<const std::string>(std::move(body));
        server.on("GET", path, test::range_file_handler(shared));
    }
};

TEST_F(Components, NodeComesFromTheFirstLtsReleaseAndItsChecksum) {
    const std::string archive = node_archive("v20.1.0");
    // The order of the index decides, not the highest number: v23.0.0 is passed over because its
    // lts is false, and v20.1.0 is taken although v22.0.0 is newer and also LTS.
    server.on("GET", "/dist/index.json",
              FakeReply::json(200, R"([{"version":"v23.0.0","lts":false},{"version":"v20.1.0","lts":"Iron"},)"
                                   R"({"version":"v22.0.0","lts":"Jod"}])"));
    serve("/dist/v20.1.0/node-v20.1.0-linux-x64.tar.xz", archive);
    // The first line names the same file with .asc added and carries another digest. A match on
    // only the start of the name would pick that digest and fail the install.
    server.on("GET", "/dist/v20.1.0/SHASUMS256.txt",
              FakeReply::text(200, std::string(64, 'f') + "  node-v20.1.0-linux-x64.tar.xz.asc\n" + test::sha256_hex(archive) +
                                       "  node-v20.1.0-linux-x64.tar.xz\n"));
    auto [error, events] = job([&](ProgressSender p) { return install_node(jobs, std::move(p)); });
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(node_runtime_dir(data) / "VERSION"), "v20.1.0");
    EXPECT_TRUE(fs::exists(node_bin_path(data, "node")));
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "node.part"));
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "node.unpack"));
    EXPECT_EQ(events.front(), (nlohmann::json{{"status", "Finding the current Node.js release"}}));
    EXPECT_EQ(events.back(), (nlohmann::json{{"done", true}, {"status", "Node.js ready"}}));

    // A mismatch throws the download away and keeps the installed Node.js.
    server.on("GET", "/dist/v20.1.0/SHASUMS256.txt",
              [](const RecordedRequest&) { return FakeReply::text(200, std::string(64, '0') + "  node-v20.1.0-linux-x64.tar.xz\n"); });
    std::tie(error, events) = job([&](ProgressSender p) { return install_node(jobs, std::move(p)); });
    EXPECT_EQ(error, "the Node.js download did not match its published checksum");
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "node.part"));
    EXPECT_EQ(read_file(node_runtime_dir(data) / "VERSION"), "v20.1.0");
}

TEST_F(Components, NodeFallsBackToItsOwnVersionAndRefusesWhatDoesNotRun) {
    // The failed index makes the installer use v22.21.1, and the checksum list for that version
    // has no line for the archive.
    server.on("GET", "/dist/index.json", FakeReply::text(500, "down"));
    server.on("GET", "/dist/v22.21.1/SHASUMS256.txt", FakeReply::text(200, "abc  other.tar.xz\n"));
    serve("/dist/v22.21.1/node-v22.21.1-linux-x64.tar.xz", node_archive("v22.21.1"));
    auto [error, events] = job([&](ProgressSender p) { return install_node(jobs, std::move(p)); });
    // The archive was already downloaded when its checksum could not be found. That is not a
    // mismatch, so the part file stays, while the wrong digest in the test before removed it.
    EXPECT_EQ(error, "no checksum published for node-v22.21.1-linux-x64.tar.xz");
    EXPECT_TRUE(fs::exists(runtime_dir(data) / "node.part"));  // kept for the next try

    // unpack_node takes a file from disk with its version and needs no server, so only the trial
    // run of bin/node can refuse this archive.
    write_file(dir / "broken.tar.xz", node_archive("v1.0.0", false));
    std::tie(error, events) = job([&](ProgressSender p) { return unpack_node(jobs, dir / "broken.tar.xz", "v1.0.0", std::move(p)); });
    EXPECT_EQ(error, "That Node.js does not run on this computer.");
    // Nothing was installed earlier in this test, so the absent folder shows that a Node.js that
    // fails to run is not put in place.
    EXPECT_FALSE(fs::exists(node_runtime_dir(data)));
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "node.unpack"));
}

TEST_F(Components, UvComesAsAWheelWithAPublishedChecksum) {
    // The programs are packed with mode 0644, so the 0755 checked further down must be set by the
    // installer and cannot come from the package.
    test::make_zip(dir / "uv.whl", {ZipMember::file("uv-0.5.11.data/scripts/uv", "#!/bin/sh\necho uv 0.5.11\n", 0644),
                                       ZipMember::file("uv-0.5.11.data/scripts/uvx", "#!/bin/sh\n", 0644),
                                       ZipMember::file("uv/__init__.py", "")});
    const std::string wheel = read_file(dir / "uv.whl");
    const std::string name = "uv-0.5.11-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl";
    // The answer lists a macOS build first, with an address that leads nowhere, so the installer
    // has to choose by platform and not take the first file.
    auto pypi_answer = [&](const std::string& digest) {
        nlohmann::json files = nlohmann::json::array(
            {{{"filename", "uv-0.5.11-py3-none-macosx_11_0_arm64.whl"}, {"url", "x"}},
             {{"filename", name}, {"url", server.url() + "/files/" + name}, {"digests", {{"sha256", digest}}},
              {"size", wheel.size()}}});
        return nlohmann::json{{"info", {{"version", "0.5.11"}}}, {"releases", {{"0.5.11", files}}}}.dump();
    };
    serve("/files/" + name, wheel);

    server.on("GET", "/pypi/uv/json", [&](const RecordedRequest&) { return FakeReply::json(200, pypi_answer("")); });
    auto [error, events] = job([&](ProgressSender p) { return install_uv(jobs, std::move(p)); });
    EXPECT_EQ(error, "no checksum published for " + name);
    // The digest for uv comes in the same answer as the file's address, so its absence is known
    // before any download. For Node.js the archive is fetched first and the checksum looked up
    // after.
    EXPECT_TRUE(server.requests("GET", "/files/" + name).empty());  // nothing downloaded

    server.on("GET", "/pypi/uv/json", [&](const RecordedRequest&) { return FakeReply::json(200, pypi_answer(test::sha256_hex(wheel))); });
    std::tie(error, events) = job([&](ProgressSender p) { return install_uv(jobs, std::move(p)); });
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(uv_program_path(data, "uv")), "#!/bin/sh\necho uv 0.5.11\n");
    EXPECT_EQ(test::mode_of(uv_program_path(data, "uvx")), 0755u);
    EXPECT_EQ(read_file(uv_runtime_dir(data) / "VERSION"), "0.5.11");
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "uv.part"));
    EXPECT_EQ(events.back(), (nlohmann::json{{"done", true}, {"status", "Python runner ready"}}));

    // The version exists but lists no files, which gives its own message and not the one about a
    // missing checksum.
    server.on("GET", "/pypi/uv/json", FakeReply::json(200, R"({"info":{"version":"1"},"releases":{"1":[]}})"));
    EXPECT_EQ(job([&](ProgressSender p) { return install_uv(jobs, std::move(p)); }).first,
              "no build of uv for this computer on PyPI");
}

// A release index or checksum list that does not come is given up: the Node.js index falls back to
// the version the program knows, the others fail the install with the wait that passed.
TEST_F(Components, AnIndexThatDoesNotComeIsGivenUp) {
    serve("/dist/v22.21.1/node-v22.21.1-linux-x64.tar.xz", node_archive("v22.21.1"));
    // The messages name the host taken from the address, so it is worked out here from the port
    // the server happened to get.
    const std::string host = url_host(server.url() + "/");
    // The path is the one address that misbehaves in this case, and node chooses which installer
    // runs.
    struct Case {
        const char* path;
        FakeReply reply;
        bool node;
        std::string error;
    };
    // The first case proves the fallback by its error: the index hangs, yet the install reaches
    // the checksum list of v22.21.1. The last two differ in wording because one server sends
    // nothing at all, while the other sends one piece and then stops.
    const Case cases[] = {
        {"/dist/index.json", FakeReply::hang(), true, "no checksum published for node-v22.21.1-linux-x64.tar.xz"},
        {"/dist/v22.21.1/SHASUMS256.txt", FakeReply::hang(), true, host + " did not answer within 1 second"},
        {"/pypi/uv/json", FakeReply::hang(), false, host + " did not answer within 1 second"},
        {"/pypi/uv/json", FakeReply::pieces({"{"}, "application/json").stall(), false,
         host + " sent nothing for 1 second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The archive left by the case before would otherwise still be there, so each case starts
        // its download afresh.
        fs::remove(runtime_dir(data) / "node.part");
        // The reply is captured by copy, so the handler gives the same answer however often it is
        // asked.
        auto always = [](FakeReply reply) { return [reply](const RecordedRequest&) { return reply; }; };
        server.on("GET", "/dist/index.json", always(FakeReply::text(500, "down")));
        server.on("GET", "/dist/v22.21.1/SHASUMS256.txt", always(FakeReply::text(200, "abc  other.tar.xz\n")));
        // This has to come after the two defaults. In the first two cases it has the same path as
        // one of them, and the later registration wins.
        server.on("GET", c.path, always(c.reply));
        auto [error, events] = job([&](ProgressSender p) {
            return c.node ? install_node(jobs, std::move(p)) : install_uv(jobs, std::move(p));
        });
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Components, UvFromAFileThePersonHas) {
    // The release archive: uv and uvx in a sub-folder; the version is the second word uv prints.
    fs::create_directories(dir / "stage/uv-x86_64-unknown-linux-gnu");
    write_file(dir / "stage/uv-x86_64-unknown-linux-gnu/uv", "#!/bin/sh\necho 'uv 0.9.1 (abc)'\n", 0755);
    write_file(dir / "stage/uv-x86_64-unknown-linux-gnu/uvx", "#!/bin/sh\n", 0755);
    // The archive's name is part of what is checked, so the two archives of this test share one
    // name and lie in separate folders.
    fs::create_directories(dir / "picked");
    sh("tar -czf " + (dir / "picked/uv-x86_64-unknown-linux-gnu.tar.gz").string() + " -C " + (dir / "stage").string() + " .");
    auto unpack = [&](fs::path file) {
        return job([&](ProgressSender p) { return unpack_uv(jobs, file, std::move(p)); });
    };
    auto [error, events] = unpack(dir / "picked/uv-x86_64-unknown-linux-gnu.tar.gz");
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(uv_runtime_dir(data) / "VERSION"), "0.9.1");
    // Unpacking a local file sends just the closing event, so the whole list can be compared.
    EXPECT_EQ(events, (std::vector<nlohmann::json>{{{"done", true}, {"status", "Python runner ready"}}}));

    // Only uv in the archive: refused, no work folder left.
    fs::remove(dir / "stage/uv-x86_64-unknown-linux-gnu/uvx");
    fs::create_directories(dir / "only");
    sh("tar -czf " + (dir / "only/uv-x86_64-unknown-linux-gnu.tar.gz").string() + " -C " + (dir / "stage").string() + " .");
    EXPECT_EQ(unpack(dir / "only/uv-x86_64-unknown-linux-gnu.tar.gz").first, "uv and uvx were not both in that archive");
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "uv.unpack"));

    // A wheel with uv alone writes uv and no VERSION; any other name is refused.
    fs::remove_all(uv_runtime_dir(data));
    test::make_zip(dir / "uv-0.5.0-py3-none-manylinux_2_17_x86_64.whl",
                      {ZipMember::file("uv-0.5.0.data/scripts/uv", "uv")});
    EXPECT_EQ(unpack(dir / "uv-0.5.0-py3-none-manylinux_2_17_x86_64.whl").first, "uv and uvx were not both in the package");
    // The wheel's uv is already written when uvx is found missing. VERSION is what tells a
    // complete install from this state.
    EXPECT_TRUE(fs::exists(uv_program_path(data, "uv")));
    EXPECT_FALSE(fs::exists(uv_runtime_dir(data) / "VERSION"));
    // No file of this name was made, so the refusal rests on the name alone. Finding the text at
    // position 0 with rfind is a test for how the message starts.
    EXPECT_EQ(unpack(dir / "uv.tar.gz").first.rfind("That is not uv for this computer.", 0), 0u);
}

TEST_F(Components, TheInstallJobEndsWithOneErrorEvent) {
    // At this level a failure arrives as an error event, so the events are compared here and not
    // the returned text.
    auto [error, events] = job([&](ProgressSender p) {
        return install_runtime_component(RuntimeInstall{"python", {}, false}, jobs, std::move(p));
    });
    EXPECT_EQ(events, (std::vector<nlohmann::json>{{{"error", "unknown component"}}}));

    // An engine from a folder without uv or packages: the refusal's sentences, no marker left.
    fs::create_directories(dir / "wheels");
    // The calls that follow remove one obstacle at a time: first there is no uv, then uv but no
    // packages, then an install that starts and fails.
    std::tie(error, events) = job([&](ProgressSender p) {
        return install_engine(jobs, dir / "wheels", {"media"}, false, false, std::move(p));
    });
    EXPECT_EQ(error, "uv is not installed here and the folder has no uv package for this computer.");
    fs::create_directories(uv_runtime_dir(data));
    // This uv fails without printing, which is why nothing follows the line break in the "Python
    // install failed" message below.
    write_file(uv_program_path(data, "uv"), "#!/bin/sh\nexit 3\n", 0755);
    std::tie(error, events) = job([&](ProgressSender p) {
        return install_engine(jobs, dir / "wheels", {"media"}, false, false, std::move(p));
    });
    EXPECT_EQ(error, "That folder holds no engine packages (.whl files).");
    write_file(dir / "wheels/torch-2.5.1-cp312-none-any.whl", "x");
    std::tie(error, events) = job([&](ProgressSender p) {
        return install_engine(jobs, std::nullopt, {}, false, false, std::move(p));
    });
    EXPECT_EQ(error, "Python install failed:\n");
    // The marker must be gone after a failed install as well.
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "engine.installing"));
}

}  // namespace
}  // namespace corvane

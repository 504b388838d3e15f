/*
 * Drives the install of the model runner from the update manifest to the unpacked folder, with one
 * fake server playing the update server, the release listing and the download host. The fixture
 * sets up a manifest naming build b11669, its archive and no signature; each test then adds a
 * source for the checksum (a pin, a signed manifest or the listing's digest) or takes an answer
 * away. ensure() runs the automatic check, while the later tests call the explicit reinstall and
 * the unpacking directly. Results are read from the error text, the VERSION file and the number of
 * archive requests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sodium.h>

#include "core/common/files.hpp"
#include "core/runtime/archives.hpp"
#include "core/runtime/llama_install.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runner_table.hpp"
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

// A runner release archive made here: <top>/llama-server (a script printing its version, stored
// without its execute bit), <top>/libggml.so.
std::string runner_archive(const fs::path& dir, const std::string& top, const std::string& server_script) {
    // The folder name includes top, so two archives built in the same directory do not mix their
    // files.
    fs::path stage = dir / ("stage-" + top);
    fs::create_directories(stage / top);
    // Stored without the execute bit on purpose: the install has to set it, or the runner could
    // not be started.
    write_file(stage / top / "llama-server", server_script, 0644);
    write_file(stage / top / "libggml.so", "lib", 0644);
    fs::path archive = dir / (top + ".tar.gz");
    sh("tar -czf " + archive.string() + " -C " + stage.string() + " " + top);
    return read_file(archive);
}

class LlamaInstall : public ::testing::Test {
protected:
    TempDir dir;
    FakeHttpServer server;
    // Initialised from server.url(), so it must stay declared after the server; members are
    // initialised in the order of their declaration.
    ScopedEnv releases{"MG_RELEASES_URL", server.url()};
    ScopedEnv no_listing_address{"MG_RELEASES_API_URL", std::nullopt};  // listings come from the same fake
    // An empty optional keeps the variable unset during the test, so pins or keys from the
    // surrounding environment cannot decide the outcome.
    ScopedEnv no_pins{"MG_RUNNER_PINS", std::nullopt};
    ScopedEnv no_key{"MG_UPDATE_KEY", std::nullopt};
    std::shared_ptr<RunnerTable> runners = std::make_shared<RunnerTable>();
    // The host holds plain pointers to these locks, so they live in the fixture and outlast each
    // call.
    AsyncRwLock start_lock, install_lock;
    // Collects the argument of each forget_runner call, so a test can check how often it was
    // called and with what.
    std::vector<bool> forgotten;
    test::IoThread io{test::pool()};
    fs::path data = dir / "data";
    std::shared_ptr<const std::string> archive;
    const std::string archive_path = "/ggml-org/llama.cpp/releases/download/b11669/llama-b11669-bin-ubuntu-vulkan-x64.tar.gz";

    // The starting point for each test: archive and manifest are there, the signature is a 404,
    // and the listing has no handler, which the tests see as 404 Not Found.
    void SetUp() override {
        fs::create_directories(data);
        archive = std::make_shared<const std::string>(
            runner_archive(dir.path(), "build", "#!/bin/sh\necho 'version: 11669'\n"));
        server.on("GET", archive_path, test::range_file_handler(archive));
        manifest(FakeReply::json(200, R"({"runtime_build":"b11669"})"));
        signature(FakeReply::text(404, ""));
    }
    void manifest(FakeReply reply) {
        server.on("GET", "/version.json", [reply](const RecordedRequest&) { return reply; });
    }
    void signature(FakeReply reply) {
        server.on("GET", "/version.json.sig", [reply](const RecordedRequest&) { return reply; });
    }
    // Tests start real "sleep 30" processes; stopping them here keeps them from outliving the
    // test, also when an assertion ended it early.
    ~LlamaInstall() override { stop_all_runners(*runners); }

    // Each call makes a new host around the same table, locks and data folder. Only the download
    // registry is new, so a failed entry from one call does not show up in the next.
    ModelRuntimeHost host() {
        ModelRuntimeHost h;
        h.data_dir = data;
        h.runners = runners;
        h.downloads = std::make_shared<DownloadRegistry>();
        h.runner_start_lock = &start_lock;
        h.runtime_install_lock = &install_lock;
        h.update_address = server.url() + "/";
        h.forget_runner = [this](bool stopped) { forgotten.push_back(stopped); };
        h.timings = test::quick_timings();
        h.blocking = test::shared_pool();
        return h;
    }
    // Runs the check to its end and returns its error text, or "(no error)" when it did not throw.
    std::string ensure() {
        return test::error_of([&] { io.run(ensure_model_runtime(host())); });
    }
    size_t archive_requests() { return server.requests("GET", archive_path).size(); }
};

TEST_F(LlamaInstall, InstallsThePinnedBuildResumingItsPartialFile) {
    // A pin has the form build=checksum; here it is the true checksum of the archive being served.
    ScopedEnv pins("MG_RUNNER_PINS", "b11669=" + test::sha256_hex(*archive));
    fs::create_directories(runtime_dir(data));
    // The 100 bytes are a true beginning of the archive, so the resumed file can still match the
    // checksum, which covers the whole file.
    write_file(runtime_dir(data) / "llama.part", archive->substr(0, 100));
    ASSERT_EQ(ensure(), "(no error)");
    EXPECT_EQ(server.requests("GET", archive_path).back().header("range"), "bytes=100-");
    // The file holds the build and the variant, separated by a space; later checks compare the
    // installed build by it.
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11669 vulkan");
    EXPECT_EQ(test::mode_of(llama_server_path(data)), 0755u);
    EXPECT_EQ(test::mode_of(llama_runtime_dir(data) / "libggml.so"), 0644u);  // libraries keep their mode
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "llama.part"));
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "llama.unpack"));

    // Installed and current: nothing is fetched again.
    size_t before = archive_requests();
    ASSERT_EQ(ensure(), "(no error)");
    EXPECT_EQ(archive_requests(), before);
}

TEST_F(LlamaInstall, NothingUncheckedIsInstalled) {
    // No trusted checksum (and no listing to vouch for one): nothing is downloaded.
    EXPECT_EQ(ensure(), "the release listing of build b11669 could not be read: 404 Not Found");
    EXPECT_EQ(archive_requests(), 0u);

    // A mismatch: the archive is thrown away and the installed build stays.
    fs::create_directories(llama_runtime_dir(data));
    // There is no VERSION file beside it, so this does not pass for the current build and the
    // download goes ahead.
    write_file(llama_server_path(data), "old");
    // The pin is well formed but belongs to other content, so the refusal can only come after the
    // download, when the file is hashed.
    ScopedEnv pins("MG_RUNNER_PINS", "b11669=" + std::string(64, '0'));
    EXPECT_EQ(ensure(), "the model runner download did not match its published checksum");
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "llama.part"));
    EXPECT_EQ(read_file(llama_server_path(data)), "old");
}

TEST_F(LlamaInstall, WithoutAPinTheReleaseListingsPublishedDigestDecides) {
    const std::string listing_path = "/repos/ggml-org/llama.cpp/releases/tags/b11669";
    // Builds a listing of two assets: one for another architecture with a digest of its own, which
    // must not be used, and the wanted one. The argument is pasted in after the address, so it
    // brings its own leading comma; an empty one leaves the digest out.
    auto listing = [&](const std::string& digest_member) {
        return R"({"tag_name":"b11669","assets":[{"name":"llama-b11669-bin-ubuntu-arm64.tar.gz","digest":"sha256:)" +
               std::string(64, '1') + R"("},{"name":"llama-b11669-bin-ubuntu-vulkan-x64.tar.gz","browser_download_url":")" +
               server.url() + archive_path + "\"" + digest_member + "}]}";
    };
    const std::string refused = "no checksum is known for the model runner build b11669";
    const std::string digest = test::sha256_hex(*archive);
    struct Case {
        std::string what;
        FakeReply reply;
        std::string error;
    };
    const std::vector<Case> refusals = {
        {"no digest", FakeReply::json(200, listing("")), refused},
        {"another digest form", FakeReply::json(200, listing(R"(,"digest":")" + digest + "\"")), refused},
        {"another hash", FakeReply::json(200, listing(R"(,"digest":"sha512:)" + digest + "\"")), refused},
        {"no listing", FakeReply::json(404, R"({"message":"Not Found"})"), "the release listing of build b11669 could not be read: 404 Not Found"},
        {"not JSON", FakeReply::text(200, "<html>"), refused},
        {"a mismatch", FakeReply::json(200, listing(R"(,"digest":"sha256:)" + std::string(64, '0') + "\"")),
         "the model runner download did not match its published checksum"},
    };
    for (const auto& c : refusals) {
        // Each round replaces the listing's answer; the archive itself stays available, so it is
        // the listing alone that causes the refusal.
        server.on("GET", listing_path, [reply = c.reply](const RecordedRequest&) { return reply; });
        EXPECT_EQ(ensure(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(llama_server_path(data))) << c.what;
        EXPECT_FALSE(fs::exists(runtime_dir(data) / "llama.part")) << c.what;
    }
    EXPECT_EQ(archive_requests(), 1u);  // only the mismatch was downloaded

    // The published digest of this very file, in capitals: it installs.
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    server.on("GET", listing_path, FakeReply::json(200, listing(R"(,"digest":"sha256:)" + upper + "\"")));
    ASSERT_EQ(ensure(), "(no error)");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11669 vulkan");
}

TEST(ReleaseListing, OnlyAnSha256DigestOfTheOneAssetOfThatNameCounts) {
    const std::string hex(64, 'a');
    const std::string name = "llama-b1-bin-ubuntu-vulkan-x64.tar.gz";
    auto asset = [](const std::string& n, const std::string& digest) {
        return R"({"name":")" + n + R"(","browser_download_url":"https://x/)" + n + R"(","digest":")" + digest + "\"}";
    };
    struct Case {
        std::string listing;
        std::optional<std::string> want;
    };
    // The digest must be "sha256:" in lowercase followed by exactly 64 hex digits, so 63, 65, a
    // "g" or a space all give nothing; capital digits are accepted and returned in lowercase. The
    // name must match exactly and once: two entries are refused even when their digests agree.
    // "assets" must be an array inside an object, and empty text gives nothing.
    const std::vector<Case> cases = {
        {R"({"assets":[)" + asset("other.tar.gz", "sha256:" + std::string(64, 'b')) + "," + asset(name, "sha256:" + hex) + "]}", hex},
        {R"({"assets":[)" + asset(name, "sha256:" + std::string(64, 'F')) + "]}", std::string(64, 'f')},
        {R"({"assets":[)" + asset(name, "sha256:" + hex) + "," + asset(name, "sha256:" + hex) + "]}", std::nullopt},
        {R"({"assets":[)" + asset(name, "sha256:" + hex.substr(1)) + "]}", std::nullopt},
        {R"({"assets":[)" + asset(name, "sha256:" + hex + "0") + "]}", std::nullopt},
        {R"({"assets":[)" + asset(name, "sha256:" + std::string(63, 'a') + "g") + "]}", std::nullopt},
        {R"({"assets":[)" + asset(name, "SHA256:" + hex) + "]}", std::nullopt},
        {R"({"assets":[)" + asset(name, "sha256: " + hex) + "]}", std::nullopt},
        {R"({"assets":[{"name":")" + name + R"(","digest":null}]})", std::nullopt},
        {R"({"assets":[)" + asset(name + ".sig", "sha256:" + hex) + "]}", std::nullopt},
        {R"({"assets":{"name":")" + name + R"(","digest":"sha256:)" + hex + R"("}})", std::nullopt},
        {R"([{"name":")" + name + R"(","digest":"sha256:)" + hex + R"("}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(published_sha256(c.listing, name), c.want) << c.listing;
}

// An update server or release listing that takes the request and never answers counts as offline:
// the check ends, an installed runner stays, and an install without a known checksum is refused.
TEST_F(LlamaInstall, ASilentUpdateServerOrListingIsGivenUp) {
    manifest(FakeReply::hang());
    EXPECT_EQ(ensure(), "the release listing of build b11669 could not be read: 404 Not Found");  // the default build

    fs::create_directories(llama_runtime_dir(data));
    write_file(llama_server_path(data), "old");
    // An older build than the manifest would name, so if the silence were not treated as offline,
    // this file would show a change.
    write_file(llama_runtime_dir(data) / "VERSION", "b11000 vulkan");
    EXPECT_EQ(ensure(), "(no error)");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11000 vulkan");

    // The update server answers again and names a newer build, so the check now gets as far as the
    // listing, which is the silent one this time.
    manifest(FakeReply::json(200, R"({"runtime_build":"b11669"})"));
    server.on("GET", "/repos/ggml-org/llama.cpp/releases/tags/b11669", FakeReply::hang());
    const std::string silent = ensure();
    // The middle of the message is not compared, because the fake server's address in it is not
    // fixed.
    EXPECT_TRUE(silent.starts_with("the release listing of build b11669 could not be read: ") &&
                silent.ends_with(" did not answer within 1 second"))
        << silent;
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11000 vulkan");
}

TEST_F(LlamaInstall, AnInstalledRunnerStaysWhenOfflineOrRunning) {
    // The checksum is known from the start, so it cannot be what holds the update back in the
    // steps below.
    ScopedEnv pins("MG_RUNNER_PINS", "b11669=" + test::sha256_hex(*archive));
    fs::create_directories(llama_runtime_dir(data));
    write_file(llama_server_path(data), "old");
    write_file(llama_runtime_dir(data) / "VERSION", "b11000 vulkan");

    // No readable manifest: whatever is installed stays.
    manifest(FakeReply::text(500, "down"));
    EXPECT_EQ(ensure(), "(no error)");
    EXPECT_EQ(archive_requests(), 0u);

    // A newer build is named, but the model runner runs: it is left alone.
    manifest(FakeReply::json(200, R"({"runtime_build":"b11669"})"));
    RunnerConfig busy;
    // What counts is the entry under this id in the runner table, not the program behind it, so a
    // sleeping process can play the model runner.
    busy.id = kLocalRunnerId;
    busy.command = "sleep";
    busy.args = {"30"};
    io.run(start_runner(runners, busy));
    EXPECT_EQ(ensure(), "(no error)");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11000 vulkan");

    // Once it has stopped, the next check installs the new build.
    io.run(stop_runner(runners, kLocalRunnerId));
    EXPECT_EQ(ensure(), "(no error)");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b11669 vulkan");
}

TEST_F(LlamaInstall, ASignedManifestVouchesForItsBuild) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The public key has 32 bytes, which make 64 hex digits and a closing zero.
    char key_hex[65];
    sodium_bin2hex(key_hex, sizeof key_hex, pk, sizeof pk);
    // Set after the fixture has unset the same variable, and undone first, at the end of this
    // test.
    ScopedEnv key("MG_UPDATE_KEY", std::string(key_hex));
    auto newer = std::make_shared<const std::string>(runner_archive(dir.path(), "b12000", "#!/bin/sh\necho v\n"));
    server.on("GET", "/ggml-org/llama.cpp/releases/download/b12000/llama-b12000-bin-ubuntu-vulkan-x64.tar.gz",
              test::range_file_handler(newer));
    // The signed text carries both the build and the checksum of its archive. There is no pin and
    // no listing for b12000, so the checksum can only come from here.
    const std::string signed_text = R"({"runtime_build":"b12000","runtime_sha256":")" + test::sha256_hex(*newer) + R"("})";
    unsigned char sig[crypto_sign_BYTES];
    // The signature covers these exact bytes, so the manifest must be served as this very string;
    // building the JSON anew could change its spacing or order and break the match.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), sk);
    // The length from this macro includes the closing zero, so the buffer can be passed on as a C
    // string.
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    manifest(FakeReply::json(200, signed_text));
    signature(FakeReply::text(200, b64));

    ASSERT_EQ(ensure(), "(no error)");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b12000 vulkan");
}

TEST_F(LlamaInstall, AReinstallStopsTheRunnerAndReportsEachStep) {
    ScopedEnv pins("MG_RUNNER_PINS", "b11669=" + test::sha256_hex(*archive));
    RunnerConfig busy;
    busy.id = kLocalRunnerId;
    busy.command = "sleep";
    busy.args = {"30"};
    io.run(start_runner(runners, busy));
    // Unlike the automatic check, which leaves a running model runner alone, an asked-for
    // reinstall stops it and goes ahead.
    auto [error, events] = run_job([&](ProgressSender p) { return install_model_runner(host(), std::move(p)); });
    ASSERT_EQ(error, "");
    EXPECT_FALSE(runner_status(*runners, kLocalRunnerId).running);
    // The callback ran exactly once, with true, as there was a runner to stop.
    EXPECT_EQ(forgotten, std::vector<bool>{true});
    // The number of progress events in between depends on timing, so only the first event and the
    // last two are fixed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (nlohmann::json{{"status", "Downloading the text model runtime (b11669)"}}));
    EXPECT_EQ(events[events.size() - 2], (nlohmann::json{{"status", "Unpacking\u2026"}}));
    EXPECT_EQ(events.back(), (nlohmann::json{{"done", true}, {"status", "Text model runtime ready"}}));

    // The job form ends a failed install with one error event.
    server.on("GET", archive_path, [](const RecordedRequest&) { return FakeReply::text(404, "gone"); });
    fs::remove_all(llama_runtime_dir(data));
    // The job form returns without an error even when the install fails; a caller has to look at
    // the last event to find out.
    std::tie(error, events) = run_job([&](ProgressSender p) { return install_model_runner_job(host(), std::move(p)); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(events.back(), (nlohmann::json{{"error", url_host(server.url() + "/") +
                                                           " answered 404 for llama-b11669-bin-ubuntu-vulkan-x64.tar.gz"}}));
}

TEST_F(LlamaInstall, UnpackFindsTheRootAndChecksAPickedBuildRuns) {
    // Unpacks an archive from the test folder directly, with no download. With check set, the
    // unpacked llama-server must also start successfully before it is taken.
    auto unpack = [&](const std::string& name, bool check) {
        return run_job([&](ProgressSender p) {
            return unpack_llama_runtime(host(), dir / name, "b12000", "cpu", check, std::move(p));
        });
    };
    // llama-server at the top of the archive: the unpack folder itself becomes runtime/llama.
    fs::create_directories(dir / "flat");
    write_file(dir / "flat/llama-server", "#!/bin/sh\nexit 0\n", 0755);
    // Packing "." puts the files at the top of the archive, with no folder around them.
    sh("tar -czf " + (dir / "flat.tar.gz").string() + " -C " + (dir / "flat").string() + " .");
    auto [error, events] = unpack("flat.tar.gz", true);
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b12000 cpu");

    // A build that does not start is refused; the installed one stays.
    fs::create_directories(dir / "broken/top");
    // The layout is right and the file can be executed; only its exit code of 1 gives it away.
    write_file(dir / "broken/top/llama-server", "#!/bin/sh\nexit 1\n", 0755);
    sh("tar -czf " + (dir / "broken.tar.gz").string() + " -C " + (dir / "broken").string() + " top");
    EXPECT_EQ(unpack("broken.tar.gz", true).first,
              "That runner does not start on this computer (it may be for another kind of computer, or damaged).");
    // The trial start comes before the exchange, so the build unpacked earlier is still in place.
    EXPECT_EQ(read_file(llama_runtime_dir(data) / "VERSION"), "b12000 cpu");
    EXPECT_FALSE(fs::exists(runtime_dir(data) / "llama.unpack"));

    // Loose files without llama-server; a folder without it.
    fs::create_directories(dir / "loose");
    write_file(dir / "loose/readme.txt", "x");
    sh("tar -czf " + (dir / "loose.tar.gz").string() + " -C " + (dir / "loose").string() + " readme.txt");
    // The check is off here and below, so the refusals come from the layout alone: with no folder
    // and no llama-server the archive counts as empty, while a folder without the program gets a
    // message of its own.
    EXPECT_EQ(unpack("loose.tar.gz", false).first, "the runtime archive was empty");
    fs::create_directories(dir / "nosrv/top");
    write_file(dir / "nosrv/top/other", "x");
    sh("tar -czf " + (dir / "nosrv.tar.gz").string() + " -C " + (dir / "nosrv").string() + " top");
    EXPECT_EQ(unpack("nosrv.tar.gz", false).first, "llama-server was not in the archive");
}

}  // namespace
}  // namespace corvane

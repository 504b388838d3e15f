// The local-model and download routes on a real node, with the model hub as a fake on loopback:
// installs from the catalogue and by address (split models too) with their streamed events, picture
// parts, pause and resume through the download registry, and the file and variant routes.
#include <atomic>

#include "core/common/http_client.hpp"
#include "core/common/files.hpp"
#include "core/local/runner.hpp"
#include "core/runtime/runner_table.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_runner_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/gguf_builder.hpp"
#include "support/headless_program.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// The error text that ends the stream of a paused download. Tests compare it whole, so a change of
// wording in the server has to be made here too.
constexpr const char* kPaused = "Paused. It carries on from where it stopped when you press Resume.";

// The events of a streamed answer, in order.
std::vector<json> events_of(const std::string& body) {
    // Each event is "data: ", JSON and a blank line. For an event at 0 whose blank line is at 19,
    // the JSON is the 13 characters from 6, as in {"done":true}. The search goes on from the blank
    // line. A last event without one is taken to the end of the body, and then the loop stops.
    // Text that is not JSON throws and fails the test.
    std::vector<json> out;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const std::size_t end = body.find("\n\n", at);
        out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
        at = end;
    }
    return out;
}

// Keeps the events that finish a step and drops the progress between them, whose number depends on
// timing. An install with a picture part has two such events, so tests compare the whole list.
std::vector<json> done_events(const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e.contains("done") || e.contains("error")) out.push_back(e);
    return out;
}

// A readable model file of at least `size` bytes (a header, then padding).
std::string model_bytes(std::size_t size = 0, std::string_view arch = "llama") {
    std::string bytes = GgufBuilder().text("general.architecture", arch).bytes();
    // Padding only ever lengthens: with the default size of 0, or one smaller than the header, the
    // header stays whole and the file readable.
    if (bytes.size() < size) bytes.resize(size, '\0');
    return bytes;
}

// start_local_runner's failure text; empty when the runner serves the model.
boost::asio::awaitable<std::string> error_of_start(std::shared_ptr<LocalModelState> state, std::string file) {
    // Turning the exception into text lets a test compare the outcome in one expression, run
    // through on_node, with an empty string as success.
    try {
        co_await start_local_runner(std::move(state), HttpClient::create(), std::move(file), 4096, std::nullopt);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::string();
}

// Runs the node against a fake hub. A test registers files with serve(), calls start(), then
// drives the routes with post() and call(), and checks three places: the answer's events, the
// files under models(), and the requests the hub recorded.
class LocalModelsApi : public NodeFixture {
protected:
    void serve(const std::string& path, std::string bytes, std::function<RangeFileOptions(const RecordedRequest&)> how = {}) {
        // The handler shares ownership of the bytes, so they live as long as it does and a test
        // may pass a temporary. An empty `how` is allowed; otherwise it is given the request and
        // returns the options for it, such as piece size and delay.
        hub.on("GET", path, range_file_handler(std::make_shared<const std::string>(std::move(bytes)), std::move(how)));
    }
    HttpReply post(std::string_view target, const json& body) { return call("POST", target, body.dump()); }
    fs::path models() const { return paths.data_dir / "models"; }
    // Whether the one download listed is running and has bytes on the disk.
    bool one_download_running() {
        const json list = json_of(call("GET", "/api/downloads"));
        // The size is tested first, so an empty list never reaches list[0]. Requiring bytes as
        // well as the running state means that a pause straight afterwards leaves a partial file
        // that can be resumed.
        return list.size() == 1 && list[0]["state"] == "running" && list[0]["completed"].get<uint64_t>() > 0;
    }
    // The sidecar's name is the whole file name with .meta.json added, so M.gguf has
    // M.gguf.meta.json beside it.
    json sidecar(const std::string& file) { return json::parse(read_file(models() / (file + ".meta.json"))); }
    // Counts what the hub was really asked for, which shows that a second install fetched nothing,
    // whatever its events say.
    std::size_t gets(const std::string& path) { return hub.requests("GET", path).size(); }

    FakeHttpServer hub;
    // Declared after the hub because its value is the hub's address: members are built in order of
    // declaration. The variable is then set before a test calls start().
    ScopedEnv hub_env{"MG_HUB_URL", hub.url()};
};

// One request runs two steps in a single stream, the model and then its picture part, and each
// step ends with its own done event.
TEST_F(LocalModelsApi, CatalogueInstallBringsTheModelItsSidecarAndItsPicturePartOnce) {
    const std::string model = "/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf";
    const std::string picture = "/unsloth/Qwen3.5-4B-GGUF/resolve/main/mmproj-F16.gguf";
    serve(model, model_bytes(300'000));
    serve(picture, model_bytes(1000, "clip"));
    start();

    auto reply = post("/api/local/models/get", {{"id", "qwen3.5-4b"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    const auto events = events_of(reply.body);
    EXPECT_EQ(done_events(events), (std::vector<json>{{{"done", true}, {"status", "Qwen 3.5 4B is ready"}},
                                                      {{"done", true}, {"status", "It can see pictures now"}}}));
    EXPECT_EQ(events.front()["status"], "Downloading Qwen 3.5 4B");
    EXPECT_EQ(read_file(models() / "Qwen3.5-4B-Q4_K_M.gguf").size(), 300'000u);
    // The picture part is stored under the model's name, not its own. Many repositories could call
    // theirs mmproj-F16.gguf, and under that name they would overwrite each other.
    EXPECT_TRUE(fs::exists(models() / "image-parts/Qwen3.5-4B-Q4_K_M.gguf"));
    EXPECT_FALSE(fs::exists(models() / "Qwen3.5-4B-Q4_K_M.gguf.part"));
    const json origin = sidecar("Qwen3.5-4B-Q4_K_M.gguf")["origin"];
    EXPECT_EQ(origin["source"], "catalog");
    // The origin names the model's own repository, while the bytes came from another one that
    // hosts the converted files.
    EXPECT_EQ(origin["hf_repo"], "Qwen/Qwen3.5-4B");
    EXPECT_EQ(origin["mmproj_url"], hub.url() + picture);
    EXPECT_EQ(sidecar("Qwen3.5-4B-Q4_K_M.gguf")["display_name"], "Qwen 3.5 4B");

    // Again: nothing is downloaded, and both steps say so.
    auto again = post("/api/local/models/get", {{"id", "qwen3.5-4b"}});
    // Comparing the raw body also shows that there are no progress events when both files are
    // already in place.
    EXPECT_EQ(again.body, "data: {\"done\":true,\"status\":\"Already installed\"}\n\n"
                          "data: {\"done\":true,\"status\":\"It can already see pictures\"}\n\n");
    EXPECT_EQ(gets(model), 1u);
    EXPECT_EQ(gets(picture), 1u);

    // An unknown id is reported as an error event in the stream, so a client reads it in the same
    // way as a download that failed.
    EXPECT_EQ(post("/api/local/models/get", {{"id", "nope"}}).body, "data: {\"error\":\"unknown catalogue model\"}\n\n");
}

TEST_F(LocalModelsApi, ADownloadThatIsNotAModelIsDeletedAndAFailedOneIsListed) {
    // A hidden row installs like a visible one; an error page saved as the model is thrown away.
    serve("/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q8_0.gguf", "<html>sign in</html>");
    start();
    // The hub serves this page as an ordinary file, so only looking at the content can tell that
    // it is no model.
    auto bad = events_of(post("/api/local/models/get", {{"id", "qwen2.5-0.5b"}}).body);
    ASSERT_TRUE(bad.back().contains("error"));
    EXPECT_TRUE(bad.back()["error"].get<std::string>().starts_with("the download is not a readable model file: "))
        << bad.back();
    // The event holds the error alone, with no done flag or status that a client could take for
    // success.
    EXPECT_EQ(bad.back().size(), 1u);
    // The partial file goes too. If it stayed, the next install would try to resume from the bytes
    // of the web page.
    EXPECT_FALSE(fs::exists(models() / "qwen2.5-0.5b-instruct-q8_0.gguf.part"));
    EXPECT_FALSE(fs::exists(models() / "qwen2.5-0.5b-instruct-q8_0.gguf"));

    // A refused download stays in the list as failed until it is thrown away.
    auto missing = post("/api/local/models/get-url", {{"url", hub.url() + "/o/r/resolve/main/Gone-Q4.gguf"},
                                                      {"file", "Gone-Q4.gguf"}, {"repo", "o/r"}});
    // No route was registered for this file, so the hub's answer is a 404.
    const std::string error = events_of(missing.body).back()["error"];
    EXPECT_NE(error.find("answered 404"), std::string::npos) << error;
    const json listed = json_of(call("GET", "/api/downloads"));
    ASSERT_EQ(listed.size(), 1u);
    // A download is keyed by the name of its partial file, while the discard route takes the
    // model's name and so leaves out the .part.
    EXPECT_EQ(listed[0]["key"], "Gone-Q4.gguf.part");
    EXPECT_EQ(listed[0]["state"], "failed");
    EXPECT_EQ(listed[0]["error"], error);
    // Only a running download can be paused; for a failed one the answer is ok false, and the
    // entry stays until the discard below.
    EXPECT_EQ(post("/api/downloads/pause", {{"key", "Gone-Q4.gguf.part"}}).body, R"({"ok":false})");
    EXPECT_EQ(post("/api/local/models/discard", {{"file", "Gone-Q4.gguf"}}).body, R"({"ok":true})");
    EXPECT_EQ(call("GET", "/api/downloads").body, "[]");
    // A name with a directory in it is refused, since it would lead out of the models folder.
    EXPECT_EQ(json_of(post("/api/local/models/discard", {{"file", "../x.gguf"}})),
              (json{{"error", "not a model file name"}}));
}

TEST_F(LocalModelsApi, AddressesOutsideTheNamedRepositoryAreRefusedBeforeAnyJob) {
    start();
    const std::string library = hub.url() + "/";
    const json piece_elsewhere = {{"url", library + "other/repo/resolve/main/M-00002-of-00002.gguf"},
                                  {"file", "M-00002-of-00002.gguf"}};
    const json piece_here = {{"url", library + "o/r/resolve/main/M-00001-of-00002.gguf"}, {"file", "M-00001-of-00002.gguf"}};
    // The first body names the right repository on another host. The second has a first piece that
    // is fine and a second from another repository: one bad piece refuses the whole request, so
    // nothing is half installed.
    const std::vector<json> refused = {
        {{"url", "https://example.com/o/r/resolve/main/M.gguf"}, {"file", "M.gguf"}, {"repo", "o/r"}},
        {{"url", library + "o/r/resolve/main/M-00001-of-00002.gguf"}, {"file", "M-00001-of-00002.gguf"}, {"repo", "o/r"},
         {"parts", {piece_here, piece_elsewhere}}},
    };
    for (const auto& body : refused) {
        auto reply = post("/api/local/models/get-url", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(json_of(reply), (json{{"error", "only downloads from the model library are allowed here"}}));
    }
    EXPECT_EQ(call("GET", "/api/downloads").body, "[]");
    // The refusal comes before any network traffic: the hub has seen no request at all, not even
    // for the piece that was allowed.
    EXPECT_TRUE(hub.requests().empty());
    // A body without a url is malformed and gets 422, as distinct from the 400 for an address that
    // is not allowed.
    EXPECT_EQ(post("/api/local/models/get-url", {{"file", "M.gguf"}}).status, 422);
}

TEST_F(LocalModelsApi, ASplitModelCountsOverAllPiecesAndResumesAtTheMissingPiece) {
    const std::string base = "/o/r/resolve/main/Q8_0/";
    // The second piece is plain x bytes without a model header, as a later piece of a split file
    // may be. The install succeeds only if the header check leaves such pieces alone.
    const std::string first = model_bytes(200'000), second(100'000, 'x');
    serve(base + "Big-Q8_0-00001-of-00002.gguf", first);
    // Atomic because the test changes it while the hub's handler reads it. It turns the second
    // piece from a 503 into a real file between the two installs.
    std::atomic<bool> second_there{false};
    hub.on("GET", base + "Big-Q8_0-00002-of-00002.gguf", [&](const RecordedRequest& r) {
        if (!second_there) return FakeReply::text(503, "busy");
        return range_file_handler(std::make_shared<const std::string>(second))(r);
    });
    start();
    // Set after start(), since the runtime belongs to the running node. With 1 ms steps, the
    // retries on the 503 do not slow the test.
    current()->local_runtime->download_timings.retry_step = std::chrono::milliseconds(1);
    const std::string library = hub.url() + "/o/r/resolve/main/Q8_0/";
    // The sizes let the server give the total of 300,000 bytes from the first event on. The
    // picture address points into another repository on purpose.
    const json body = {{"url", library + "Big-Q8_0-00001-of-00002.gguf"},
                       {"file", "Big-Q8_0-00001-of-00002.gguf"},
                       {"repo", "o/r"},
                       {"mmproj_url", hub.url() + "/elsewhere/x/resolve/main/mmproj-F16.gguf"},
                       {"parts",
                        {{{"url", library + "Big-Q8_0-00001-of-00002.gguf"}, {"file", "Big-Q8_0-00001-of-00002.gguf"},
                          {"size_bytes", first.size()}},
                         {{"url", library + "Big-Q8_0-00002-of-00002.gguf"}, {"file", "Big-Q8_0-00002-of-00002.gguf"},
                          {"size_bytes", second.size()}}}}};

    // The second piece fails: the first stays in place, the second keeps no file.
    auto failed = events_of(post("/api/local/models/get-url", body).body);
    EXPECT_NE(failed.back()["error"].get<std::string>().find("503"), std::string::npos) << failed.back();
    EXPECT_TRUE(fs::exists(models() / "Big-Q8_0-00001-of-00002.gguf"));
    EXPECT_FALSE(fs::exists(models() / "Big-Q8_0-00002-of-00002.gguf"));

    // Started again, the first piece is skipped and the count starts after it.
    second_there = true;
    auto events = events_of(post("/api/local/models/get-url", body).body);
    // One request over both installs: the finished first piece is recognised on disk and not
    // fetched again.
    EXPECT_EQ(gets(base + "Big-Q8_0-00001-of-00002.gguf"), 1u);
    EXPECT_EQ(done_events(events), (std::vector<json>{{{"done", true}, {"status", "Big-Q8_0 is ready"}}}));
    // Starts at 0 so that a stream without any progress event fails the comparison after the loop,
    // instead of passing because nothing was checked.
    uint64_t last = 0;
    for (const auto& e : events) {
        if (!e.contains("completed")) continue;
        EXPECT_EQ(e["total"], first.size() + second.size()) << e;
        // The count covers all the pieces: with the first 200,000 bytes already there, it runs
        // from at least 200,000 up to 300,000 and does not begin again at 0.
        EXPECT_GE(e["completed"].get<uint64_t>(), first.size()) << e;
        EXPECT_EQ(e["status"], "Downloading Big-Q8_0 (piece 2 of 2)");
        last = e["completed"];
    }
    EXPECT_EQ(last, first.size() + second.size());
    const json meta = sidecar("Big-Q8_0-00001-of-00002.gguf");
    EXPECT_EQ(meta["origin"]["source"], "hub");
    // The recorded name is the repository and the file name; the Q8_0 folder in the address is
    // left out.
    EXPECT_EQ(meta["origin"]["hub_file"], "o/r/Big-Q8_0-00001-of-00002.gguf");
    EXPECT_EQ(meta["origin"]["mmproj_url"], nullptr);  // another repository's part is dropped
    EXPECT_EQ(gets("/elsewhere/x/resolve/main/mmproj-F16.gguf"), 0u);
}

TEST_F(LocalModelsApi, PauseStopsTheDownloadAndTheSameInstallResumesIt) {
    const std::string path = "/o/r/resolve/main/Slow-Q4.gguf";
    const std::string bytes = model_bytes(1'000'000);
    // The hub is the fixture's and outlives this body, and the download goes on without its reader:
    // the handler keeps the flag it reads.
    auto slow = std::make_shared<std::atomic<bool>>(true);
    serve(path, bytes, [slow](const RecordedRequest&) {
        RangeFileOptions o;
        // A million bytes in pieces of 16,384 makes 62 pieces, and 40 ms for each gives about two
        // and a half seconds in which to pause.
        o.piece = 16 * 1024;
        if (*slow) o.delay = std::chrono::milliseconds(40);
        return o;
    });
    start();
    const json body = {{"url", hub.url() + path}, {"file", "Slow-Q4.gguf"}, {"repo", "o/r"}, {"size_bytes", bytes.size()}};

    // The install needs a connection of its own: post() returns only when the stream has ended,
    // and the pause has to be sent while it is still open.
    HttpTestClient streaming(node->port());
    streaming.send_request("POST", "/api/local/models/get-url", {{"content-type", "application/json"}}, body.dump());
    ASSERT_TRUE(eventually([&] { return one_download_running(); }));
    // Discarding a running download would delete the file it is writing to, so it has to be paused
    // first.
    EXPECT_EQ(post("/api/local/models/discard", {{"file", "Slow-Q4.gguf"}}).body,
              R"({"error":"it is still downloading: pause it first"})");
    EXPECT_EQ(post("/api/downloads/pause", {{"key", "Slow-Q4.gguf.part"}}).body, R"({"ok":true})");
    HttpReply paused = streaming.read_head();
    streaming.read_body(paused);
    EXPECT_EQ(events_of(paused.body).back(), (json{{"error", kPaused}}));
    // A paused download leaves the list, unlike a failed one. What remains of it is the partial
    // file, from which the same install carries on.
    EXPECT_EQ(call("GET", "/api/downloads").body, "[]");
    // Measured after the stream has ended, so the size no longer changes; the range requested
    // later is compared with it.
    const auto kept = fs::file_size(models() / "Slow-Q4.gguf.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, bytes.size());

    *slow = false;
    auto resumed = events_of(post("/api/local/models/get-url", body).body);
    EXPECT_EQ(resumed.back(), (json{{"done", true}, {"status", "Slow-Q4 is ready"}}));
    // The resumed request asks only for what is missing: with 65,536 bytes kept, the range would
    // be bytes=65536-.
    EXPECT_EQ(hub.last_request().header("range"), "bytes=" + std::to_string(kept) + "-");
    // Comparing every byte, not just the size, would show a gap or an overlap where the two halves
    // meet.
    EXPECT_EQ(read_file(models() / "Slow-Q4.gguf"), bytes);
}

TEST_F(LocalModelsApi, AnImportOfAFileBeingDownloadedIsRefusedWith409) {
    const std::string path = "/o/r/resolve/main/Slow-Q4.gguf";
    const std::string bytes = model_bytes(1'000'000);
    serve(path, bytes, [](const RecordedRequest&) {
        RangeFileOptions o;
        o.piece = 16 * 1024;
        o.delay = std::chrono::milliseconds(40);
        return o;
    });
    start();
    // The picked file has the same name as the download, so both would end up at the same place in
    // the models folder.
    const fs::path picked = dir / "picked/Slow-Q4.gguf";
    GgufBuilder().text("general.architecture", "llama").write(picked);
    const json body = {{"url", hub.url() + path}, {"file", "Slow-Q4.gguf"}, {"repo", "o/r"}, {"size_bytes", bytes.size()}};
    HttpTestClient streaming(node->port());
    streaming.send_request("POST", "/api/local/models/get-url", {{"content-type", "application/json"}}, body.dump());
    ASSERT_TRUE(eventually([&] { return one_download_running(); }));

    const HttpReply refused = post("/api/local/models/import", {{"path", picked.string()}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json_of(refused),
              (json{{"error", "Slow-Q4.gguf has a download under way or waiting to be resumed: let it finish or "
                              "discard it before importing a file of that name"}}));
    EXPECT_FALSE(fs::exists(models() / "Slow-Q4.gguf"));

    // Pausing ends the stream, so the reads below return without waiting for the rest of the slow
    // file.
    EXPECT_EQ(post("/api/downloads/pause", {{"key", "Slow-Q4.gguf.part"}}).body, R"({"ok":true})");
    HttpReply paused = streaming.read_head();
    streaming.read_body(paused);
    EXPECT_EQ(events_of(paused.body).back(), (json{{"error", kPaused}}));
    // The partial file is still an exact beginning of the hub's bytes, so the refused import wrote
    // nothing into it.
    EXPECT_EQ(read_file(models() / "Slow-Q4.gguf.part"), bytes.substr(0, fs::file_size(models() / "Slow-Q4.gguf.part")));
}

TEST_F(LocalModelsApi, APicturePartIsFoundInTheModelsRepositoryOrRecordedAsMissing) {
    const std::string with = "/o/seeing/resolve/main/";
    serve(with + "Eye-Q4.gguf", model_bytes());
    serve(with + "mmproj-Eye-F16.gguf", model_bytes(0, "clip"));
    // The listing offers two picture parts, and F16 is the one chosen although Q8_0 comes first.
    // Only F16 is served here, so choosing the other would fail.
    hub.on("GET", "/api/models/o/seeing/tree/main",
           FakeReply::json(200, R"([{"path":"Eye-Q4.gguf","size":10},{"path":"mmproj-Eye-Q8_0.gguf","size":5},
                                    {"path":"mmproj-Eye-F16.gguf","size":6}])"));
    serve("/o/blind/resolve/main/Dark-Q4.gguf", model_bytes());
    hub.on("GET", "/api/models/o/blind/tree/main", FakeReply::json(200, R"([{"path":"Dark-Q4.gguf","size":10}])"));
    serve("/o/silent/resolve/main/Mute-Q4.gguf", model_bytes());
    hub.on("GET", "/api/models/o/silent/tree/main", FakeReply::hang());
    start();
    for (const auto& [repo, file] : {std::pair{"o/seeing", "Eye-Q4.gguf"}, std::pair{"o/blind", "Dark-Q4.gguf"},
                                     std::pair{"o/silent", "Mute-Q4.gguf"}}) {
        auto got = post("/api/local/models/get-url", {{"url", hub.url() + "/" + repo + "/resolve/main/" + file},
                                                      {"file", file}, {"repo", repo}});
        // All three models install without a word about pictures; the repository is searched only
        // when see-images asks for it.
        ASSERT_TRUE(events_of(got.body).back().contains("done")) << got.body;
    }

    // A partial picture part kept under the name of earlier versions carries on from its bytes.
    put_file(models() / "image-parts/Eye-Q4.part", model_bytes(0, "clip").substr(0, 20));
    auto seeing = events_of(post("/api/local/models/see-images", {{"file", "Eye-Q4.gguf"}}).body);
    EXPECT_EQ(seeing.back(), (json{{"done", true}, {"status", "It can see pictures now"}}));
    EXPECT_TRUE(fs::exists(models() / "image-parts/Eye-Q4.gguf"));
    EXPECT_EQ(hub.requests("GET", with + "mmproj-Eye-F16.gguf").back().header("range"), "bytes=20-");
    EXPECT_FALSE(fs::exists(models() / "image-parts/Eye-Q4.part"));
    EXPECT_EQ(sidecar("Eye-Q4.gguf")["origin"]["mmproj_url"], hub.url() + with + "mmproj-Eye-F16.gguf");
    EXPECT_EQ(sidecar("Eye-Q4.gguf")["origin"]["mmproj_none"], false);

    auto blind = post("/api/local/models/see-images", {{"file", "Dark-Q4.gguf"}});
    EXPECT_EQ(blind.body, "data: {\"error\":\"its publisher has no picture part for this model\"}\n\n");
    // A listing that came and held no picture part is a definite answer, so it is recorded.
    EXPECT_EQ(sidecar("Dark-Q4.gguf")["origin"]["mmproj_none"], true);

    // A hub that never answers the tree is given up, and nothing is recorded.
    current()->local_runtime->hub_answer_limit = std::chrono::milliseconds(200);
    // Kept for comparison: silence from the hub does not show that there is no picture part, so
    // mmproj_none must not be set by a timeout.
    const json before = sidecar("Mute-Q4.gguf");
    // The limit of 200 ms is reported as 1 second: the message counts in whole seconds and does
    // not say 0.
    EXPECT_EQ(events_of(post("/api/local/models/see-images", {{"file", "Mute-Q4.gguf"}}).body).back(),
              (json{{"error", "the model library did not answer within 1 second"}}));
    EXPECT_EQ(sidecar("Mute-Q4.gguf"), before);

    // Names that are not installed model files are refused before anything is read or asked.
    const auto asked = hub.requests().size();
    // A step out of the folder, a subfolder and a plain name that is not installed all get the
    // same text, so the answer does not tell which of them exist.
    for (const char* name : {"../Eye-Q4.gguf", "sub/Eye-Q4.gguf", "Absent.gguf"})
        EXPECT_EQ(events_of(post("/api/local/models/see-images", {{"file", name}}).body).back(),
                  (json{{"error", std::string("The model file ") + name + " is not on this computer any more."}}));
    EXPECT_EQ(hub.requests().size(), asked);
}

TEST_F(LocalModelsApi, FileAndVariantRoutesAnswerTheirShapes) {
    start();
    const fs::path outside = dir / "picked/Mine-Q4.gguf";
    GgufBuilder().text("general.architecture", "llama").u32("llama.context_length", 4096).write(outside);
    // The JSON library sorts object keys by name, which is why "file" comes before "ok" in the
    // exact text.
    EXPECT_EQ(post("/api/local/models/import", {{"path", outside.string()}}).body, R"({"file":"Mine-Q4.gguf","ok":true})");
    EXPECT_EQ(json_of(post("/api/local/models/import", {{"path", (dir / "none.txt").string()}})),
              (json{{"error", "that is not a .gguf file"}}));

    const json meta = json_of(post("/api/local/models/meta", {{"file", "Mine-Q4.gguf"}}));
    EXPECT_EQ(meta["header"]["context_length"], 4096);
    EXPECT_EQ(meta["origin"]["source"], "import");
    // Any other name answers the empty record and no file is read or written.
    const auto before = list_dir_sorted(models());
    const json empty = json_of(post("/api/local/models/meta", {{"file", "../picked/Mine-Q4.gguf"}}));
    EXPECT_EQ(empty["header"], nullptr);
    EXPECT_EQ(empty["origin"]["source"], "");
    EXPECT_EQ(list_dir_sorted(models()), before);

    // Nothing in "!!" can be used for a file name, so it counts as no name at all. "Short" below
    // becomes short.json, in lower case.
    EXPECT_EQ(json_of(post("/api/local/variants", {{"name", "!!"}, {"base_file", "Mine-Q4.gguf"}})),
              (json{{"error", "give it a name"}}));
    EXPECT_EQ(post("/api/local/variants", {{"name", "Short"}, {"base_file", "Mine-Q4.gguf"}, {"system", "Be brief."}}).body,
              R"({"not_removed":[],"ok":true})");
    EXPECT_TRUE(fs::exists(models() / "variants/short.json"));
    EXPECT_EQ(call("DELETE", "/api/local/variants/never").status, 400);

    EXPECT_EQ(json_of(post("/api/local/models/delete", {{"file", "../picked/Mine-Q4.gguf"}})),
              (json{{"error", "not an installed model file"}}));
    // The path in the refused request does point at this file, so its survival shows that the
    // delete stayed inside the models folder.
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(post("/api/local/models/delete", {{"file", "Mine-Q4.gguf"}}).body, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(models() / "Mine-Q4.gguf"));
    EXPECT_FALSE(fs::exists(models() / "variants/short.json"));  // its variants go with it
}

// A picture part that arrives while the runner serves its model stops the runner, so that the next
// chat starts it with the part; a part that was there already leaves it running.
TEST_F(LocalModelsApi, ANewPicturePartMakesTheRunnerLetGoOfItsModel) {
    const std::string repo = "/o/eye/resolve/main/";
    serve(repo + "Eye-Q4.gguf", model_bytes());
    serve(repo + "mmproj-F16.gguf", model_bytes(0, "clip"));
    // The model is installed already, so its sidecar keeps no new address: the repository is asked.
    hub.on("GET", "/api/models/o/eye/tree/main",
           FakeReply::json(200, R"([{"path":"Eye-Q4.gguf"},{"path":"mmproj-F16.gguf"}])"));
    start();
    // No picture address is given, so this first install brings the model alone and the runner
    // starts without a part.
    const json body = {{"url", hub.url() + repo + "Eye-Q4.gguf"}, {"file", "Eye-Q4.gguf"}, {"repo", "o/eye"}};
    ASSERT_TRUE(events_of(post("/api/local/models/get-url", body).body).back().contains("done"));
    auto state = current()->local_runtime;
    // Stands in for the runner's host and records the arguments of each start, so no real process
    // is needed.
    FakeRunnerHost runner(*state);
    // The runner must be serving the model before the part arrives; otherwise there would be
    // nothing to let go of.
    ASSERT_EQ(on_node(error_of_start(state, "Eye-Q4.gguf")), "");

    json with_picture = body;
    with_picture["mmproj_url"] = hub.url() + repo + "mmproj-F16.gguf";
    auto events = events_of(post("/api/local/models/get-url", with_picture).body);
    EXPECT_EQ(done_events(events), (std::vector<json>{{{"done", true}, {"status", "Already installed"}},
                                                      {{"done", true}, {"status", "It can see pictures now"}}}))
        << json(events).dump();
    EXPECT_EQ(state->current_model(), std::nullopt);
    // The process may end a little after the answer, so this is polled, while the current model is
    // already cleared when the stream ends.
    EXPECT_TRUE(eventually([&] { return !state->runner_host->status(kModelRunnerId).running; }));

    // Started again, the runner is given the picture part.
    ASSERT_EQ(on_node(error_of_start(state, "Eye-Q4.gguf")), "");
    // The latest start is the one that counts: the first was made before the part was there.
    const auto args = runner.calls().back();
    EXPECT_NE(std::find(args.begin(), args.end(), "--mmproj"), args.end());
}

// The node hands the model runner its runner table and the runner build's install; the build's
// check asks the update address it is given, here the fake, never the internet.
TEST_F(LocalModelsApi, TheNodeRunsTheModelRunnerInItsTableAndChecksTheBuildAtItsOwnAddresses) {
    // Both addresses and the short check delay are set before start(), so that the node's first
    // check already goes to the fake hub.
    ScopedEnv update("MG_UPDATE_URL", hub.url());
    ScopedEnv releases("MG_RELEASES_URL", hub.url());
    timings.runtime_check_delay = std::chrono::milliseconds(10);
    start();
    EXPECT_TRUE(eventually([&] { return !hub.requests("GET", "/version.json").empty(); }));
    auto state = current()->local_runtime;
    // One registry serves both, so a download begun by the local runtime is listed and paused
    // through the node's routes.
    EXPECT_EQ(state->downloads, current()->downloads);

    // Without a runner build the start installs one first, from the addresses in force.
    GgufBuilder().text("general.architecture", "llama").write(models() / "Run-Q4.gguf");
    // The hub has no build to offer, so the setup fails. Only the start of the text is compared,
    // because the rest depends on how the download failed.
    auto refused = on_node(error_of_start(state, "Run-Q4.gguf"));
    EXPECT_TRUE(refused.starts_with("Setting up the model runner failed (it downloads once, about 30 MB): ")) << refused;

    const fs::path llama = paths.data_dir / "runtime/llama";
    create_dirs(llama);
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "tests/support/fake_llama_server.py", llama / "llama-server");
    // The copied script is started as a program, so it needs the right to be executed whatever the
    // source file's mode was.
    fs::permissions(llama / "llama-server", fs::perms::owner_all);
    // Together with the program, this file makes the folder count as an installed build, and the
    // start below no longer tries to download one.
    write_file(llama / "VERSION", "b1 vulkan");
    // This runner is a real process that listens on a port, so it gets a free one; the short poll
    // interval lets the start notice quickly that it is up.
    state->runner_port = free_loopback_port();
    state->runner_poll_interval = std::chrono::milliseconds(20);
    EXPECT_EQ(on_node(error_of_start(state, "Run-Q4.gguf")), "");
    const RunnerStatus status = runner_status(*current()->runner_table, kModelRunnerId);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(state->current_model(), (CurrentModel{"Run-Q4.gguf", std::nullopt}));
    // A real process was started, so it is stopped here and not left running after the test.
    on_node(stop_runner(current()->runner_table, kModelRunnerId));
}

}  // namespace
}  // namespace corvane::test

/*
 * Exercises the download registry, the speed ring, the text helpers and the resumable download,
 * the last against an HTTP server inside the test process. The registry tests drive entries by key
 * without any network. The Download fixture shares one registry, one temporary folder, one server
 * and one body of 200,000 bytes: a test installs a handler, may put bytes at the partial path,
 * runs the job to its end, and then compares the error, the events, the recorded requests, the
 * bytes on disk and the registry entry. Handlers run on the server's thread while the job runs,
 * which is why their call counters are atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "core/common/http_status.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/copies.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::RangeFileOptions;
using test::RecordedRequest;
using test::run_job;
using Clock = std::chrono::steady_clock;

// ---- the registry ---------------------------------------------------------------------------------

TEST(DownloadRegistry, EntriesMoveThroughTheirStates) {
    DownloadRegistry r;
    download_registry_begin(r, "m.gguf.part", "Downloading m", "/x/m.gguf.part", 10, 500, false);
    download_registry_progress(r, "m.gguf.part", 20, 0, 7);  // a 0 total keeps the known one
    // This copies the entry out, so s is a snapshot: after each later change it has to be fetched
    // again.
    auto s = *download_registry_get(r, "m.gguf.part");
    EXPECT_EQ(s.completed, 20u);
    EXPECT_EQ(s.total, 500u);
    EXPECT_EQ(s.speed, 7u);
    EXPECT_EQ(s.state, "running");

    download_registry_fail(r, "m.gguf.part", "boom");
    EXPECT_FALSE(download_registry_pause(r, "m.gguf.part"));  // only a running entry pauses
    s = *download_registry_get(r, "m.gguf.part");
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.error, "boom");
    // Failing also drops the speed, 7 until now, so a stopped download shows no rate.
    EXPECT_EQ(s.speed, 0u);

    download_registry_progress(r, "m.gguf.part", 30, 0, 1);  // running again; the error stays till a begin
    EXPECT_EQ(download_registry_get(r, "m.gguf.part")->state, "running");
    EXPECT_EQ(download_registry_get(r, "m.gguf.part")->error, "boom");
    EXPECT_TRUE(download_registry_pause(r, "m.gguf.part"));
    EXPECT_TRUE(download_pause_requested(r, "m.gguf.part"));
    // A requested pause does not free the key: the conditional begin still answers false, so a
    // second run cannot start before the first has ended.
    EXPECT_FALSE(download_registry_begin_unless_running(r, "m.gguf.part", "again", "", 0, 0, false));

    // The plain begin, unlike the conditional one, takes over the key even while the entry is
    // running.
    download_registry_begin(r, "m.gguf.part", "Downloading m", "", 0, 0, false);  // clears error and pause
    EXPECT_FALSE(download_pause_requested(r, "m.gguf.part"));
    EXPECT_EQ(download_registry_get(r, "m.gguf.part")->error, std::nullopt);

    // Operations on a key without an entry change nothing.
    download_registry_progress(r, "none", 1, 1, 1);
    download_registry_fail(r, "none", "x");
    EXPECT_FALSE(download_registry_get(r, "none"));
    EXPECT_FALSE(download_pause_requested(r, "none"));
}

TEST(DownloadRegistry, ListsInKeyOrderAndWritesItsJsonInDeclaredOrder) {
    DownloadRegistry r;
    EXPECT_TRUE(list_downloads(r).empty());
    // The keys are begun in the reverse of their sorted order, so a list in order of insertion
    // would fail below.
    for (const char* key : {"uv.part", "llama.part", "install:core"}) download_registry_begin(r, key, "l", "", 0, 0, false);
    std::vector<std::string> keys;
    for (const auto& s : list_downloads(r)) keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"install:core", "llama.part", "uv.part"}));
    // The comparison is on the text, so the order of the members counts, and an entry without an
    // error must write null instead of leaving the member out.
    EXPECT_EQ(record_to_json(*download_registry_get(r, "uv.part")).dump(),
              R"({"key":"uv.part","label":"l","completed":0,"total":0,"approx":false,"speed":0,"state":"running","error":null})");
}

TEST(DownloadRegistry, RemoveDownloadDeletesOnlyStoppedDownloads) {
    TempDir dir;
    DownloadRegistry r;
    // With neither an entry nor a fallback path there is nothing to delete, and that is not an
    // error.
    EXPECT_NO_THROW(remove_download(r, "nothing", std::nullopt));

    write_file(dir / "a.part", "abc");
    download_registry_begin(r, "a.part", "Downloading a", dir / "a.part", 3, 0, false);
    // A running entry is refused with an error rather than skipped, because its job may still be
    // writing to the file.
    EXPECT_EQ(test::error_of([&] { remove_download(r, "a.part", std::nullopt); }),
              "it is still downloading: pause it first");
    EXPECT_TRUE(fs::exists(dir / "a.part"));

    // Failing the entry is what stops it here, so the same removal now goes through. The fallback
    // names a file that was not made; a.part can only vanish if the path stored at the begin is
    // used.
    download_registry_fail(r, "a.part", "x");
    remove_download(r, "a.part", dir / "elsewhere.part");  // the entry's own path wins
    EXPECT_FALSE(fs::exists(dir / "a.part"));
    EXPECT_FALSE(download_registry_get(r, "a.part"));

    write_file(dir / "b.part", "x");
    remove_download(r, "b.part", dir / "b.part");  // no entry: the fallback path
    EXPECT_FALSE(fs::exists(dir / "b.part"));
}

// The time is passed in as an argument, so the test moves the clock by hand and does not sleep.
TEST(DownloadSpeed, AveragesOverTheLastFiveSeconds) {
    SpeedSamples ring;
    auto t0 = Clock::now();
    // One sample has no span to divide by, so the speed is 0, but the sample is kept for the next
    // call.
    EXPECT_EQ(download_speed(ring, 100, t0), 0u);
    EXPECT_EQ(ring.samples.size(), 1u);
    // 100 bytes in 0.3 s would come to about 333 bytes a second; a span this short is reported as
    // 0 instead of a jumpy figure.
    EXPECT_EQ(download_speed(ring, 200, t0 + std::chrono::milliseconds(300)), 0u);  // under half a second

    SpeedSamples slow;
    download_speed(slow, 0, t0);
    // 1000 bytes over 10 s give 100. The first sample is older than five seconds, but without it
    // there would be nothing to measure against.
    EXPECT_EQ(download_speed(slow, 1000, t0 + std::chrono::seconds(10)), 100u);  // two samples always stay
    // At 11 s the window reaches back to 6 s, so the sample from 0 s is dropped and the one from
    // 10 s stays: (1600 - 1000) / 1 s = 600. Had the oldest stayed, the result would be 1600 / 11,
    // about 145.
    EXPECT_EQ(download_speed(slow, 1600, t0 + std::chrono::seconds(11)), 600u);  // the 10 s old one went
}

TEST(DownloadTexts, HostsNamesAndSizes) {
    // The port belongs to the host, an IPv6 address keeps its brackets, and a text without a
    // scheme comes back whole.
    EXPECT_EQ(url_host("http://127.0.0.1:8080/a/b.tar.gz"), "127.0.0.1:8080");
    EXPECT_EQ(url_host("https://host"), "host");
    EXPECT_EQ(url_host("http://[::1]:8080/x"), "[::1]:8080");
    EXPECT_EQ(url_host("no-slashes"), "no-slashes");
    // The total is what follows the slash, or the whole text when there is no slash.
    EXPECT_EQ(range_total("bytes 0-99/1000"), "1000");
    EXPECT_EQ(range_total("1000"), "1000");
    // Codes in the 400s are worded as client errors and those in the 500s as server errors.
    EXPECT_EQ(http_status_error_text(404, "http://h/x"), "HTTP status client error (404 Not Found) for url (http://h/x)");
    EXPECT_EQ(http_status_error_text(502, "u"), "HTTP status server error (502 Bad Gateway) for url (u)");

    // The name is that of the last real path component: a trailing slash or "." is passed over,
    // while a path ending in ".." or holding only the root has no name.
    EXPECT_EQ(path_file_name("/data/models/x.gguf.part"), "x.gguf.part");
    EXPECT_EQ(path_file_name("models/"), "models");
    EXPECT_EQ(path_file_name("models/."), "models");
    for (const char* empty : {"/", "", ".", "a/.."}) EXPECT_EQ(path_file_name(empty), "") << empty;
    // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD in
    // UTF-8. File names serve as registry keys and end up in JSON, which has to be valid UTF-8.
    EXPECT_EQ(path_file_name(std::string("bad\xff.part")), "bad\xEF\xBF\xBD.part");

    // Units are decimal: below a million the plain count is shown, then whole megabytes, then
    // gigabytes with two decimals.
    EXPECT_EQ(load_size_text(999'999), "999999 bytes");
    EXPECT_EQ(load_size_text(123'456'789), "123 MB");
    EXPECT_EQ(load_size_text(4'700'000'000), "4.70 GB");
}

// ---- resumable download --------------------------------------------------------------------------

class Download : public ::testing::Test {
protected:
    // One registry serves all runs of a test, so a later run meets the entry that a failed one
    // left behind.
    std::shared_ptr<DownloadRegistry> registry = std::make_shared<DownloadRegistry>();
    TempDir dir;
    FakeHttpServer server;
    // Shared and immutable, because the handlers on the server's thread read it while the test
    // compares against it.
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>(test::pattern_bytes(200'000));
    // The file name of this path, "file.bin.part", is the key under which the job registers; the
    // tests look the entry up by that text.
    fs::path part = dir / "file.bin.part";

    std::string url() const { return server.url() + "/releases/file.bin"; }

    // Calling this again in a test replaces the answer for the same address. The callback sees the
    // request and returns the options for that one answer, so a test can spoil the first answer
    // and leave the later ones whole.
    void serve(std::function<RangeFileOptions(const RecordedRequest&)> options = {}) {
        server.on("GET", "/releases/file.bin", test::range_file_handler(body, std::move(options)));
    }

    // Runs one job to its end and returns its error text, empty on success, with the events it
    // sent. The hint is the expected size of the whole file; 0 means it is not known.
    std::pair<std::string, std::vector<nlohmann::json>> download(uint64_t hint = 0) {
        DownloadJob job{url(), part, "Downloading the file", hint};
        return run_job([&](ProgressSender progress) {
            return resumable_download(registry, job, std::move(progress), test::pool(), test::quick_timings());
        });
    }

    // Progress events also carry numbers, so an event with a single member is a bare message such
    // as a retry notice. If that member were not "status", at() would throw and fail the test.
    std::vector<std::string> statuses(const std::vector<nlohmann::json>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.size() == 1) out.push_back(e.at("status"));
        return out;
    }
};

TEST_F(Download, FetchesTheWholeFileWithProgressAndLeavesNoEntry) {
    serve([](const RecordedRequest&) {
        RangeFileOptions o;
        // 200,000 bytes in pieces of 20,000 make ten pieces a few milliseconds apart, so the body
        // arrives over time and not in one go.
        o.piece = 20'000;
        o.delay = std::chrono::milliseconds(3);
        return o;
    });
    auto [error, events] = download();
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(part), *body);
    // Without a partial file there is nothing to resume, so no range is asked for.
    EXPECT_FALSE(server.last_request().header("range"));
    EXPECT_EQ(server.last_request().header("user-agent"), "corvane");
    EXPECT_FALSE(download_registry_get(*registry, "file.bin.part"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().at("total"), 200'000);
    EXPECT_EQ(events.front().at("status"), "Downloading the file");
    EXPECT_TRUE(events.front().contains("speed"));
    // The whole object is compared, so this also shows that the closing event has no speed, unlike
    // the first one.
    EXPECT_EQ(events.back(), (nlohmann::json{{"completed", 200'000}, {"status", "Downloading the file"}, {"total", 200'000}}));
}

TEST_F(Download, ResumesFromThePartialFileOrStartsOverWhenTheServerIgnoresRanges) {
    serve();
    // With 1000 bytes on disk, at offsets 0 to 999, the next one needed is at offset 1000, where
    // the requested range begins.
    write_file(part, body->substr(0, 1000));
    ASSERT_EQ(download().first, "");
    EXPECT_EQ(server.last_request().header("range"), "bytes=1000-");
    EXPECT_FALSE(server.last_request().header("if-range"));  // a partial file kept without a validator
    EXPECT_EQ(read_file(part), *body);

    // These bytes are no prefix of the body, so appending the full answer to them would fail the
    // comparison; the partial file has to be overwritten.
    write_file(part, "garbage that is not the start of the file");
    serve([](const RecordedRequest&) {
        RangeFileOptions o;
        o.ranges = false;
        return o;
    });
    auto [error, events] = download();
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(part), *body);
    EXPECT_TRUE(statuses(events).empty());  // no retry, no message
}

TEST_F(Download, AFileChangedOnTheServerStartsAgain) {
    // 416 while the partial file is not the expected size; a range that does not start where the
    // partial file ends: both throw the partial file away and fetch the whole file again.
    for (bool by_range : {false, true}) {
        SCOPED_TRACE(by_range);
        // In the 416 case the partial file has 200,004 bytes, so the requested range starts past
        // the end of the file. In the other case it has 500 bytes, and the first answer claims to
        // start at 400, which would overlap what is there.
        write_file(part, by_range ? body->substr(0, 500) : *body + "tail");
        if (by_range) {
            // The count lives as long as the handler: the server calls it from its own thread while the
            // download runs, after this block has ended.
            auto calls = std::make_shared<std::atomic<int>>(0);
            server.on("GET", "/releases/file.bin", [calls, inner = test::range_file_handler(body)](const RecordedRequest& r) {
                FakeReply reply = inner(r);
                // Only the first answer gets the wrong start; the second try is answered properly.
                if ((*calls)++ == 0)
                    for (auto& [n, v] : reply.headers)
                        if (n == "Content-Range") v = "bytes 400-199999/200000";
                return reply;
            });
        } else {
            serve();
        }
        // The hint of 200,000 shows that the partial file of 200,004 bytes is not the finished
        // one. The range case gets no hint, so the wrong start is all the job has to go by.
        auto [error, events] = download(by_range ? 0 : 200'000);
        ASSERT_EQ(error, "");
        EXPECT_EQ(read_file(part), *body);
        // Starting again uses up one of the three retries, so a server that keeps changing its
        // file cannot keep the job going forever.
        EXPECT_EQ(statuses(events),
                  std::vector<std::string>{
                      "Downloading the file: the file changed on the server, so it starts again; trying again (1 of 3)"});
    }
}

// A download cut short resumes only the file it began with: the first answer's ETag (else its
// Last-Modified) goes with the resume as If-Range, and a server whose file changed meanwhile sends
// the whole new file, which replaces the partial one instead of being spliced onto it.
TEST_F(Download, AResumeAsksForTheSameFileAndTakesAChangedOneWhole) {
    // The content must differ as well as the size: 50,000 old bytes followed by the new file from
    // offset 50,000 on would also be 150,000 bytes long, so the size alone would not show a
    // splice.
    const auto changed_file = std::make_shared<const std::string>(test::pattern_bytes(150'000, 11));
    struct Case {
        bool by_etag;
        bool changed;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "by_etag " << c.by_etag << ", changed " << c.changed);
        // Each round must begin without a partial file, or its first request would already be a
        // resume. The stored validator needs no such removal, as the round before ended with it
        // gone.
        fs::remove(part);
        // Version 1 is cut after 50,000 bytes the first time; what the server has afterwards is
        // version 1 again or version 2.
        auto served = [c](std::shared_ptr<const std::string> file, int version, bool cut) {
            return test::range_file_handler(file, [=](const RecordedRequest&) {
                RangeFileOptions o;
                // Just one kind of validator is sent in each case, so the If-Range value checked
                // below can only have come from that header.
                if (c.by_etag)
                    o.etag = fmt::format("\"v{}\"", version);
                else
                    o.last_modified = fmt::format("Fri, 01 May 2026 09:0{}:00 GMT", version);
                o.piece = 10'000;
                if (cut) o.cut_after = 50'000;
                return o;
            });
        };
        auto first = served(body, 1, true);
        auto now = c.changed ? served(changed_file, 2, false) : served(body, 1, false);
        // The handler stays installed after this round's locals are gone, so it shares ownership
        // of the counter.
        auto calls = std::make_shared<std::atomic<int>>(0);
        server.on("GET", "/releases/file.bin",
                  [=](const RecordedRequest& r) { return (*calls)++ == 0 ? first(r) : now(r); });

        ASSERT_EQ(download().first, "");
        // This holds for the changed file too: the request that asked for the rest brought the
        // whole new file, and no further request was needed.
        EXPECT_EQ(server.last_request().header("range"), "bytes=50000-");
        // The value is version 1 in each case, since it describes the bytes on disk and not what
        // the server holds now.
        EXPECT_EQ(server.last_request().header("if-range"), c.by_etag ? "\"v1\"" : "Fri, 01 May 2026 09:01:00 GMT");
        EXPECT_EQ(read_file(part), c.changed ? *changed_file : *body);
        EXPECT_FALSE(fs::exists(download_validator_path(part)));  // a finished file keeps none
    }
}

TEST_F(Download, AWholePartialFileOfTheExpectedSizeIsDone) {
    serve();
    write_file(part, *body);
    // The hint equals the size on disk, which separates this from the 416 case above, where the
    // file was thrown away.
    auto [error, events] = download(200'000);
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(part), *body);
    // A caller has to take the end of the job as success here and must not wait for a closing
    // progress event.
    EXPECT_TRUE(events.empty());  // no body, no final event
}

TEST_F(Download, ServerFailuresAreRetriedThreeTimesOthersNot) {
    server.on("GET", "/releases/file.bin", FakeReply::text(503, "busy"));
    auto [error, events] = download();
    const std::string host = url_host(server.url() + "/");
    EXPECT_EQ(error, host + " answered 503");
    // One first try and three retries.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(statuses(events),
              (std::vector<std::string>{"Downloading the file: " + host + " answered 503; trying again (1 of 3)",
                                        "Downloading the file: " + host + " answered 503; trying again (2 of 3)",
                                        "Downloading the file: " + host + " answered 503; trying again (3 of 3)"}));
    // A failed run leaves its entry with the error, while a finished or paused one removes it.
    EXPECT_EQ(download_registry_get(*registry, "file.bin.part")->state, "failed");
    EXPECT_EQ(download_registry_get(*registry, "file.bin.part")->error, error);

    server.on("GET", "/releases/file.bin", FakeReply::text(404, "no"));
    size_t before = server.requests().size();
    // A 404 would not change on a retry, so the job ends after one request. The message names the
    // file from the address, without the ".part" of the local path.
    EXPECT_EQ(download().first, host + " answered 404 for file.bin");
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(download_registry_get(*registry, "file.bin.part")->error, host + " answered 404 for file.bin");
}

TEST_F(Download, StallsAndCutsCarryOnFromWhatArrived) {
    for (bool stall : {true, false}) {
        SCOPED_TRACE(stall);
        fs::remove(part);
        std::atomic<int> calls{0};
        serve([&](const RecordedRequest&) {
            RangeFileOptions o;
            o.piece = 10'000;
            // Both options have the same type, so the conditional gives a reference to one of them
            // and the assignment sets just that one, on the first request only.
            if (calls++ == 0) (stall ? o.stall_after : o.cut_after) = 50'000;
            return o;
        });
        auto [error, events] = download();
        ASSERT_EQ(error, "");
        EXPECT_EQ(read_file(part), *body);
        EXPECT_EQ(server.last_request().header("range"), "bytes=50000-");
        auto s = statuses(events);
        ASSERT_EQ(s.size(), 1u);
        // For a dropped connection only the text up to the bracket is compared, since the reason
        // inside it can vary; rfind from position 0 matches at the very start or not at all.
        if (stall)
            EXPECT_EQ(s[0], "Downloading the file: nothing arrived for a minute; trying again (1 of 3)");
        else
            EXPECT_EQ(s[0].rfind("Downloading the file: the connection dropped (", 0), 0u) << s[0];
    }
}

TEST_F(Download, ABodyShortOfItsAnnouncedTotalIsRetried) {
    std::atomic<int> calls{0};
    auto inner = test::range_file_handler(body);
    server.on("GET", "/releases/file.bin", [&](const RecordedRequest& r) {
        if (calls++ > 0) return inner(r);
        // A range answer that ends cleanly but leaves the announced file unfinished.
        FakeReply reply = FakeReply::text(206, body->substr(1000, 1000));
        // The start fits the 1000 bytes on disk, so the answer is accepted and the file grows to
        // 2000. The total of 200,000 is the only sign that 198,000 bytes are still missing.
        reply.headers.emplace_back("Content-Range", "bytes 1000-1999/200000");
        return reply;
    });
    write_file(part, body->substr(0, 1000));
    auto [error, events] = download();
    ASSERT_EQ(error, "");
    EXPECT_EQ(statuses(events),
              std::vector<std::string>{"Downloading the file: the connection closed early; trying again (1 of 3)"});
    // The bytes of the short answer are kept: 1000 from before and 1000 new ones make 2000.
    EXPECT_EQ(server.last_request().header("range"), "bytes=2000-");
    EXPECT_EQ(read_file(part), *body);
}

TEST_F(Download, APauseKeepsTheBytesAndTheNextRunResumes) {
    serve([&](const RecordedRequest&) {
        // The pause has to come from inside the handler: before the run there is no entry to
        // pause, and a begin would clear the request anyway.
        download_registry_pause(*registry, "file.bin.part");  // asked while the download runs
        RangeFileOptions o;
        // 200 pieces at 20 ms each take about four seconds, which leaves ample time for the pause
        // to land in the middle of the body.
        o.piece = 1000;
        o.delay = std::chrono::milliseconds(20);
        return o;
    });
    EXPECT_EQ(download().first, kPausedText);
    EXPECT_FALSE(download_registry_get(*registry, "file.bin.part"));
    // How much arrived depends on timing, so the test reads the size and derives the expected
    // range from it.
    uint64_t kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(read_file(part), body->substr(0, kept));

    serve();
    ASSERT_EQ(download().first, "");
    EXPECT_EQ(server.last_request().header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read_file(part), *body);
}

// A host that takes the request and never sends an answer is given up like a stalled body: the
// download fails after its tries and can then be thrown away; a pause asked meanwhile ends it at
// the first failed try.
TEST_F(Download, AHostThatNeverAnswersFailsAfterItsTriesOrPausesAtOnce) {
    server.on("GET", "/releases/file.bin", FakeReply::hang());
    const std::string silent = url_host(url()) + " did not answer for a minute";
    auto [error, events] = download();
    EXPECT_EQ(error, silent);
    // Silence is retried like a 503: one try and three more.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(statuses(events).front(), "Downloading the file: " + silent + "; trying again (1 of 3)");
    EXPECT_EQ(download_registry_get(*registry, "file.bin.part")->state, "failed");
    // No byte arrived, so there is an entry to remove but no content worth keeping; the removal
    // must not throw.
    EXPECT_NO_THROW(remove_download(*registry, "file.bin.part", part));
    EXPECT_FALSE(download_registry_get(*registry, "file.bin.part"));

    server.on("GET", "/releases/file.bin", [&](const RecordedRequest&) {
        download_registry_pause(*registry, "file.bin.part");
        return FakeReply::hang();
    });
    // The server still holds the requests of the first half, so only the difference counts: one
    // request and no retry after the pause.
    const size_t before = server.requests().size();
    EXPECT_EQ(download().first, kPausedText);
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_FALSE(download_registry_get(*registry, "file.bin.part"));
}

TEST_F(Download, RefusesASecondRunOfTheSameFileAndAnUnreachableHost) {
    // An entry begun by hand stands in for a run in progress.
    download_registry_begin(*registry, "file.bin.part", "Downloading the file", part, 0, 0, false);
    EXPECT_EQ(download().first, "the file is already downloading; its progress shows on its line");
    EXPECT_EQ(download_registry_get(*registry, "file.bin.part")->state, "running");  // untouched
    // The refusal comes before anything is sent.
    EXPECT_TRUE(server.requests().empty());

    // The next job uses the same partial path and so the same key; with the running entry still
    // there it would be refused too.
    download_registry_remove(*registry, "file.bin.part");
    // The address of a server that has just been destroyed: nothing listens on that port any more,
    // so connecting fails.
    std::string dead;
    {
        FakeHttpServer gone;
        dead = gone.url();
    }
    DownloadJob job{dead + "/x.bin", part, "Downloading x", 0};
    auto timings = test::quick_timings();
    auto [error, events] = run_job([&](ProgressSender progress) {
        return resumable_download(registry, job, std::move(progress), test::pool(), timings);
    });
    EXPECT_EQ(error.rfind("could not reach " + url_host(dead + "/") + " (", 0), 0u) << error;
    // A failed connection is retried three times as well, each with its own message.
    EXPECT_EQ(statuses(events).size(), 3u);
}

}  // namespace
}  // namespace corvane

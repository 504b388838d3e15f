/*
 * Tests the client that starts, checks and queries the media engine, with a fake engine standing
 * in for the real one. A shared fixture builds a fresh data folder, loads the state and runs the
 * client's coroutines on its own IO thread; the tests then compare what the fake recorded with
 * what the runner table and the state report. An engine's token ties these together: the process
 * gets it in its environment, requests carry it in a header, and a restart changes it. The last
 * two tests need no engine and check only how failures are turned into sentences.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/engine_client.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// Members are built in the order written, and later ones use earlier ones: paths lies inside dir,
// state is loaded from paths, and io takes blocking. Reordering them would hand an unbuilt object
// to a constructor.
class MediaEngineClient : public ::testing::Test {
protected:
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path() / "data");
    std::shared_ptr<EngineState> state = load_engine(paths);
    BlockingPool blocking{2};
    test::IoThread io{blocking};
    // The middle value is the number of polls, which StartFailures lowers to reach the timeout
    // sooner.
    EngineStartRhythm quick{std::chrono::milliseconds(50), 100, std::chrono::milliseconds(1000)};

    // The body of a destructor runs before the members are destroyed, so the runners are stopped
    // while the state, the IO thread and the temporary folder still exist. It also runs when an
    // ASSERT ends a test early, so no engine outlives its test.
    ~MediaEngineClient() override { stop_all_runners(*state->runner_table); }

    void start() { io.run(start_media_engine(state, blocking, quick)); }
    // Gives the text of the Error a start throws, or an empty string when the start succeeds.
    // Exceptions of other types pass through and fail the test.
    std::string start_failure() {
        try {
            start();
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }
    // Reads the runner table anew on each call, so a pid must be copied before a restart if it is
    // to be compared afterwards.
    RunnerStatus engine() { return runner_status(*state->runner_table, kMediaEngineId); }
};

TEST_F(MediaEngineClient, RunnerRecordAndEnvironment) {
    // The runner record is built from the environment, so the test sets the variables itself. The
    // whole env map is compared below, where an extra entry would fail as much as a missing one.
    ScopedEnv port("MG_ENGINE_PORT", "7801");
    ScopedEnv hub("MG_HUB_URL", "http://127.0.0.1:9/hub");
    ScopedEnv kokoro("MG_KOKORO_URL", std::nullopt);
    EXPECT_EQ(media_engine_address(), "http://127.0.0.1:7801");

    RunnerConfig runner = media_engine_runner(paths, "t0ken");
    EXPECT_EQ(runner.id, "media-engine");
    EXPECT_EQ(runner.name, "Images, video, music and voice engine");
    EXPECT_EQ(runner.description, "Started by the app when an agent makes media or voice is used.");
    EXPECT_EQ(runner.command, (paths.data_dir / "runtime/engine/bin/python").string());
    const fs::path data = paths.data_dir;
    EXPECT_EQ(runner.args, (Texts{(data / "scripts/cvn-media.py").string(), "--port", "7801", "--models",
                                  (data / "models/media").string(), "--voices", (data / "models/voices").string(),
                                  "--scratch", (data / "tmp").string()}));
    // The engine is not brought up with the app; it waits for a call that needs it.
    EXPECT_FALSE(runner.autostart);
    EXPECT_EQ(runner.health_url, "http://127.0.0.1:7801/health");
    // The token travels in the environment only: never in the logged command line.
    EXPECT_EQ(runner.env, (std::unordered_map<std::string, std::string>{
                              {"PYTHONUNBUFFERED", "1"}, {"CVN_ENGINE_TOKEN", "t0ken"},
                              {"HF_ENDPOINT", "http://127.0.0.1:9/hub"},
                              {"CVN_NODE_PID", std::to_string(::getpid())}}));
    EXPECT_EQ(media_engine_pid_file(paths), data / "runtime/media-engine.pid");

    // The hub key, trimmed; a blank one is left out.
    for (const auto& [stored, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"  hf_abc \n", "hf_abc"}, {"   ", std::nullopt}}) {
        // Each round overwrites the key the round before saved. The blank value comes second, so
        // it also shows that the earlier "hf_abc" does not linger in the environment.
        Secrets secrets = load_secrets(paths);
        secrets["huggingface_token"] = stored;
        save_secrets(secrets, paths);
        auto env = media_engine_environment(paths);
        // The contains check comes first because operator[] would insert an empty entry, and a
        // missing variable would then look like an empty one.
        EXPECT_EQ(env.contains("HF_TOKEN") ? std::optional(env["HF_TOKEN"]) : std::nullopt, expected) << stored;
    }
}

TEST_F(MediaEngineClient, MissingPythonIsEngineMissing) {
    // No FakeEngine is built here, so the fresh data folder has no python at the path the runner
    // command names. The error is a bare code, not a sentence.
    EXPECT_EQ(start_failure(), "engine-missing");
    EXPECT_FALSE(engine().running);
}

TEST_F(MediaEngineClient, StartsOnceWithItsTokenAndReplacesAnUnhealthyEngine) {
    test::FakeEngine fake(paths.data_dir, dir.path() / "fake");
    start();
    ASSERT_TRUE(engine().running);
    // The pid is kept to tell reuse from restart: the same pid after a second start means the
    // engine was left alone.
    const auto first_pid = engine().pid;
    ASSERT_EQ(fake.starts().size(), 1u);
    // The token is taken from what the process itself received, then compared with the header the
    // client would send, so both ends are checked against each other.
    const std::string token = fake.starts()[0]["token"];
    EXPECT_EQ(token.size(), 64u);  // 32 random bytes, hex
    EXPECT_EQ(media_engine_headers(*state->media_engine_run), (std::vector<std::pair<std::string, std::string>>{{"X-Cvn-Engine-Token", token}}));
    EXPECT_EQ(fake.starts()[0]["env"]["PYTHONUNBUFFERED"], "1");

    start();  // healthy: used as it is
    EXPECT_EQ(engine().pid, first_pid);
    EXPECT_EQ(fake.starts().size(), 1u);
    // Covers the requests recorded during both starts, so the health checks have to carry the
    // token too.
    for (const auto& request : fake.requests()) EXPECT_EQ(request["token"], token);

    // The bad health is bound to the first token. The replacement gets another token and so
    // answers as healthy; were the fake unhealthy for every token, the second start would fail as
    // well.
    fake.behave({{"unhealthy_token", token}});  // running but unhealthy: stopped and started anew, new token
    start();
    ASSERT_EQ(fake.starts().size(), 2u);
    EXPECT_NE(engine().pid, first_pid);
    EXPECT_NE(fake.starts()[1]["token"], token);
    // The headers are read from the state again, because the restart has to replace the token
    // there too; with the old one the new engine would be called with the wrong token.
    EXPECT_EQ(media_engine_headers(*state->media_engine_run)[0].second, fake.starts()[1]["token"]);
}

TEST_F(MediaEngineClient, StartFailures) {
    test::FakeEngine fake(paths.data_dir, dir.path() / "fake");
    // Six lines go in and five come out, newest first: "six" leads, "two" ends and "one" is
    // dropped.
    fake.behave({{"die_at_start", {"one", "two", "three", "four", "five", "six"}}});
    const std::string died = start_failure();
    EXPECT_EQ(died, "The engine stopped while starting: six | five | four | three | two") << died;

    fake.behave({{"health", 503}});
    // The process stays up but answers 503, so the start can end only by using up its polls. Four
    // of them keep the test short, and the change stays in this test because gtest builds a new
    // fixture for each one.
    quick.polls = 4;
    EXPECT_EQ(start_failure(), "The engine did not start in time.");
}

TEST_F(MediaEngineClient, ConcurrentStartsMakeOneEngine) {
    test::FakeEngine fake(paths.data_dir, dir.path() / "fake");
    // Both starts are spawned before either is waited for, so the second can arrive while the
    // first is still under way. Calling get() rethrows a failure from its coroutine.
    auto a = boost::asio::co_spawn(io.io(), start_media_engine(state, blocking, quick), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io.io(), start_media_engine(state, blocking, quick), boost::asio::use_future);
    a.get();
    b.get();
    EXPECT_EQ(fake.starts().size(), 1u);
}

// An engine an earlier run left running (its node crashed) holds the port: a start finds it by the
// pid file, sees that it runs this data folder's engine script, ends it and starts its own. A pid
// file that names another process leaves that process alone.
TEST_F(MediaEngineClient, AnEngineLeftBehindIsEndedAndNoOtherProcess) {
    test::FakeEngine fake(paths.data_dir, dir.path() / "fake");
    // The record is the one a real start would use, except for the token, which differs from the
    // one this process sends.
    const RunnerConfig record = media_engine_runner(paths, "token-of-the-crashed-run");
    ChildOptions left_options;
    left_options.argv.push_back(record.command);
    left_options.argv.insert(left_options.argv.end(), record.args.begin(), record.args.end());
    for (const auto& [name, value] : record.env) left_options.env.push_back(EnvChange{name, value});
    left_options.pipe_stdout = left_options.pipe_stderr = false;
    // Started directly and not through the runner table, so the table knows nothing of this
    // process and the pid file is the only trace leading to it.
    auto left = ChildProcess::start(io.io().get_executor(), left_options);
    create_dirs(media_engine_pid_file(paths).parent_path());
    write_file(media_engine_pid_file(paths), std::to_string(left->pid()) + "\n");
    // It listens (and refuses this process's token).
    ASSERT_TRUE(test::eventually([&] { return io.run(media_engine_health(state)).has_value(); }));

    start();
    EXPECT_TRUE(engine().running);
    // One start is the engine left behind, the other is the client's own.
    EXPECT_EQ(fake.starts().size(), 2u);
    EXPECT_TRUE(io.run(left->wait_for(std::chrono::seconds(5))).has_value()) << "the engine left behind still runs";
    // The file now names the new engine, so a later run could find this one in the same way.
    EXPECT_EQ(read_file(media_engine_pid_file(paths)), std::to_string(*engine().pid) + "\n");

    ChildOptions other_options;
    // A harmless process that lives far longer than the test, so if it has ended, something ended
    // it.
    other_options.argv = {"sleep", "600"};
    other_options.pipe_stdout = other_options.pipe_stderr = false;
    auto other = ChildProcess::start(io.io().get_executor(), other_options);
    // The engine has to be stopped first, since a healthy one would be used as it is and the pid
    // file would not matter. The foreign pid is written after the stop so that it is what the next
    // start finds.
    io.run(stop_runner(state->runner_table, kMediaEngineId));
    write_file(media_engine_pid_file(paths), std::to_string(other->pid()) + "\n");
    start();
    EXPECT_TRUE(engine().running);
    // An empty result from try_wait means that the process has not exited.
    EXPECT_EQ(other->try_wait(), std::nullopt) << "a process that is no engine was ended";
}

TEST_F(MediaEngineClient, DownloadStatusAndHealth) {
    test::FakeEngine fake(paths.data_dir, dir.path() / "fake");
    EXPECT_EQ(io.run(media_engine_download_status(state)), nlohmann::json({{"status", "idle"}}));  // not running
    EXPECT_EQ(io.run(media_engine_health(state)), std::nullopt);
    EXPECT_FALSE(engine().running);  // neither starts it

    const nlohmann::json record = {{"kind", "image"}, {"model", "a/b"}, {"status", "downloading"}, {"pct", 3}};
    start();
    // The bad health is set after the start, because a start that sees failing health answers runs
    // out of polls, as StartFailures shows.
    fake.behave({{"download", record}, {"health", 500}});
    EXPECT_EQ(io.run(media_engine_download_status(state)), record);
    auto health = io.run(media_engine_health(state));  // a JSON answer counts, whatever its status
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["ok"], true);
}

// The engine's state picks the sentence: a stopped engine is quoted from its log, a running one is
// reported as too slow or out of reach. The kind picks the noun: "image" gives the picture,
// "video" the clip, and both "music" and "sound" the track.
TEST(MediaEngineFailure, Texts) {
    RunnerStatus up;
    up.running = true;
    RunnerStatus down;
    // The last words are the log read backwards without blank lines and the bracketed start line,
    // which gives "Killed CUDA error Traceback loading". A log with only blank lines gives
    // "nothing".
    down.log = {"[started python x]", "loading", "  ", "Traceback", "", "CUDA error", "Killed"};
    RunnerStatus silent;
    silent.log = {"", "   "};
    // The limit is in seconds and is shown in whole minutes, so 90 becomes 1. The cause in
    // brackets is what follows "failed: "; when nothing follows, the brackets are left out too.
    struct Case {
        std::string kind;
        uint64_t limit;
        std::string error;
        const RunnerStatus* engine;
        std::string text;
    } cases[] = {
        {"image", 90, "request to http://x failed: Operation timed out after 90000 milliseconds", &up,
         "Making the picture took longer than the time limit of 1 minutes, so it was stopped. The engine may still "
         "be loading the model; try again in a minute, or raise the time limit under Advanced in Settings › Picture, "
         "video, music."},
        {"video", 1200, "request to http://x failed: Connection refused", &up,
         "The engine could not be reached while making the clip (Connection refused). Try again; if it keeps "
         "happening, restart the app."},
        {"music", 60, "request to http://x failed: ", &up,
         "The engine could not be reached while making the track. Try again; if it keeps happening, restart the app."},
        {"image", 60, "request to http://x failed: Recv failure", &down,
         "The engine stopped while making the picture. Its last words were: Killed CUDA error Traceback loading"},
        {"sound", 60, "broken", &silent, "The engine stopped while making the track. Its last words were: nothing"},
    };
    for (const Case& c : cases) EXPECT_EQ(media_engine_failure_text(c.kind, c.limit, c.error, *c.engine), c.text);
}

// Engine texts a person cannot act on say what is missing and what to do; the rest stay as they are.
TEST(EngineErrorWords, MissingPackagesAndUnreachableDownloads) {
    // The placeholder takes the top-level package only, so 'diffusers.pipelines' is reported as
    // diffusers. The text is a runtime string, which is why fmt::runtime wraps it below.
    const std::string missing = "The engine on this computer is missing a part it needs (the Python package {}). "
                                "Install the engine again, with Install now in Settings › Voice or Install the engine "
                                "in Settings › Picture, video, music, then try again.";
    auto unreachable = [](std::string_view cause) {
        return fmt::format("The engine could not reach the internet to download what it needs ({}). Check this "
                           "computer's internet connection, then try again.",
                           cause);
    };
    // Errno -2 and -3 share one sentence, as both are failed name lookups. A urlopen error with no
    // known cause still gets the general "the connection failed", while an HTTP 404 is left alone
    // because a server did answer.
    const std::pair<std::string, std::string> cases[] = {
        {"No module named 'huggingface_hub'", fmt::format(fmt::runtime(missing), "huggingface_hub")},
        {"No module named 'diffusers.pipelines'", fmt::format(fmt::runtime(missing), "diffusers")},
        {"ModuleNotFoundError: No module named \"torch\"", fmt::format(fmt::runtime(missing), "torch")},
        {"<urlopen error [Errno -2] Name or service not known>", unreachable("the server's name could not be looked up")},
        {"<urlopen error [Errno -3] Temporary failure in name resolution>",
         unreachable("the server's name could not be looked up")},
        {"<urlopen error [Errno 111] Connection refused>", unreachable("the server refused the connection")},
        {"<urlopen error timed out>", unreachable("the server did not answer in time")},
        {"<urlopen error [SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed>",
         unreachable("the server's certificate could not be checked")},
        {"<urlopen error [Errno 101] Network is unreachable>", unreachable("there is no network")},
        {"<urlopen error unknown url type: ftp>", unreachable("the connection failed")},
        // What the engine already says in words, and an empty name, pass as they are.
        {"The disk is full. Free some space, then download again; what was already fetched is kept.",
         "The disk is full. Free some space, then download again; what was already fetched is kept."},
        {"No module named ''", "No module named ''"},
        {"HTTP Error 404: Not Found", "HTTP Error 404: Not Found"},
        {"", ""},
    };
    for (const auto& [raw, words] : cases) EXPECT_EQ(engine_error_words(raw), words) << raw;
}

}  // namespace
}  // namespace corvane

/*
 * Checks how the local model runner is set up, started and stopped: the context size that fits in
 * memory, the command line, the settings tried after a failed start and the messages a person
 * sees. The first tests compute values from made-up model headers on a faked computer. The
 * RunnerStarts tests go through the real start path with a fake server process and count its
 * launches, which tells a reused runner, a retry and a refusal apart. The served model and the
 * settings that last worked carry over between starts in one test, so the order of calls matters
 * there.
 */
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/http_client.hpp"
#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runner.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_runner_host.hpp"
#include "support/gguf_builder.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::FakeRunnerHost;
using test::GgufBuilder;
using test::IoLoop;

struct Runner : ::testing::Test {
    TempDir data;
    std::shared_ptr<LocalModelState> state = new_model_runner_state(AppPaths{data.path(), data.path()}, nullptr);

    void machine(uint64_t ram_mb, std::optional<uint64_t> vram_mb = std::nullopt) {
        // Memory is written in kB (MiB * 1024) and card memory in bytes (MiB * 1,048,576). Without
        // a card the second file still exists and holds 0.
        put_file(data / "proc/meminfo", "MemTotal: " + std::to_string(ram_mb * 1024) + " kB\n");
        put_file(data / "sys/class/drm/card0/device/mem_info_vram_total",
                   std::to_string(vram_mb.value_or(0) * 1'048'576));
        HardwareSources sources;
        sources.proc_root = data / "proc";
        sources.sys_root = data / "sys";
        sources.run = [](const auto&, const auto&, auto) { return std::nullopt; };
        state->hardware.set_sources(sources);
    }
    // Writes a header and then as many zero bytes as asked, which make the file larger without
    // changing what the header says. The memory per token that the tests expect is layers *
    // kv_heads * head_dim * 4 bytes: 32 * 8 * 128 * 4 = 131,072, the 128 KiB named below.
    void model(const std::string& file, uint32_t layers, uint32_t kv_heads, uint32_t head_dim, uint32_t trained,
               size_t bytes = 0) {
        GgufBuilder g;
        g.text("general.architecture", "a").u32("a.block_count", layers).u32("a.attention.head_count_kv", kv_heads);
        g.u32("a.attention.key_length", head_dim).u32("a.context_length", trained);
        put_file(models_dir(state->paths) / file, g.bytes() + std::string(bytes, '\0'));
    }
};

TEST_F(Runner, ContextSizeForModel) {
    machine(64 * 1024);  // 64 GiB, no card
    model("plain.gguf", 0, 0, 0, 0);
    // A header with zero layers gives nothing to calculate with, so the answer is 8192 despite the
    // 64 GiB.
    EXPECT_EQ(context_size_for_model(*state, "plain.gguf"), 8192u);
    model("long.gguf", 32, 8, 128, 131072);  // 128 KiB per token: plenty of room, at most 32768
    // About 60 GiB are left after the 4 GiB kept free. Half of that / 128 KiB is some 245,000
    // tokens, so the cap of 32768 decides.
    EXPECT_EQ(context_size_for_model(*state, "long.gguf"), 32768u);
    model("untrained.gguf", 32, 8, 128, 0);  // trained length 0 counts as 32768
    EXPECT_EQ(context_size_for_model(*state, "untrained.gguf"), 32768u);

    machine(4 * 1024 + 1);  // barely more than the 4 GiB kept free: the floor
    // About 1 MiB is left, room for fewer than 4 tokens, and 8192 is given anyway. Only a shorter
    // trained length, as in the next case, goes below that.
    EXPECT_EQ(context_size_for_model(*state, "long.gguf"), 8192u);
    model("short.gguf", 32, 8, 128, 2048);
    EXPECT_EQ(context_size_for_model(*state, "short.gguf"), 2048u);

    // 12,345 tokens fit: 12288. Budget = 2 * 12345 * per-token bytes beyond 4 GiB.
    machine(0);
    model("mid.gguf", 1, 1, 256, 131072);  // 1 KiB per token
    // Adding 1,048,575 before dividing rounds up to whole MiB: 4096 MiB plus 25,282,560 bytes
    // becomes 4121. The 25 MiB beyond 4 GiB, less the small header, then hold 12,799 tokens, and
    // 12,799 - 511 = 12,288.
    const uint64_t ram_mb = (4ull * 1024 * 1024 * 1024 + 2ull * 12345 * 1024 + 1'048'575) / 1'048'576;
    machine(ram_mb);
    const uint64_t budget = ram_mb * 1'048'576 - 4'294'967'296ull - fs::file_size(models_dir(state->paths) / "mid.gguf");
    const uint64_t tokens = budget / 2 / 1024;
    EXPECT_EQ(context_size_for_model(*state, "mid.gguf"), std::max<uint64_t>(tokens - tokens % 1024, 8192));
}

TEST_F(Runner, ContextCountsEveryPieceOfASplitModel) {
    machine(4 * 1024 + 64);  // 64 MiB beyond the 4 GiB
    model("s-00001-of-00002.gguf", 1, 1, 256, 131072);
    // 24 MiB / 2 / 1 KiB would be exactly 12,288 tokens; the header pushes it just below, hence 11
    // * 1024 = 11,264. Counting the first piece alone would give 31,744.
    put_file(models_dir(state->paths) / "s-00002-of-00002.gguf", std::string(40 << 20, '\0'));
    // (64 MiB - 40 MiB - header) / 2 / 1 KiB = about 12,000 tokens: 11264 after rounding.
    EXPECT_EQ(context_size_for_model(*state, "s-00001-of-00002.gguf"), 11264u);
}

TEST_F(Runner, CommandLine) {
    machine(1024);
    const std::string m = (models_dir(state->paths) / "m.gguf").string();
    RunnerConfig config = model_runner_config(*state, "m.gguf", 4096, std::nullopt, std::nullopt);
    EXPECT_EQ(config.id, "local-runtime");
    EXPECT_EQ(config.name, "Local model runtime");
    EXPECT_EQ(config.command, (data / "runtime/llama/llama-server").string());
    EXPECT_EQ(config.cwd, (data / "runtime/llama").string());
    EXPECT_EQ(config.health_url, "http://127.0.0.1:" + std::to_string(state->runner_port) + "/health");
    const std::string port = std::to_string(state->runner_port);
    // The thread count is taken from the result itself, since the test does not fix its value;
    // what is checked is its place after -t.
    const std::string threads = config.args[9];
    EXPECT_EQ(config.args, (Texts{"-m", m, "--port", port, "--host", "127.0.0.1", "-c", "4096", "-t", threads, "--jinja"}));
    EXPECT_EQ(config.description, "m.gguf \u00b7 4096 context \u00b7 fitted automatically");
    EXPECT_FALSE(config.autostart);
    EXPECT_TRUE(config.env.empty());

    // The picture part is found by its presence on disk, not passed in, and it adds --mmproj and
    // --no-warmup.
    put_file(image_part_path(state->paths, "m.gguf"), "x");
    // Zero layers and no value differ: 0 writes "-ngl 0" for the processor only, while no value
    // leaves -ngl out and the description says the layers are fitted automatically.
    config = model_runner_config(*state, "m.gguf", 2048, 0u, fs::path("/t/m.jinja"));
    const Texts tail(config.args.end() - 7, config.args.end());
    EXPECT_EQ(tail, (Texts{"-ngl", "0", "--chat-template-file", "/t/m.jinja", "--mmproj",
                           image_part_path(state->paths, "m.gguf").string(), "--no-warmup"}));
    EXPECT_EQ(config.description, "m.gguf \u00b7 2048 context \u00b7 processor only");
    config = model_runner_config(*state, "m.gguf", 2048, 20u, std::nullopt);
    EXPECT_EQ(config.description, "m.gguf \u00b7 2048 context \u00b7 20 layers on the graphics card");
}

TEST_F(Runner, SettingsToTry) {
    using S = RunnerSettings;
    // The lists go from the best settings to the most modest: the wanted context, then 4096 if
    // that is less, then 0 layers, which means the processor alone. A context of 2048 is not
    // raised to 4096.
    EXPECT_EQ(runner_settings_to_try(4096, std::nullopt), (std::vector<S>{{4096, std::nullopt}, {4096, 0u}}));
    EXPECT_EQ(runner_settings_to_try(2048, std::nullopt), (std::vector<S>{{2048, std::nullopt}, {2048, 0u}}));
    EXPECT_EQ(runner_settings_to_try(8192, std::nullopt),
              (std::vector<S>{{8192, std::nullopt}, {4096, std::nullopt}, {4096, 0u}}));
    // Remembered settings with a smaller context take the place of the first step, so 4096 is
    // tried at once and 8192 not at all. Remembered settings above the asked context do not
    // shorten the list: it still has 3 entries.
    EXPECT_EQ(runner_settings_to_try(8192, S{4096, std::nullopt}), (std::vector<S>{{4096, std::nullopt}, {4096, 0u}}));
    EXPECT_EQ(runner_settings_to_try(8192, S{16384, std::nullopt}).size(), 3u);
}

// The runner started for real: the fake llama-server as a child process on a free loopback port.
struct RunnerStarts : Runner {
    // Members go away in reverse order, client, host, then io, and the state in the base class
    // last. Both io and host are built from that state, so it has to outlive them.
    IoLoop io{*state->blocking};
    FakeRunnerHost host{*state};
    std::shared_ptr<HttpClient> client = HttpClient::create();

    RunnerStarts() {
        machine(64 * 1024);
        model("m.gguf", 0, 0, 0, 0);
        model("other.gguf", 0, 0, 0, 0);
    }
    void start(const std::string& file, uint32_t context, std::optional<fs::path> tmpl = std::nullopt) {
        io.run(start_local_runner(state, client, file, context, std::move(tmpl)));
    }
    std::string start_error(const std::string& file, uint32_t context) {
        return error_of([&] { start(file, context); });
    }
    // Gives the text after a flag, or "" when the flag is missing or comes last. Joining two
    // results can therefore show that a flag is absent: "8192" + "" is "8192".
    static std::string arg(const Texts& args, const std::string& name) {
        auto it = std::find(args.begin(), args.end(), name);
        return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
    }
};

TEST_F(RunnerStarts, ServesReusesAndRestarts) {
    host.configure({{"health_503", 2}});
    start("m.gguf", 4096);
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(arg(host.calls()[0], "-c"), "4096");
    EXPECT_EQ(arg(host.calls()[0], "--port"), std::to_string(state->runner_port));
    EXPECT_EQ(state->current_model(), (CurrentModel{"m.gguf", std::nullopt}));
    EXPECT_EQ(state->working_settings("m.gguf"), (RunnerSettings{4096, std::nullopt}));

    start("m.gguf", 8192);  // the same model and template: reused, whatever the context
    EXPECT_EQ(host.calls().size(), 1u);
    start("m.gguf", 4096, fs::path("/t/m.jinja"));  // another template: restarted
    ASSERT_EQ(host.calls().size(), 2u);
    EXPECT_EQ(arg(host.calls()[1], "--chat-template-file"), "/t/m.jinja");
    start("other.gguf", 4096);
    EXPECT_EQ(host.calls().size(), 3u);

    release_runner_model(state, "m.gguf", io.io().get_executor());  // not the one served: nothing
    EXPECT_EQ(state->current_model(), (CurrentModel{"other.gguf", std::nullopt}));
    release_runner_model(state, "other.gguf", io.io().get_executor());
    EXPECT_EQ(state->current_model(), std::nullopt);
    // The model is given up at once, but the process may stop later, in work on the loop. settle()
    // lets that work run between two looks at the status.
    EXPECT_TRUE(test::eventually([&] {
        io.settle(std::chrono::milliseconds(20));
        return !state->runner_host->status(kModelRunnerId).running;
    }));

    model("third.gguf", 0, 0, 0, 0);
    start("third.gguf", 0);  // a context left to be worked out comes from the model's header
    ASSERT_EQ(host.calls().size(), 4u);
    EXPECT_EQ(arg(host.calls()[3], "-c"), "8192");
}

TEST_F(RunnerStarts, OutOfMemoryStepsDownAndIsRemembered) {
    // The fake fails the launches that may use the card, so 8192 and 4096 both fail and 4096 with
    // 0 layers is the first to hold.
    host.configure({{"fail_on_gpu", {"ggml_vulkan: failed to allocate buffer of 9 GiB"}}});
    start("m.gguf", 8192);
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(arg(calls[0], "-c") + arg(calls[0], "-ngl"), "8192");
    EXPECT_EQ(arg(calls[1], "-c") + arg(calls[1], "-ngl"), "4096");
    EXPECT_EQ(arg(calls[2], "-c") + "/" + arg(calls[2], "-ngl"), "4096/0");
    EXPECT_EQ(state->working_settings("m.gguf"), (RunnerSettings{4096, 0u}));

    // Serving another model first forces a real launch of m.gguf, which would otherwise be reused.
    // Settings are remembered per model, so other.gguf goes through all 3 steps and m.gguf needs
    // 1: 3 + 3 + 1 = 7.
    start("other.gguf", 8192);
    start("m.gguf", 8192);  // starts directly on the processor now
    ASSERT_EQ(host.calls().size(), 3u + 3u + 1u);
    EXPECT_EQ(arg(host.calls().back(), "-ngl"), "0");
}

TEST_F(RunnerStarts, FailuresGiveMessagesForThePerson) {
    struct Case {
        std::vector<std::string> output;
        // Launches expected before giving up. Only a lack of memory is worth other settings: 8192,
        // 4096, then 4096 on the processor make 3. An unreadable model or a taken port would fail
        // the same way again, so there is 1.
        size_t starts;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"llama_model_load: error loading model: unknown model architecture: 'x'"}, 1,
         "m.gguf could not be read by the model runner \u2014 the file may be damaged, unfinished, or a kind of model "
         "the runner does not know yet. Details: llama_model_load: error loading model: unknown model architecture: "
         "'x'"},
        {{"couldn't bind HTTP server socket"}, 1,
         "Another program is using the model runner's port (" + std::to_string(state->runner_port) +
             ") on this computer \u2014 usually a second copy of Corvane. Close the other copy and try again."},
        {{"ggml: out of memory"}, 3,
         "m.gguf does not fit in this computer's memory, even on the processor alone with a short context. Pick a "
         "smaller model (Get models marks what fits this computer). Details: ggml: out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output[0]);
        // The call log grows over launches, so it is removed to count each case from zero.
        fs::remove(data / "runtime/llama/calls.jsonl");
        host.configure({{"fail", c.output}});
        EXPECT_EQ(start_error("m.gguf", 8192), c.message);
        EXPECT_EQ(host.calls().size(), c.starts);
        EXPECT_EQ(state->current_model(), std::nullopt);
    }
}

// The runner's port stays the fake runner's while the test runs: a server another test starts
// meanwhile cannot take it, so a start never hears that server's health answer.
TEST_F(RunnerStarts, TheRunnersPortIsHeldForTheFakeRunner) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(state->runner_port);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved before close(), which may set errno itself.
    const int error = errno;
    ::close(fd);
    EXPECT_NE(bound, 0);
    EXPECT_EQ(error, EADDRINUSE);
}

// Another program (a second copy's runner) already serves the runner's port and answers its health:
// ours is not started, and the person hears why, instead of the other program passing for ours.
TEST_F(RunnerStarts, APortAnsweredByAnotherProgramIsNotTakenForTheRunner) {
    test::FakeHttpServer other;
    other.on("GET", "/health", test::FakeReply::json(200, R"({"status":"ok"})"));
    // From here on the state points at the other server's port. The empty call list below shows
    // that the port is checked before anything is launched.
    state->runner_port = other.port();
    EXPECT_EQ(start_error("m.gguf", 4096),
              "Another program is using the model runner's port (" + std::to_string(other.port()) +
                  ") on this computer \u2014 usually a second copy of Corvane. Close the other copy and try again.");
    EXPECT_TRUE(host.calls().empty());
    EXPECT_EQ(state->current_model(), std::nullopt);
}

TEST_F(RunnerStarts, MissingModelsAndRuntime) {
    // Names that carry a folder or another ending get the same message as a missing file, and none
    // of them reaches a launch.
    for (const std::string file : {"gone.gguf", "../m.gguf", "sub/m.gguf", "m.gguf.part"})
        EXPECT_EQ(start_error(file, 4096), "The model file " + file + " is not on this computer any more.");
    EXPECT_TRUE(host.calls().empty());

    // Without the server program a start has to install it first. The hook replaces that step, and
    // its error text ends up in the message.
    fs::remove(data / "runtime/llama/llama-server");
    host.on_ensure_runtime([] { throw Error("the model library could not be reached (offline)"); });
    EXPECT_EQ(start_error("m.gguf", 4096),
              "Setting up the model runner failed (it downloads once, about 30 MB): the model library could not be "
              "reached (offline)");
}

// Offline, the background check's failure is kept for the local models page until a check works.
TEST_F(RunnerStarts, TheKeeperKeepsItsLastFailureUntilACheckWorks) {
    // Shared with the install step, which the keeper left in the loop may still hold after the test.
    struct Checks {
        std::atomic<int> count = 0;
        std::atomic<bool> offline = true;
    };
    auto checks = std::make_shared<Checks>();
    host.on_ensure_runtime([checks] {
        ++checks->count;
        if (checks->offline) throw Error("the update service could not be reached (offline)");
    });
    using std::chrono::milliseconds;
    boost::asio::co_spawn(io.io(), model_runtime_keeper(state, milliseconds(0), milliseconds(1), milliseconds(1)),
                          boost::asio::detached);
    auto after_checks = [&](int more) {
        // A check is counted when it begins, before it can throw. Two more are awaited because the
        // keeper's second check begins only after the first has ended, so a full check has run
        // since the call. Counting from the present value keeps earlier checks from satisfying the
        // wait.
        const int until = checks->count + more;
        return test::eventually([&] {
            io.settle(milliseconds(5));
            return checks->count >= until;
        });
    };
    ASSERT_TRUE(after_checks(2));
    EXPECT_EQ(state->runtime_failure(), "the update service could not be reached (offline)");
    checks->offline = false;
    ASSERT_TRUE(after_checks(2));
    EXPECT_EQ(state->runtime_failure(), "");
}

TEST(RunnerOutput, FailureLinesAndMessages) {
    // The line ahead of the start marker belongs to an earlier run and is left out. Leading times
    // are stripped, so the two llama_model_load lines become equal and appear once, and the match
    // ignores case.
    EXPECT_EQ(runner_failure_lines({"old error: from before", "[started llama-server -m x]", "loading",
                                    "123.45 llama_model_load: error loading model: bad", "KEY NOT FOUND: arch",
                                    "123.99 llama_model_load: error loading model: bad"}),
              "llama_model_load: error loading model: bad | KEY NOT FOUND: arch");
    // No telling line: the last four distinct lines.
    EXPECT_EQ(runner_failure_lines({"a", "b", "c", "1.0 d", "2.0 d", "e"}), "c | d | e");
    EXPECT_EQ(runner_failure_lines({}), "");

    EXPECT_TRUE(runner_out_of_memory("ggml: failed to allocate buffer"));
    // An unreadable model wins over memory when both phrases appear, since smaller settings would
    // not help it.
    EXPECT_FALSE(runner_out_of_memory("error loading model; out of memory"));
    EXPECT_TRUE(runner_unreadable_model("Invalid Magic number"));

    const std::string port_message = runner_failure_message("m.gguf", "couldn't bind to server socket", 7791);
    EXPECT_EQ(port_message, "Another program is using the model runner's port (7791) on this computer \u2014 usually a "
                            "second copy of Corvane. Close the other copy and try again.");
    EXPECT_EQ(runner_failure_message("m.gguf", "out of memory", 7791),
              "m.gguf does not fit in this computer's memory, even on the processor alone with a short context. Pick "
              "a smaller model (Get models marks what fits this computer). Details: out of memory");
    EXPECT_EQ(runner_failure_message("m.gguf", "error loading model", 7791),
              "m.gguf could not be read by the model runner \u2014 the file may be damaged, unfinished, or a kind of "
              "model the runner does not know yet. Details: error loading model");
    EXPECT_EQ(runner_failure_message("m.gguf", "segfault", 7791),
              "The model runner stopped while loading m.gguf. Details: segfault");
}

}  // namespace
}  // namespace corvane

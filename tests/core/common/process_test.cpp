// Child processes with real programs: exit codes and signals, captured and capped output, input,
// environment and working folder, start failures, time-outs that kill the whole group, leftovers that
// keep writing, the long-lived form's pipes, signals and stop, openers whose browsers outlive them, and
// the registry's stop of them all.
#include "core/common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::error_of;
using test::eventually;
using test::run_async;

// run_async turns the awaitable into a plain result, so the tests below can treat a run as an
// ordinary call.
RunResult run(RunOptions options) { return run_async(run_process(std::move(options))); }

RunResult run(std::vector<std::string> argv) {
    RunOptions options;
    options.argv = std::move(argv);
    return run(std::move(options));
}

// Whether the process is gone: no longer there, or a zombie waiting for a parent that is not us.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads `pid (name) state ...`, and the name may itself hold spaces and parentheses.
    // The last `)` is therefore the one to count from: the state letter stands two characters
    // after it, and the length check keeps that index inside a line that was cut short.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The first line of the output that is a number (a pid the script echoed).
pid_t first_number(const std::string& text) {
    // Goes line by line and takes the first one made of digits alone, so other output around the
    // pid does no harm: `tick\n4711\ntick\n` gives 4711. Without such a line the test fails and 0
    // comes back.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            return static_cast<pid_t>(std::stol(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ADD_FAILURE() << "no pid in " << text;
    return 0;
}

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        std::vector<std::string> argv;
        ExitStatus status;
    };
    // A status is an exit code and a signal. An ordinary exit has signal 0, and a death by signal
    // has code -1, so `exit 3` is {3, 0} and SIGTERM is {-1, SIGTERM}.
    const Case cases[] = {
        {{"true"}, {0, 0}},
        {{"false"}, {1, 0}},
        {{"sh", "-c", "exit 3"}, {3, 0}},
        {{"sh", "-c", "kill -TERM $$"}, {-1, SIGTERM}},
        {{"sh", "-c", "kill -KILL $$"}, {-1, SIGKILL}},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv.back();
        EXPECT_FALSE(r.timed_out);
    }
    EXPECT_EQ(live_child_process_count(), 0u);
}

TEST(Process, CapturesBothOutputsAndCapsEach) {
    RunResult r = run({"sh", "-c", "printf out; printf err >&2"});
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.out_cut);

    // 300000 bytes on stdout and stderr: both are read to the end so the child never blocks, and
    // only the first max_output bytes of each are kept.
    RunOptions options;
    options.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2"};
    options.max_output = 1000;
    // run takes its options by value, so this object is copied and can be altered and used again
    // below.
    r = run(options);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, std::string(1000, '\0'));
    EXPECT_EQ(r.err.size(), 1000u);
    EXPECT_TRUE(r.out_cut);
    EXPECT_TRUE(r.err_cut);

    options.argv = {"printf", "12345"};
    // Output of exactly max_output bytes is complete: all 5 are kept and out_cut stays false.
    options.max_output = 5;
    r = run(options);
    EXPECT_EQ(r.out, "12345");
    EXPECT_FALSE(r.out_cut);
}

TEST(Process, InputIsPipedOrNull) {
    RunOptions options;
    options.argv = {"cat"};
    // 1 MiB is far more than a pipe usually holds, and cat writes back while it still reads. Input
    // must be fed and output drained at the same time, or both sides would block on full pipes.
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
    options.input = big;
    // Twice the size of the input, so that the cap cannot shorten what is compared.
    options.max_output = 2 << 20;
    RunResult r = run(options);
    EXPECT_EQ(r.out, big);

    // Without input, standard input is the null device: cat ends at once.
    r = run({"cat"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status.code, 0);

    // A child that reads nothing of a large input is no failure (and no SIGPIPE for the node).
    options.argv = {"true"};
    // 4 MiB does not fit into a pipe of the usual size, so `true` exits with most of the input
    // still unwritten.
    options.input = std::string(4 << 20, 'y');
    r = run(options);
    EXPECT_EQ(r.status.code, 0);
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
    ScopedEnv kept("CVN_PROCESS_KEPT", "node");
    ScopedEnv removed("CVN_PROCESS_REMOVED", "node");
    TempDir dir;
    RunOptions options;
    // `${...-unset}` prints `unset` only for a variable that is absent, which tells removal from
    // an empty value. `pwd -P` resolves symbolic links, hence canonical() in the expected text.
    options.argv = {"sh", "-c", "echo \"$CVN_PROCESS_KEPT|${CVN_PROCESS_REMOVED-unset}|$CVN_PROCESS_NEW\"; pwd -P"};
    // nullopt removes a variable, and of a name given twice the last value counts, here `b c`.
    // CVN_PROCESS_KEPT is not listed and must come through from the parent.
    options.env = {{"CVN_PROCESS_REMOVED", std::nullopt}, {"CVN_PROCESS_NEW", "a"}, {"CVN_PROCESS_NEW", "b c"}};
    options.cwd = dir.path();
    RunResult r = run(options);
    EXPECT_EQ(r.out, "node|unset|b c\n" + std::filesystem::canonical(dir.path()).string() + "\n");

    // The program is looked up on the child's PATH.
    std::filesystem::create_directories(dir / "bin");
    {
        // The block closes the file before the script is run: Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream script(dir / "bin" / "cvn-hello");
        script << "#!/bin/sh\necho hello from $0\n";
    }
    std::filesystem::permissions(dir / "bin" / "cvn-hello", std::filesystem::perms::owner_all);
    RunOptions lookup;
    lookup.argv = {"cvn-hello"};
    // The two leading colons make empty entries, which by convention mean the current folder. The
    // search must get past them to dir/bin, and the script's $0 shows the path it was found under.
    lookup.env = {{"PATH", "::" + (dir / "bin").string() + ":/usr/bin:/bin"}};
    r = run(lookup);
    EXPECT_EQ(r.out, "hello from " + (dir / "bin" / "cvn-hello").string() + "\n");
}

TEST(Process, StartFailuresGiveTheSystemsText) {
    TempDir dir;
    {
        // A file made this way has no execute permission, which is what the "Permission denied"
        // case depends on.
        std::ofstream plain(dir / "plain");
        plain << "echo no\n";
    }
    RunOptions options;
    struct Case {
        std::vector<std::string> argv;
        std::filesystem::path cwd;
        std::string error;
    };
    const Case cases[] = {
        {{"cvn-no-such-program"}, {}, "No such file or directory"},
        {{(dir / "missing").string()}, {}, "No such file or directory"},
        {{(dir / "plain").string()}, {}, "Permission denied"},
        {{"true"}, dir / "no-folder", "No such file or directory"},
        {{}, {}, "no program was given to run"},
    };
    for (const auto& c : cases) {
        options.argv = c.argv;
        options.cwd = c.cwd;
        EXPECT_EQ(error_of([&] { run(options); }), c.error);
        // This context is never run, so the error must come out of start itself and not out of a
        // later handler. Its text has to equal the one a whole run gives.
        asio::io_context io;
        EXPECT_EQ(error_of([&] { ChildProcess::start(io.get_executor(), {c.argv, {}, c.cwd}); }), c.error);
    }
    EXPECT_EQ(live_child_process_count(), 0u);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    RunOptions options;
    // Two sleeps: one in the background whose pid is printed, and one the shell waits for. Killing
    // the shell alone would leave the first one running.
    options.argv = {"sh", "-c", "sleep 100 & echo $!; sleep 100"};
    options.timeout = 300ms;
    RunResult r = run(options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, (ExitStatus{-1, SIGKILL}));
    ASSERT_FALSE(r.out.empty());
    pid_t grandchild = first_number(r.out);
    // The grandchild is not our child and cannot be waited for, so its end is polled through
    // /proc.
    EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
    EXPECT_EQ(live_child_process_count(), 0u);
}

TEST(Process, LeftoversThatKeepWritingAreReadOnlyBriefly) {
    // The shell exits at once; the loop it leaves behind writes on through the inherited pipe.
    RunOptions options;
    // The pid may come after some ticks in the output, which first_number skips.
    options.argv = {"sh", "-c", "(while :; do echo tick; sleep 0.01; done) & echo $!"};
    options.end_group_at_exit = true;
    auto started = std::chrono::steady_clock::now();
    RunResult r = run(options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // bounded, not until the loop ends
    EXPECT_EQ(r.status.code, 0);
    EXPECT_NE(r.out.find("tick"), std::string::npos);
    pid_t loop = first_number(r.out);
    EXPECT_TRUE(eventually([&] { return gone(loop); }));

    // Without end_group_at_exit, what the command started in the background goes on running.
    options.argv = {"sh", "-c", "sleep 100 & echo $!"};
    options.end_group_at_exit = false;
    r = run(options);
    pid_t sleeper = first_number(r.out);
    // first_number gives 0 when it finds no pid, and kill with pid 0 would signal the test's own
    // process group.
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(gone(sleeper));
    ::kill(sleeper, SIGKILL);
}

TEST(Process, CancelledRunKillsItsGroup) {
    TempDir dir;
    std::string pid_file = (dir / "pid").string();
    // The temporary lambda lives until the end of this whole statement, and so does what its
    // coroutine reaches by reference.
    run_async([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        RunOptions options;
        // exec puts sleep in the shell's place under the same pid, so the file names the very
        // process that must die. A file is used because a cancelled run hands back no output.
        options.argv = {"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 100"};
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto work = run_process(std::move(options));
        auto stop = timer.async_wait(asio::use_awaitable);
        // `||` finishes with the side that completes first and cancels the other. Index 1 is the
        // timer, so it is run_process that was cancelled, with its child still asleep.
        auto first = co_await (std::move(work) || std::move(stop));
        EXPECT_EQ(first.index(), 1u);
    }());
    std::ifstream file(pid_file);
    pid_t pid = 0;
    file >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return gone(pid) && live_child_process_count() == 0; }));
}

TEST(Process, ManyAtOnceOnSeveralThreads) {
    asio::io_context io(4);
    std::vector<std::future<RunResult>> results;
    for (int i = 0; i < 40; ++i) {
        RunOptions options;
        // $0 is the argument after the script: run 9 prints `9` and `err9` and exits with 9 % 7 =
        // 2. Output or a status that reached the wrong run would show in the checks below.
        options.argv = {"sh", "-c", "echo $0; echo err$0 >&2; exit $(($0 % 7))", std::to_string(i)};
        // All 40 runs are queued before a thread enters io.run(). Each thread thus finds work
        // there, and run() returns once none is left.
        results.push_back(asio::co_spawn(io, run_process(std::move(options)), asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 40; ++i) {
        RunResult r = results[i].get();
        EXPECT_EQ(r.out, std::to_string(i) + "\n");
        EXPECT_EQ(r.err, "err" + std::to_string(i) + "\n");
        EXPECT_EQ(r.status.code, i % 7);
    }
    EXPECT_EQ(live_child_process_count(), 0u);
}

TEST(Process, ChildrenInheritNoOtherDescriptor) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // Gives the lowest free number from 40 up, and the copy has no close-on-exec flag either. The
    // child is tested with a descriptor opened normally and with one placed at 40 or above.
    int high = ::fcntl(leaked, F_DUPFD, 40);
    RunResult r = run({"sh", "-c", "for f in " + std::to_string(leaked) + " " + std::to_string(high) +
                                       "; do test -e /proc/self/fd/$f && echo open $f; done; echo end"});
    ::close(leaked);
    ::close(high);
    EXPECT_EQ(r.out, "end\n");
}

// Descriptors handed on arrive as 3, 4, ... in the order given, whatever their numbers were, and
// on_start lets the caller close its own copies, so that the child's end alone holds each pipe.
TEST(Process, PassedDescriptorsArriveInOrder) {
    int first[2], second[2];
    // All four ends are close-on-exec, so the child can have 3 and 4 open only because they were
    // passed on.
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    RunOptions options;
    options.argv = {"sh", "-c", "echo one >&3; echo two >&4; ls /proc/self/fd"};
    // The position in this list decides: second[1] arrives as 3 and first[1] as 4. What the script
    // writes to 3 (`one`) is therefore read from second[0]. The second pipe normally has the
    // higher numbers, so handing descriptors on in numerical order would swap the two texts.
    options.pass_fds = {second[1], first[1]};
    int started = 0;
    options.on_start = [&] {
        ++started;
        ::close(first[1]);
        ::close(second[1]);
    };
    const RunResult r = run(std::move(options));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(r.out, "0\n1\n2\n3\n4\n5\n");  // 5 is ls's own listing
    for (auto [fd, said] : {std::pair{second[0], "one\n"}, std::pair{first[0], "two\n"}}) {
        char buffer[16] = {};
        // Three letters and the line feed make 4 bytes. The buffer is zeroed and larger, so it
        // also ends as a C string.
        EXPECT_EQ(::read(fd, buffer, sizeof buffer), 4);
        EXPECT_STREQ(buffer, said);
        EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);  // nobody else holds the write end
        ::close(fd);
    }

    EXPECT_TRUE(program_path("true").ends_with("/true"));
    EXPECT_EQ(error_of([] { program_path("cvn-no-such-program"); }), "No such file or directory");
}

// ---- long-lived children ------------------------------------------------------------------------

template <class F>
auto with_io(F body) {
    // body is a parameter and lives until run_async has returned, so a coroutine made from a
    // capturing lambda can still reach its captures.
    return run_async(body());
}

TEST(ChildProcess, PipesInputAndReadsLines) {
    with_io([]() -> asio::awaitable<void> {
        ChildOptions options{{"cat"}};
        options.pipe_stdin = true;
        auto child = ChildProcess::start(co_await asio::this_coro::executor, options);
        EXPECT_GT(child->pid(), 0);
        // While the child runs, try_wait gives an empty optional instead of waiting.
        EXPECT_FALSE(child->try_wait());
        // A line ends at its line feed, and a carriage return before it is dropped, so `two\r\n`
        // reads as `two`. `three` has no line feed and is handed out only when the output ends,
        // which closing the input brings about.
        co_await child->write("one\ntwo\r\nthree");
        EXPECT_EQ(co_await child->out().read_line(), "one");
        EXPECT_EQ(co_await child->out().read_line(), "two");
        child->close_stdin();
        // A second close must have no effect.
        child->close_stdin();
        EXPECT_EQ(co_await child->out().read_line(), "three");  // the last line, without a line feed
        EXPECT_EQ(co_await child->out().read_line(), std::nullopt);
        EXPECT_EQ(co_await child->err().read_line(), std::nullopt);
        EXPECT_EQ(co_await child->wait(), (ExitStatus{0, 0}));
        EXPECT_EQ(child->try_wait(), (ExitStatus{0, 0}));
        std::string late;
        // The text is compared after the block, so a write that does not throw fails the test too,
        // with `late` still empty.
        try {
            co_await child->write("late");
        } catch (const Error& e) {
            late = e.what();
        }
        EXPECT_EQ(late, "Broken pipe");
    });
}

TEST(ChildProcess, LinesAreCutAndRepaired) {
    with_io([]() -> asio::awaitable<void> {
        ChildOptions options{{"printf", "0123456789abcdef\\nshort\\na\\377b\\n\\303\\251\\303\\251\\303\\251\\n"}};
        auto child = ChildProcess::start(co_await asio::this_coro::executor, options);
        child->out().set_max_line(5);
        // The rest of a cut line is thrown away: the next read gives `short`, not `56789`.
        EXPECT_EQ(co_await child->out().read_line(), "01234");
        EXPECT_EQ(co_await child->out().read_line(), "short");
        // The lone byte 0xFF is no UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is in
        // two parts because a `b` straight after \xBD would be read as another hex digit.
        EXPECT_EQ(co_await child->out().read_line(), "a\xEF\xBF\xBD" "b");
        EXPECT_EQ(co_await child->out().read_line(), "\xC3\xA9\xC3\xA9");  // cut before a split character
        EXPECT_EQ(co_await child->out().read_line(), std::nullopt);
        co_await child->wait();

        auto raw = ChildProcess::start(co_await asio::this_coro::executor, options);
        raw->out().set_max_line(5);
        EXPECT_EQ(co_await raw->out().read_line_bytes(), "01234");
        EXPECT_EQ(co_await raw->out().read_line_bytes(), "short");
        EXPECT_EQ(co_await raw->out().read_line_bytes(), "a\xFF" "b");
        // The raw form keeps exactly 5 of the 6 bytes, even though the last is half a character;
        // the text form above stops at 4. Neither is the 0xFF replaced here.
        EXPECT_EQ(co_await raw->out().read_line_bytes(), "\xC3\xA9\xC3\xA9\xC3");
        co_await raw->wait();
    });
}

TEST(ChildProcess, StderrMergedOrReadRaw) {
    with_io([]() -> asio::awaitable<void> {
        ChildOptions options{{"sh", "-c", "echo out; echo err >&2"}};
        options.stderr_to_stdout = true;
        auto child = ChildProcess::start(co_await asio::this_coro::executor, options);
        std::string all;
        // read_some may deliver the output in one piece or several, and an empty string means the
        // end. Both streams share one pipe, which keeps the order of the writes.
        for (std::string part; !(part = co_await child->out().read_some()).empty();) all += part;
        EXPECT_EQ(all, "out\nerr\n");
        EXPECT_EQ(co_await child->err().read_some(), "");
        co_await child->wait();
    });
}

TEST(ChildProcess, SignalsWaitAndStop) {
    with_io([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sleeper = ChildProcess::start(ex, {{"sleep", "100"}});
        // Running out of time leaves the child alive, as the signal sent next shows.
        EXPECT_EQ(co_await sleeper->wait_for(50ms), std::nullopt);
        // sleep does not handle SIGUSR1, whose default action ends the process. The status must
        // name this signal and not one that stop would send.
        sleeper->send_signal(SIGUSR1);
        EXPECT_EQ(co_await sleeper->wait(), (ExitStatus{-1, SIGUSR1}));
        // The pid of a reaped child can be given to another process, so it must not be signalled
        // any more.
        sleeper->send_signal(SIGKILL);  // reaped: nothing happens

        // A polite child ends at SIGTERM; one that ignores it (and its child) gets SIGKILL after the grace.
        auto polite = ChildProcess::start(ex, {{"sleep", "100"}});
        EXPECT_EQ(co_await polite->stop(5s), (ExitStatus{-1, SIGTERM}));
        // An ignored signal stays ignored across exec, so the background sleep survives SIGTERM as
        // well.
        ChildOptions stubborn_options{{"sh", "-c", "trap '' TERM; sleep 100 & echo $!; wait"}};
        auto stubborn = ChildProcess::start(ex, stubborn_options);
        // The pid is printed after the trap is set, so once this line has arrived, SIGTERM is
        // ignored for certain.
        auto line = co_await stubborn->out().read_line();
        pid_t grandchild = first_number(line.value());
        EXPECT_EQ(co_await stubborn->stop(200ms), (ExitStatus{-1, SIGKILL}));
        EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
        EXPECT_EQ(co_await stubborn->stop(200ms), (ExitStatus{-1, SIGKILL}));  // again: the same status
    });
}

TEST(ChildProcess, ExitEndsWhatItLeftInItsGroup) {
    with_io([]() -> asio::awaitable<void> {
        // With its output sent to /dev/null the sleep does not hold the pipe open. After the shell
        // has exited, membership of the group is what still ties it to the child.
        ChildOptions options{{"sh", "-c", "sleep 100 >/dev/null & echo $!"}};
        auto child = ChildProcess::start(co_await asio::this_coro::executor, options);
        pid_t grandchild = first_number((co_await child->out().read_line()).value());
        EXPECT_EQ((co_await child->wait()).code, 0);
        EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
    });
}

TEST(ChildProcess, DroppingItKillsTheGroupAndTheRegistryReapsIt) {
    pid_t pid = 0;
    asio::io_context io;
    {
        // io is never run here, so the kill and the reaping must come about without its handlers.
        auto child = ChildProcess::start(io.get_executor(), {{"sleep", "100"}});
        pid = child->pid();
    }
    EXPECT_TRUE(eventually([&] { return live_child_process_count() == 0; }));
    EXPECT_TRUE(gone(pid));
}

TEST(Opener, WhatItStartsOutlivesItAndItsExitIsReported) {
    // An opener that starts its browser in the background and ends with 3.
    TempDir dir;
    const std::string pid_file = (dir / "browser").string();
    asio::io_context io;
    std::optional<ExitStatus> ended;
    // The background sleep gives up both outputs and goes on after the shell has exited with 3.
    // The callback must report the shell's status, not that of the sleep.
    start_opener(io.get_executor(), {"sh", "-c", "sleep 100 >/dev/null 2>&1 & echo $! > " + pid_file + "; exit 3"},
                 [&](const ExitStatus& status) { ended = status; });
    io.run();  // until the opener is reaped
    EXPECT_EQ(ended, (ExitStatus{3, 0}));
    EXPECT_EQ(live_child_process_count(), 0u);
    std::ifstream file(pid_file);
    pid_t browser = 0;
    file >> browser;
    ASSERT_GT(browser, 0);
    EXPECT_FALSE(gone(browser));
    ::kill(browser, SIGKILL);

    // An opener that cannot be started makes the call itself throw; no callback is given here.
    EXPECT_EQ(error_of([&] { start_opener(io.get_executor(), {dir.path().string() + "/no-opener"}); }),
              "No such file or directory");
}

TEST(ChildProcess, StopAllEndsEveryChild) {
    asio::io_context io;
    auto ex = io.get_executor();
    std::vector<std::unique_ptr<ChildProcess>> children;
    children.push_back(ChildProcess::start(ex, {{"sleep", "100"}}));
    children.push_back(ChildProcess::start(ex, {{"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}}));
    // `ready` is printed once the trap is set. Without waiting for it, SIGTERM could reach the
    // shell too early and end it, and the status below would not be SIGKILL.
    auto ready = asio::co_spawn(io, children.back()->out().read_line(), asio::use_future);
    io.run();
    ASSERT_EQ(ready.get(), "ready");  // SIGTERM is ignored from here on
    ChildOptions reader{{"cat"}};
    reader.pipe_stdin = true;
    children.push_back(ChildProcess::start(ex, reader));
    EXPECT_EQ(live_child_process_count(), 3u);
    // io has run out of work and is not run again, so stopping, reaping and the statuses read
    // below cannot depend on it. The 300 ms are the grace between the two signals: the sleep and
    // cat end at SIGTERM, while the loop ignores it and gets SIGKILL.
    stop_all_child_processes(300ms);
    EXPECT_EQ(live_child_process_count(), 0u);
    EXPECT_EQ(children[0]->try_wait(), (ExitStatus{-1, SIGTERM}));
    EXPECT_EQ(children[1]->try_wait(), (ExitStatus{-1, SIGKILL}));
    EXPECT_EQ(children[2]->try_wait(), (ExitStatus{-1, SIGTERM}));
}

}  // namespace
}  // namespace corvane

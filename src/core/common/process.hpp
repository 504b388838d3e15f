// Child processes: the one way the program runs another program.
//
// Two forms share one way of starting a child:
//  - run_process runs a program to its end and gives its exit, whether it timed out, and at most N
//    bytes of each of its standard output and standard error (shell and ssh tools, pdftotext, tar).
//  - ChildProcess is a long-lived child that its owner talks to and stops (runner processes, tool
//    servers over stdio, the model runner): pid, exit status without waiting, signals to its group,
//    writing to its input, a line reader per output pipe, an awaitable wait, a graceful stop.
// An opener (start_opener) is a child of the second form that is only reaped, never stopped.
//
// What every child gets, whichever form starts it:
//  - The program and its arguments as an argument array, passed unchanged; no shell is involved. A
//    caller whose job is a shell command passes {"sh", "-c", text} itself. A program name without "/"
//    is looked up on the PATH of the child's environment (the default "/bin:/usr/bin" when unset).
//  - The node's environment as it is at the start, with the given changes applied in order.
//  - The given working folder, or the node's own.
//  - Standard input from /dev/null unless it is piped; output to pipes or /dev/null, never the node's
//    own terminal or log.
//  - No other descriptor of the node: every descriptor this module makes is close-on-exec, and all
//    descriptors from 3 up are closed in the child before the program starts, but for those its
//    caller passes on by name (`pass_fds`), which the child gets as 3, 4, ... in the order given.
//  - Its own process group (group id = its pid), the default action for the signals the node may
//    ignore, and an empty signal mask.
//
// What holds for every child this module starts:
//  - It is reaped exactly once, by this module. Its exit is awaited on a pidfd through Asio: nothing
//    here blocks an io thread (spawning is posix_spawn, which does no file I/O in the caller).
//  - Its process group is signalled only while the child itself is not yet reaped, so a signal can
//    never reach an unrelated process that was given a reused number.
//  - Until it is reaped it is listed in a process-wide registry; stop_all_child_processes ends every
//    listed child (the node calls it when it stops).
//  - From the first start on the node ignores SIGPIPE: a write to a pipe whose reader has gone gives
//    an error (EPIPE), never the end of the node. Children start with SIGPIPE at its default.
//
// A start that fails (program not found, not executable, a working folder that does not exist) throws
// Error whose text is the operating system's own text ("No such file or directory").
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"

namespace corvane {

// One change of a child's environment: set `name` to `value`, or remove it when `value` is nothing.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// How a child ended.
struct ExitStatus {
    int code = -1;   // the exit code (0-255), or -1 when a signal ended it
    int signal = 0;  // the signal that ended it; 0 when it exited by itself
    bool operator==(const ExitStatus&) const = default;
};

// ---- run to the end -------------------------------------------------------------------------------

struct RunOptions {
    std::vector<std::string> argv{};  // argv[0] is the program
    std::vector<EnvChange> env{};     // applied in order on top of the node's environment
    std::filesystem::path cwd{};      // empty: the node's own working folder
    // Nothing: standard input is /dev/null. Otherwise these bytes are written to a pipe, which is
    // then closed; a child that exits without reading them all is no failure.
    std::optional<std::string> input{};
    // Bytes kept of standard output and of standard error each; the rest is read and dropped, so a
    // child that prints without pause neither blocks nor fills the memory.
    size_t max_output = 1 << 20;
    // Nothing: no limit. When it passes, the child's whole process group gets SIGKILL and is reaped.
    std::optional<std::chrono::milliseconds> timeout;
    // Once the child has exited (or was killed), output that processes it left behind still write to
    // the inherited pipes is read for at most this long; then the pipes are closed.
    std::chrono::milliseconds leftover_read{200};
    // When true, processes left behind in the child's group get SIGKILL once its output is read.
    // When false they go on running (a command may start something in the background on purpose).
    bool end_group_at_exit = false;
    // Descriptors of the caller the child gets as 3, 4, ... in this order. The caller's own copies
    // are left as they are; where the child alone should hold one, close it in on_start.
    std::vector<int> pass_fds{};
    // Called once, right after the child has started (never when the start fails).
    std::function<void()> on_start{};
};

struct RunResult {
    ExitStatus status;
    bool timed_out = false;  // the time-out passed and the group was killed (status is then SIGKILL)
    std::string out;         // the first max_output bytes of standard output
    std::string err;         // the first max_output bytes of standard error
    bool out_cut = false;    // standard output was longer than max_output
    bool err_cut = false;
};

// Runs the program to its end: starts it, writes the input, reads both outputs to their end, waits
// for its exit (at most the time-out) and reaps it. Throws Error when it cannot be started; anything
// after the start (a non-zero exit, a signal, the time-out) is a result, never an exception. When
// the run is cancelled (an Asio cancellation, such as the losing side of `||`) or its coroutine is
// destroyed before the end, the child's group gets SIGKILL and the registry reaps it.
boost::asio::awaitable<RunResult> run_process(RunOptions options);

// ---- long-lived children --------------------------------------------------------------------------

struct ChildOptions {
    std::vector<std::string> argv{};  // argv[0] is the program
    std::vector<EnvChange> env{};     // applied in order on top of the node's environment
    std::filesystem::path cwd{};      // empty: the node's own working folder
    bool pipe_stdin = false;        // false: /dev/null
    bool pipe_stdout = true;        // false: /dev/null
    bool pipe_stderr = true;        // false: /dev/null, unless stderr_to_stdout
    bool stderr_to_stdout = false;  // standard error goes to the standard output pipe (or its /dev/null)
    // When true, processes left behind in the child's group get SIGKILL when the child is reaped, so
    // nothing it started outlives it.
    bool end_group_at_exit = true;
    // As RunOptions::pass_fds: the child gets them as 3, 4, ... in this order.
    std::vector<int> pass_fds{};
};

// One output pipe of a child. One read at a time per pipe (reads of different pipes may overlap).
class PipeReader {
public:
    // Lines longer than this are cut (the rest of the line up to its line feed is dropped).
    static constexpr size_t kDefaultMaxLine = 64 * 1024;

    // The next line as text, without its "\n" (and a "\r" just before it): invalid UTF-8 repaired
    // (one U+FFFD per maximal invalid subpart), a cut line cut at a character boundary. A last line
    // without a line feed is given too. Nothing once the pipe has ended (or was never piped).
    boost::asio::awaitable<std::optional<std::string>> read_line();
    // The same, as the bytes the child wrote.
    boost::asio::awaitable<std::optional<std::string>> read_line_bytes();
    // The bytes as they arrive (what line reads buffered comes first); empty once the pipe has ended.
    boost::asio::awaitable<std::string> read_some();

    void set_max_line(size_t bytes);
    // Closes the pipe: the child gets EPIPE (or SIGPIPE) when it writes to it afterwards.
    void close();

    struct Impl;
    explicit PipeReader(std::unique_ptr<Impl> impl);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

private:
    friend class ChildProcess;
    std::unique_ptr<Impl> impl_;
};

// A running child. pid, try_wait, send_signal and the stop/wait calls may be used from any thread and
// overlap each other; writing is one write at a time and not together with close_stdin; each
// PipeReader is one read at a time.
//
// Destroying it while the child has not been reaped sends SIGKILL to its group without waiting; the
// child is reaped later by the registry (at the next start, or by stop_all_child_processes).
class ChildProcess {
public:
    // Starts the child; its pipes live on `executor`'s io_context. Throws Error when it cannot start.
    static std::unique_ptr<ChildProcess> start(const boost::asio::any_io_executor& executor,
                                               ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;

    // Without waiting: the exit status once the child has exited (reaping it then), else nothing.
    std::optional<ExitStatus> try_wait();

    // Sends `signal` to the child's process group; does nothing once the child has been reaped.
    void send_signal(int signal);

    // Waits for the exit and reaps.
    boost::asio::awaitable<ExitStatus> wait();
    // Waits at most `limit`; the exit status when the child exited by then (reaped), else nothing.
    boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // SIGTERM to the group; after `grace`, or at once when the child has exited, SIGKILL to what is
    // left of the group; then reaps. Gives the exit status (also when it had ended before).
    boost::asio::awaitable<ExitStatus> stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // Writes all the bytes to the child's input. Throws Error with the system's text when the input is
    // not piped, closed, or the child has closed its end ("Broken pipe").
    boost::asio::awaitable<void> write(std::string bytes);
    // Closes the child's input (it reads end of file). Safe to call more than once.
    void close_stdin();

    // The output pipes; a pipe that was not asked for reads as already ended.
    PipeReader& out();
    PipeReader& err();

    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts a program that hands something on to the desktop (xdg-open with a link) and lets it run to
// its own end: no time limit, no pipes, and its group is left alone when it exits, for what it
// starts there (a browser a generic opener runs in the foreground) must outlive it. It is reaped on
// `executor` when it exits, and `on_exit` (when given) is then called there with how it ended.
// Throws Error when it cannot be started.
void start_opener(const boost::asio::any_io_executor& executor, std::vector<std::string> argv,
                  std::function<void(const ExitStatus&)> on_exit = {});

// The program a child started with `name` as argv[0] would run, looked up as a start looks it up (on
// the PATH of the node's environment). Throws Error with the operating system's text when there is
// none ("No such file or directory").
std::string program_path(const std::string& name);

// ---- every child ----------------------------------------------------------------------------------

// Ends every child that is not yet reaped: SIGTERM to each group, up to `grace` for them to exit,
// SIGKILL to each group, then reaps them all. Blocks for up to `grace` (plus the moment SIGKILL
// takes): call it from the node's stop path, never on an io thread.
void stop_all_child_processes(std::chrono::milliseconds grace = std::chrono::seconds(2));

// How many children are started and not yet reaped (for tests and the node's status).
size_t live_child_process_count();

}  // namespace corvane

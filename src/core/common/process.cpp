#include "core/common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/first_of.hpp"
#include "core/common/text.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// ---- descriptors --------------------------------------------------------------------------------

// Moves a descriptor to 3 or above, so that placing the child's 0, 1 and 2 never overwrites another
// pipe end (a node started with a standard descriptor closed gets low numbers from pipe2).
unique_fd above_stdio(unique_fd fd) {
    if (fd.get() >= 3) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_os_error(errno);
    return unique_fd(moved);
}

// A close-on-exec pipe: {read end, write end}.
std::pair<unique_fd, unique_fd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
    unique_fd r(fds[0]), w(fds[1]);
    return {above_stdio(std::move(r)), above_stdio(std::move(w))};
}

// ---- the state of one child, and the registry of those not yet reaped ---------------------------

struct ProcState {
    pid_t pid = 0;
    unique_fd pidfd;  // readable once the child has exited (reaped or not)
    bool end_group_at_exit = false;

    std::mutex mu;  // guards the members below; held while the group is signalled and while reaping
    bool reaped = false;
    bool abandoned = false;  // its owner is gone; the registry reaps it
    ExitStatus status;
};

class Registry {
public:
    void add(std::shared_ptr<ProcState> s) {
        std::lock_guard lk(mu_);
        live_[s->pid] = std::move(s);
    }
    void remove(pid_t pid) {
        std::lock_guard lk(mu_);
        live_.erase(pid);
    }
    std::vector<std::shared_ptr<ProcState>> snapshot() {
        std::lock_guard lk(mu_);
        std::vector<std::shared_ptr<ProcState>> all;
        all.reserve(live_.size());
        for (auto& [pid, s] : live_) all.push_back(s);
        return all;
    }
    size_t size() {
        std::lock_guard lk(mu_);
        return live_.size();
    }

private:
    std::mutex mu_;  // guards live_; never held while a state's own mutex is taken
    std::unordered_map<pid_t, std::shared_ptr<ProcState>> live_;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: children may be reaped during exit
    return *r;
}

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return {info.si_status, 0};
    return {-1, info.si_status};
}

// Reaps the child when it has exited, without waiting. Gives its status once it is reaped.
std::optional<ExitStatus> try_reap(ProcState& s) {
    {
        std::lock_guard lk(s.mu);
        if (s.reaped) return s.status;
        siginfo_t info{};
        int rc;
        do rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT);
        while (rc != 0 && errno == EINTR);
        if (rc == 0 && info.si_pid == 0) return std::nullopt;  // still running
        if (rc == 0) {
            // The child is a zombie until the waitid below, so its group id cannot have been reused.
            if (s.end_group_at_exit) ::kill(-s.pid, SIGKILL);
            do rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &info, WEXITED);
            while (rc != 0 && errno == EINTR);
        }
        // rc != 0 (ECHILD) means something outside this module reaped it; its status is unknown.
        s.status = rc == 0 ? status_of(info) : ExitStatus{-1, 0};
        s.reaped = true;
    }
    registry().remove(s.pid);
    return s.status;
}

void signal_group(ProcState& s, int signal) {
    std::lock_guard lk(s.mu);
    if (!s.reaped) ::kill(-s.pid, signal);
}

// The owner is gone before the child was reaped: its group is killed and the registry reaps it.
void abandon(ProcState& s) {
    {
        std::lock_guard lk(s.mu);
        if (s.reaped) return;
        ::kill(-s.pid, SIGKILL);
        s.abandoned = true;
    }
    try_reap(s);
}

// Reaps the abandoned children that have exited by now.
void sweep_abandoned() {
    for (auto& s : registry().snapshot()) {
        bool abandoned;
        {
            std::lock_guard lk(s->mu);
            abandoned = s->abandoned;
        }
        if (abandoned) try_reap(*s);
    }
}

bool has_exited(const ProcState& s) {
    pollfd p{s.pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// ---- starting a child -----------------------------------------------------------------------------

struct SpawnSpec {
    const std::vector<std::string>& argv;
    const std::vector<EnvChange>& env;
    const std::filesystem::path& cwd;
    bool pipe_in = false;
    bool pipe_out = false;
    bool pipe_err = false;
    bool err_to_out = false;
    bool end_group_at_exit = false;
    const std::vector<int>* pass_fds = nullptr;  // given as 3, 4, ... in this order
};

struct Started {
    std::shared_ptr<ProcState> state;
    unique_fd in, out, err;  // the node's ends of the pipes asked for
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& change : changes) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name))
            throw Error(fmt::format("\"{}\" is not a valid environment variable name", change.name));
        if (change.value && has_nul(*change.value))
            throw Error(fmt::format("the value of the environment variable {} holds a NUL character", change.name));
        std::string prefix = change.name + "=";
        std::erase_if(env, [&](const std::string& v) { return v.starts_with(prefix); });
        if (change.value) env.push_back(prefix + *change.value);
    }
    return env;
}

// The program's path: as given when it holds a "/", else the first executable regular file of that
// name on the child's PATH. Empty PATH entries are skipped: the working folder is never searched.
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view search = "/bin:/usr/bin";
    for (const auto& v : env)
        if (v.starts_with("PATH=")) search = std::string_view(v).substr(5);
    int failure = ENOENT;
    while (true) {
        size_t colon = search.find(':');
        std::string_view dir = search.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = fmt::format("{}/{}", dir, name);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0) return candidate;
                failure = EACCES;
            }
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    throw Error(os_error_text(failure));
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Started start_child(const SpawnSpec& spec) {
    if (spec.argv.empty() || spec.argv[0].empty()) throw Error("no program was given to run");
    for (const auto& a : spec.argv)
        if (has_nul(a)) throw Error("an argument of the program holds a NUL character");
    ignore_sigpipe_once();
    sweep_abandoned();

    std::vector<std::string> env = child_environment(spec.env);
    std::string program = find_program(spec.argv[0], env);

    Started started;
    unique_fd in_child, out_child, err_child;
    if (spec.pipe_in) std::tie(in_child, started.in) = make_pipe();
    if (spec.pipe_out) std::tie(started.out, out_child) = make_pipe();
    if (spec.pipe_err && !spec.err_to_out) std::tie(started.err, err_child) = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    // dup2 clears close-on-exec on the copies 0, 1 and 2; every other descriptor is closed.
    if (spec.pipe_in)
        posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.pipe_out)
        posix_spawn_file_actions_adddup2(&actions, out_child.get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.err_to_out)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (spec.pipe_err)
        posix_spawn_file_actions_adddup2(&actions, err_child.get(), 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    // Each passed descriptor is first moved above the numbers it is given, so that placing one never
    // overwrites another before it is placed.
    const std::vector<int> no_fds;
    const std::vector<int>& passed = spec.pass_fds ? *spec.pass_fds : no_fds;
    const int first_free = 3 + static_cast<int>(passed.size());
    std::vector<unique_fd> moved;
    moved.reserve(passed.size());
    for (size_t i = 0; i < passed.size(); ++i) {
        const int copy = ::fcntl(passed[i], F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) throw_os_error(errno);
        moved.emplace_back(copy);
        posix_spawn_file_actions_adddup2(&actions, copy, 3 + static_cast<int>(i));
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Handled signals return to their default at exec anyway; these are the ones a node may ignore.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                    SIGTTOU, SIGXFSZ})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) throw Error(os_error_text(rc));

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int err = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // it was just killed: this returns at once
        throw Error(fmt::format("the started program could not be watched: {}", os_error_text(err)));
    }
    auto state = std::make_shared<ProcState>();
    state->pid = pid;
    state->pidfd.reset(pidfd);
    state->end_group_at_exit = spec.end_group_at_exit;
    registry().add(state);
    started.state = std::move(state);
    return started;
}

// Abandons the child when the scope is left before release().
struct ChildGuard {
    std::shared_ptr<ProcState> state;
    ~ChildGuard() {
        if (state) abandon(*state);
    }
};

// ---- waiting --------------------------------------------------------------------------------------

// Waits until the child has exited (without reaping it), at most until the deadline when one is
// given. True when it has exited.
asio::awaitable<bool> exited_by(const ProcState& s, std::optional<Clock::time_point> deadline) {
    if (has_exited(s)) co_return true;
    auto ex = co_await asio::this_coro::executor;
    int fd = ::fcntl(s.pidfd.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw_os_error(errno);
    asio::posix::stream_descriptor watch(ex, fd);
    if (!deadline) {
        co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        co_return true;
    }
    asio::steady_timer timer(ex, *deadline);
    auto exit_wait = watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    auto time_wait = timer.async_wait(asio::use_awaitable);
    auto first = co_await first_of(std::move(exit_wait), std::move(time_wait));
    co_return first.index() == 0 || has_exited(s);
}

// ---- run to the end -------------------------------------------------------------------------------

struct Capture {
    size_t max = 0;
    std::string data;
    bool cut = false;
};

// Reads the pipe to its end (or until the read is cancelled), keeping at most `into.max` bytes.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, Capture& into) {
    if (!pipe.is_open()) co_return;
    std::array<char, 16384> buffer;
    for (;;) {
        boost::system::error_code ec;
        size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        size_t keep = std::min(n, into.max - into.data.size());
        into.data.append(buffer.data(), keep);
        if (keep < n) into.cut = true;
        if (ec) co_return;
    }
}

// Writes the input and closes the pipe; a child that stops reading ends the write quietly.
asio::awaitable<void> feed(asio::posix::stream_descriptor& pipe, const std::optional<std::string>& input) {
    if (!pipe.is_open()) co_return;
    boost::system::error_code ec;
    if (input && !input->empty())
        co_await asio::async_write(pipe, asio::buffer(*input), asio::redirect_error(asio::use_awaitable, ec));
    pipe.close(ec);
}

struct Watch {
    bool exited = false;
    bool timed_out = false;
};

// Waits for the exit; at the deadline the group is killed first.
asio::awaitable<void> await_exit(ProcState& s, std::optional<Clock::time_point> deadline, Watch& w) {
    // (No co_await inside && or ||: g++ 12 miscompiles it.)
    if (!w.timed_out) {
        bool in_time = co_await exited_by(s, deadline);
        if (!in_time) {
            signal_group(s, SIGKILL);
            w.timed_out = true;
        }
    }
    co_await exited_by(s, std::nullopt);
    w.exited = true;
}

// Waits for the exit, then gives the leftovers' output its time.
asio::awaitable<void> supervise(ProcState& s, std::optional<Clock::time_point> deadline,
                                std::chrono::milliseconds leftover, Watch& w) {
    co_await await_exit(s, deadline, w);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, leftover);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<RunResult> run_process(RunOptions options) {
    auto ex = co_await asio::this_coro::executor;
    SpawnSpec spec{options.argv, options.env, options.cwd};
    spec.pass_fds = &options.pass_fds;
    spec.pipe_in = options.input.has_value();
    spec.pipe_out = true;
    spec.pipe_err = true;
    spec.end_group_at_exit = options.end_group_at_exit;
    Started started = start_child(spec);
    ChildGuard guard{started.state};
    ProcState& state = *started.state;
    if (options.on_start) options.on_start();

    asio::posix::stream_descriptor in(ex), out(ex), err(ex);
    if (started.in.get() >= 0) {
        in.assign(started.in.get());
        started.in.release();
    }
    out.assign(started.out.get());
    started.out.release();
    err.assign(started.err.get());
    started.err.release();

    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    Capture out_capture, err_capture;
    out_capture.max = err_capture.max = options.max_output;
    Watch watch;

    // The pipes are read while the exit is awaited. When both pipes end first, the exit is still
    // awaited below; when the exit comes first, the pipes get `leftover_read` more before they close.
    auto outs = both_of(drain(out, out_capture), drain(err, err_capture));
    auto pipes = both_of(std::move(outs), feed(in, options.input));
    auto control = supervise(state, deadline, options.leftover_read, watch);
    co_await first_of(std::move(pipes), std::move(control));
    if (!watch.exited) co_await await_exit(state, deadline, watch);

    boost::system::error_code ignored;
    in.close(ignored);
    out.close(ignored);
    err.close(ignored);

    RunResult result;
    std::optional<ExitStatus> status = try_reap(state);
    guard.state.reset();
    result.status = status.value_or(ExitStatus{});
    result.timed_out = watch.timed_out;
    result.out = std::move(out_capture.data);
    result.err = std::move(err_capture.data);
    result.out_cut = out_capture.cut;
    result.err_cut = err_capture.cut;
    co_return result;
}

// ---- long-lived children ----------------------------------------------------------------------------

struct PipeReader::Impl {
    explicit Impl(const asio::any_io_executor& ex) : pipe(ex) {}

    asio::posix::stream_descriptor pipe;
    std::string buffer;
    size_t pos = 0;   // start of what is not yet handed out
    size_t scan = 0;  // where the search for the next line feed goes on
    bool ended = false;
    bool discarding = false;  // the rest of a cut line is dropped up to its line feed
    size_t max_line = kDefaultMaxLine;

    // Reads more into the buffer; false once the pipe has ended and nothing more came.
    asio::awaitable<bool> fill() {
        if (pos > 0) {
            buffer.erase(0, pos);
            scan -= pos;
            pos = 0;
        }
        if (ended || !pipe.is_open()) {
            ended = true;
            co_return false;
        }
        constexpr size_t kChunk = 65536;
        size_t old = buffer.size();
        buffer.resize(old + kChunk);
        boost::system::error_code ec;
        size_t n = co_await pipe.async_read_some(asio::buffer(buffer.data() + old, kChunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        buffer.resize(old + n);
        if (ec) ended = true;
        co_return n > 0;
    }

    // The next line from the buffer, if a whole one (or a cut one) is there.
    std::optional<std::string> take_line(bool text) {
        for (;;) {
            size_t nl = buffer.find('\n', scan);
            if (discarding) {
                if (nl == std::string::npos) {
                    pos = scan = buffer.size();
                    return std::nullopt;
                }
                pos = scan = nl + 1;
                discarding = false;
                continue;
            }
            size_t available = (nl == std::string::npos ? buffer.size() : nl) - pos;
            if (available > max_line) {
                std::string_view view = std::string_view(buffer).substr(pos, available);
                std::string line(text ? utf8_cut(view, max_line) : view.substr(0, max_line));
                if (nl == std::string::npos) {
                    pos = scan = buffer.size();
                    discarding = true;
                } else {
                    pos = scan = nl + 1;
                }
                return text ? utf8_lossy(line) : line;
            }
            if (nl == std::string::npos) {
                scan = buffer.size();
                return std::nullopt;
            }
            std::string line = buffer.substr(pos, nl - pos);
            pos = scan = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return text ? utf8_lossy(line) : line;
        }
    }

    asio::awaitable<std::optional<std::string>> read_line(bool text) {
        for (;;) {
            if (auto line = take_line(text)) co_return line;
            bool more = co_await fill();
            if (!more) {
                if (discarding || pos >= buffer.size()) co_return std::nullopt;
                std::string line = buffer.substr(pos);
                pos = scan = buffer.size();
                if (line.back() == '\r') line.pop_back();
                co_return text ? utf8_lossy(line) : line;
            }
        }
    }
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::~PipeReader() = default;

asio::awaitable<std::optional<std::string>> PipeReader::read_line() { return impl_->read_line(true); }
asio::awaitable<std::optional<std::string>> PipeReader::read_line_bytes() { return impl_->read_line(false); }

asio::awaitable<std::string> PipeReader::read_some() {
    Impl& r = *impl_;
    if (r.pos >= r.buffer.size()) co_await r.fill();
    std::string bytes = r.buffer.substr(r.pos);
    r.pos = r.scan = r.buffer.size();
    r.discarding = false;
    co_return bytes;
}

void PipeReader::set_max_line(size_t bytes) { impl_->max_line = std::max<size_t>(bytes, 1); }

void PipeReader::close() {
    boost::system::error_code ignored;
    impl_->pipe.close(ignored);
    impl_->ended = true;
}

struct ChildProcess::Impl {
    Impl(const asio::any_io_executor& ex, std::shared_ptr<ProcState> s)
        : state(std::move(s)),
          in(ex),
          out(std::make_unique<PipeReader::Impl>(ex)),
          err(std::make_unique<PipeReader::Impl>(ex)) {}
    ~Impl() {
        boost::system::error_code ignored;
        in.close(ignored);
        if (state) abandon(*state);
    }

    std::shared_ptr<ProcState> state;
    asio::posix::stream_descriptor in;
    PipeReader out;
    PipeReader err;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor, ChildOptions options) {
    SpawnSpec spec{options.argv, options.env, options.cwd};
    spec.pass_fds = &options.pass_fds;
    spec.pipe_in = options.pipe_stdin;
    spec.pipe_out = options.pipe_stdout;
    spec.pipe_err = options.pipe_stderr;
    spec.err_to_out = options.stderr_to_stdout;
    spec.end_group_at_exit = options.end_group_at_exit;
    Started started = start_child(spec);
    ChildGuard guard{started.state};
    auto impl = std::make_unique<Impl>(executor, started.state);
    guard.state.reset();  // the Impl owns the child from here on
    auto take = [](unique_fd& fd, asio::posix::stream_descriptor& into) {
        if (fd.get() < 0) return;
        into.assign(fd.get());
        fd.release();
    };
    take(started.in, impl->in);
    take(started.out, impl->out.impl_->pipe);
    take(started.err, impl->err.impl_->pipe);
    return std::make_unique<ChildProcess>(std::move(impl));
}

pid_t ChildProcess::pid() const { return impl_->state->pid; }

std::optional<ExitStatus> ChildProcess::try_wait() { return try_reap(*impl_->state); }

void ChildProcess::send_signal(int signal) { signal_group(*impl_->state, signal); }

asio::awaitable<ExitStatus> ChildProcess::wait() {
    std::shared_ptr<ProcState> state = impl_->state;
    co_await exited_by(*state, std::nullopt);
    co_return try_reap(*state).value_or(ExitStatus{});
}

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    std::shared_ptr<ProcState> state = impl_->state;
    bool exited = co_await exited_by(*state, Clock::now() + limit);
    if (!exited) co_return std::nullopt;
    co_return try_reap(*state);
}

asio::awaitable<ExitStatus> ChildProcess::stop(std::chrono::milliseconds grace) {
    std::shared_ptr<ProcState> state = impl_->state;
    if (auto done = try_reap(*state)) co_return *done;
    signal_group(*state, SIGTERM);
    co_await exited_by(*state, Clock::now() + grace);
    // Also when it exited in time: what it left in its group goes with it.
    signal_group(*state, SIGKILL);
    co_await exited_by(*state, std::nullopt);
    co_return try_reap(*state).value_or(ExitStatus{});
}

asio::awaitable<void> ChildProcess::write(std::string bytes) {
    if (!impl_->in.is_open()) throw Error(os_error_text(EPIPE));
    boost::system::error_code ec;
    co_await asio::async_write(impl_->in, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(ec.message());
}

void ChildProcess::close_stdin() {
    boost::system::error_code ignored;
    impl_->in.close(ignored);
}

PipeReader& ChildProcess::out() { return impl_->out; }
PipeReader& ChildProcess::err() { return impl_->err; }

namespace {

asio::awaitable<void> reap_opener(std::shared_ptr<ChildProcess> child, std::function<void(const ExitStatus&)> on_exit) {
    const ExitStatus status = co_await child->wait();
    if (on_exit) on_exit(status);
}

}  // namespace

void start_opener(const asio::any_io_executor& executor, std::vector<std::string> argv,
                  std::function<void(const ExitStatus&)> on_exit) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    options.end_group_at_exit = false;
    std::shared_ptr<ChildProcess> child = ChildProcess::start(executor, std::move(options));
    asio::co_spawn(executor, reap_opener(std::move(child), std::move(on_exit)), asio::detached);
}

std::string program_path(const std::string& name) {
    if (name.empty()) throw Error("no program was given to run");
    return find_program(name, child_environment({}));
}

// ---- every child ----------------------------------------------------------------------------------

namespace {

// Waits (blocking) until every child of the list has exited, at most until the deadline.
void wait_all_exited(const std::vector<std::shared_ptr<ProcState>>& all, Clock::time_point deadline) {
    for (;;) {
        std::vector<pollfd> waiting;
        for (const auto& s : all)
            if (!has_exited(*s)) waiting.push_back({s->pidfd.get(), POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (waiting.empty() || left <= 0) return;
        ::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left, 1000)));
    }
}

}  // namespace

void stop_all_child_processes(std::chrono::milliseconds grace) {
    auto all = registry().snapshot();
    if (all.empty()) return;
    for (auto& s : all) signal_group(*s, SIGTERM);
    wait_all_exited(all, Clock::now() + grace);
    for (auto& s : all) signal_group(*s, SIGKILL);
    wait_all_exited(all, Clock::now() + std::chrono::seconds(5));
    for (auto& s : all) try_reap(*s);
}

size_t live_child_process_count() {
    sweep_abandoned();
    return registry().size();
}

}  // namespace corvane

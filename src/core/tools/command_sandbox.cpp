#include "core/tools/command_sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/first_of.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/tools/web_address.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// How long the sandbox may take to start and get its network, and the check command to end.
constexpr std::chrono::seconds kSetupLimit{10};
constexpr std::string_view kSandboxResolver = "10.0.2.3";
// A resolver configuration up to this size is handed over whole through a pipe's buffer.
constexpr size_t kResolverConfLimit = 16 * 1024;
constexpr size_t kReasonLimit = 400;
constexpr std::string_view kWhatToDo =
    "Install the Debian packages bubblewrap and slirp4netns (sudo apt install bubblewrap slirp4netns); where they "
    "are installed, unprivileged user namespaces must be allowed (sudo sysctl -w kernel.unprivileged_userns_clone=1) "
    "and /dev/net/tun must be usable";

// The sandbox's descriptors as bubblewrap gets them (unshare, which starts it, passes them on).
constexpr int kInfoFd = 3;
constexpr int kBlockFd = 4;
constexpr int kResolverFd = 5;

std::string refusal(std::string_view why) {
    std::string reason(trim_whitespace(why));
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    if (reason.size() > kReasonLimit) reason = std::string(utf8_cut(reason, kReasonLimit)) + "…";
    return fmt::format("{}: {}. {}.", kSandboxRefusal, reason, kWhatToDo);
}

// What the sandbox is made of, found on the blocking pool.
struct SandboxPlan {
    std::string unshare;
    std::string bwrap;
    std::string slirp;
    std::string program;                  // the command's program, looked up on the node's PATH
    std::string check_program;            // `true`, for the check that the sandbox works
    std::vector<std::string> hidden;      // real paths of existing folders, none inside another
    std::vector<std::string> masked;      // folders of the host's local sockets, seen empty
    std::vector<std::string> sockets;     // sockets of the system's services, seen as no socket
    std::optional<std::string> ssh_agent;  // the ssh agent's socket, kept in sight for ssh alone
    std::optional<std::string> resolver;  // given in place of the host's resolver configuration
};

SandboxPlan plan_sandbox(const std::vector<fs::path>& hidden, const std::string& program) {
    SandboxPlan plan;
    plan.program = program_path(program);  // a missing program fails as it would unsandboxed
    plan.check_program = program_path("true");
    try {
        plan.unshare = program_path("unshare");
    } catch (const Error&) {
        throw Error(refusal("unshare (of util-linux) is not installed"));
    }
    try {
        plan.bwrap = program_path("bwrap");
    } catch (const Error&) {
        throw Error(refusal("bubblewrap is not installed"));
    }
    try {
        plan.slirp = program_path("slirp4netns");
    } catch (const Error&) {
        throw Error(refusal("slirp4netns is not installed"));
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        throw Error(refusal(fmt::format("/dev/net/tun cannot be opened: {}", os_error_text(errno))));

    std::vector<std::string> real;
    for (const fs::path& folder : hidden) {
        if (folder.empty() || !is_dir_following_links(folder)) continue;
        try {
            real.push_back(resolve_real_path(folder).string());
        } catch (const Error& e) {
            throw Error(refusal(fmt::format("{} cannot be hidden: {}", folder.string(), e.what())));
        }
    }
    // A folder inside another hidden one is hidden with it (and cannot be made inside the empty one).
    for (const std::string& folder : real) {
        bool inside = false;
        for (const std::string& other : real)
            if (other != folder && path_is_within(other, folder)) inside = true;
        if (!inside && std::find(plan.hidden.begin(), plan.hidden.end(), folder) == plan.hidden.end())
            plan.hidden.push_back(folder);
    }

    // A socket at a path is reached from any network namespace, as the node's own user: the session's
    // service manager and message bus (which start programs outside the sandbox), the display, and
    // as root the system's. Their folders are seen empty, the system's sockets as no socket.
    std::vector<std::string> socket_folders{"/run/user", "/tmp/.X11-unix"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) socket_folders.emplace_back(runtime);
    for (const std::string& folder : socket_folders) {
        if (!is_dir_following_links(folder)) continue;
        try {
            const std::string place = resolve_real_path(folder).string();
            const bool covered = std::any_of(plan.masked.begin(), plan.masked.end(),
                                             [&](const std::string& other) { return path_is_within(other, place); });
            if (!covered) plan.masked.push_back(place);
        } catch (const Error&) {
            // a folder that went away meanwhile holds no socket
        }
    }
    // ssh signs with the person's keys through their agent, which often lives in the runtime folder.
    if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && *agent && fs::path(program).filename() == "ssh") {
        std::error_code ec;
        if (fs::status(agent, ec).type() == fs::file_type::socket) plan.ssh_agent = agent;
    }
    for (const char* socket : {"/run/systemd/private", "/run/dbus/system_bus_socket"}) {
        std::error_code ec;
        if (fs::symlink_status(socket, ec).type() == fs::file_type::socket) plan.sockets.emplace_back(socket);
    }

    try {
        if (std::optional<std::string> conf = read_file_if_exists("/etc/resolv.conf"); conf && conf->size() <= kResolverConfLimit)
            plan.resolver = sandbox_resolver_conf(*conf);
    } catch (const Error&) {
        // An unreadable resolver configuration is the command's to find, as it would be unsandboxed.
    }
    if (plan.resolver && plan.resolver->size() > kResolverConfLimit) plan.resolver.reset();
    return plan;
}

// unshare makes the network namespace (and, without privileges, the user namespace that owns it)
// and runs bubblewrap in it, so that bubblewrap leaves the network alone: slirp4netns configures
// its loopback and its outside interface with nobody else at work on them.
std::vector<std::string> sandbox_arguments(const SandboxPlan& plan, const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<std::string> a{plan.unshare, "--net"};
    if (::geteuid() != 0) a.insert(a.end(), {"--user", "--map-current-user"});
    // A session of its own: the command cannot type into the terminal the node was started from.
    a.insert(a.end(), {"--", plan.bwrap, "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--bind",
                       "/", "/", "--dev", "/dev", "--proc", "/proc"});
    for (const std::string& folder : plan.masked) a.insert(a.end(), {"--tmpfs", folder});
    for (const std::string& socket : plan.sockets) a.insert(a.end(), {"--ro-bind", "/dev/null", socket});
    if (plan.ssh_agent) a.insert(a.end(), {"--bind", *plan.ssh_agent, *plan.ssh_agent});
    for (const std::string& folder : plan.hidden) a.insert(a.end(), {"--tmpfs", folder, "--remount-ro", folder});
    if (plan.resolver) a.insert(a.end(), {"--ro-bind-data", std::to_string(kResolverFd), "/etc/resolv.conf"});
    // Root keeps its user but no capability: it can neither unmount the mask nor mount the disk again.
    if (::geteuid() == 0) a.insert(a.end(), {"--cap-drop", "ALL"});
    if (!cwd.empty()) a.insert(a.end(), {"--chdir", cwd.string()});
    a.insert(a.end(), {"--info-fd", std::to_string(kInfoFd), "--block-fd", std::to_string(kBlockFd), "--", plan.program});
    a.insert(a.end(), argv.begin() + 1, argv.end());
    return a;
}

struct Pipe {
    unique_fd read;
    unique_fd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// The pid (in the node's namespace) of the sandbox's first process, from bubblewrap's report.
std::optional<pid_t> first_process(std::string_view info) {
    nlohmann::json report;
    try {
        report = parse_json_strict(info);
    } catch (const Error&) {
        // a report that is not JSON names no process
        return std::nullopt;
    }
    if (!report.is_object() || !report.contains("child-pid")) return std::nullopt;
    const nlohmann::json& pid = report["child-pid"];
    if (!pid.is_number_integer() || pid.get<int64_t>() <= 0 || pid.get<int64_t>() > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid.get<int64_t>());
}

// The network namespace of the sandbox's first process, and the user namespace that owns it when
// that is not the node's own (unshare makes one without privileges; slirp4netns must act in it to
// enter the network namespace). The owner is asked of the network namespace itself: bubblewrap's
// process lives in a further user namespace of bubblewrap's, which holds no right over the network.
// Throws Error with the system's text.
struct SandboxNamespaces {
    unique_fd net;
    unique_fd user;  // empty: the node's own
};

bool same_namespace(const char* own, int other) {
    struct stat mine {}, theirs {};
    if (::stat(own, &mine) != 0 || ::fstat(other, &theirs) != 0) throw_os_error(errno);
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

SandboxNamespaces sandbox_namespaces(pid_t pid) {
    SandboxNamespaces ns;
    ns.net.reset(::open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.net) throw_os_error(errno);
    // Never this computer's own network: slirp4netns would add its interface there.
    if (same_namespace("/proc/self/ns/net", ns.net.get())) throw Error("the sandbox has no network namespace of its own");
    unique_fd owner(::ioctl(ns.net.get(), NS_GET_USERNS));  // close-on-exec, as every namespace descriptor
    if (!owner) throw_os_error(errno);
    if (!same_namespace("/proc/self/ns/user", owner.get())) ns.user = std::move(owner);
    return ns;
}

// Reads the pipe to its end (or until the read is cancelled), keeping at most `limit` bytes.
asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& pipe, size_t limit, bool& cancelled) {
    std::string all;
    std::array<char, 4096> buffer;
    for (;;) {
        boost::system::error_code ec;
        const size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        all.append(buffer.data(), std::min(n, limit - std::min(limit, all.size())));
        cancelled = ec == asio::error::operation_aborted;
        if (ec) co_return all;
    }
}

// Why the sandbox's network could not be connected, once that is known. A failure is kept here
// before it ends the run, so that the run's own ending (cancelled by it) does not hide it.
struct NetworkSetup {
    std::optional<std::string> failure;
};

// Once bubblewrap has reported the sandbox's first process: connects the sandbox's network with
// slirp4netns and lets the command go on. Nothing when the sandbox ended before it reported (its
// failure is then in its error output), when the network cannot be connected (`setup` says why; the
// command has not been let go) or when it is cancelled. Never throws, so that a time limit beside it
// and the run it belongs to see only what they must.
asio::awaitable<std::unique_ptr<ChildProcess>> connect_network(std::string slirp, asio::posix::stream_descriptor& info,
                                                               unique_fd& block, NetworkSetup& setup) {
    bool cancelled = false;
    const std::string report = co_await read_to_end(info, 64 * 1024, cancelled);
    const std::optional<pid_t> pid = first_process(report);
    if (cancelled || !pid) co_return nullptr;

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::unique_ptr<ChildProcess> network;
    Pipe ready;
    try {
        const SandboxNamespaces ns = sandbox_namespaces(*pid);
        ready = make_pipe();
        // It gets the ready pipe as 3, the network namespace as 4 and its owner as 5.
        ChildOptions options;
        options.argv = {std::move(slirp), "--configure", "--mtu=65520", "--disable-host-loopback"};
        if (ns.user) options.argv.push_back("--userns-path=/proc/self/fd/5");
        options.argv.insert(options.argv.end(), {"--netns-type=path", "--ready-fd=3", "/proc/self/fd/4", "tap0"});
        options.pipe_stdout = false;
        options.pipe_stderr = false;  // it reports little, and nobody would read it while the command runs
        options.pass_fds = {ready.write.get(), ns.net.get()};
        if (ns.user) options.pass_fds.push_back(ns.user.get());
        network = ChildProcess::start(executor, std::move(options));
        ready.write.reset();
    } catch (const Error& e) {
        setup.failure = fmt::format("its network could not be connected: {}", e.what());
        co_return nullptr;
    }

    // It writes "1" once the network is up, and ends (closing its end) when it cannot make it.
    asio::posix::stream_descriptor ready_reader(executor, ready.read.release());
    std::array<char, 1> said{};
    boost::system::error_code ec;
    const size_t n = co_await ready_reader.async_read_some(asio::buffer(said), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return nullptr;
    if (n != 1 || said[0] != '1') {
        setup.failure = "slirp4netns could not connect the sandbox's network";
        co_return nullptr;
    }

    const char go = 1;
    if (::write(block.get(), &go, 1) != 1) co_return nullptr;  // the sandbox has gone already
    block.reset();
    co_return network;
}

// connect_network within kSetupLimit. Throws when the network could not be connected in time (which
// ends the run beside it); `setup` says why.
asio::awaitable<std::unique_ptr<ChildProcess>> connect_network_in_time(std::string slirp,
                                                                       asio::posix::stream_descriptor& info,
                                                                       unique_fd& block, NetworkSetup& setup) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kSetupLimit);
    boost::system::error_code timer_ec;
    auto connect = connect_network(std::move(slirp), info, block, setup);
    auto limit = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
    auto first = co_await first_of(std::move(connect), std::move(limit));
    if (first.index() == 1 && !timer_ec)
        setup.failure = fmt::format("its network was not ready within {} s", kSetupLimit.count());
    if (setup.failure) throw Error(*setup.failure);
    if (first.index() == 1) co_return nullptr;
    co_return std::move(std::get<0>(first));
}

// Runs the command inside the sandbox. Throws the refusal when the sandbox did not start.
asio::awaitable<RunResult> run_inside(const SandboxPlan& plan, RunOptions options) {
    Pipe info = make_pipe();
    Pipe block = make_pipe();
    std::optional<Pipe> resolver;
    if (plan.resolver) {
        resolver = make_pipe();
        write_all(resolver->write.get(), *plan.resolver);  // fits the pipe's buffer: never waits
        resolver->write.reset();
    }
    const fs::path cwd = options.cwd.empty() ? fs::path() : fs::absolute(options.cwd);
    options.argv = sandbox_arguments(plan, options.argv, cwd);
    options.pass_fds = {info.write.get(), block.read.get()};
    if (resolver) options.pass_fds.push_back(resolver->read.get());
    // The sandbox alone holds its ends, so that its end reads as the end of its report.
    options.on_start = [&info, &block, &resolver] {
        info.write.reset();
        block.read.reset();
        if (resolver) resolver->read.reset();
    };

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor info_reader(executor, info.read.release());
    NetworkSetup setup;
    auto run = run_process(std::move(options));
    auto network = connect_network_in_time(plan.slirp, info_reader, block.write, setup);
    std::tuple<RunResult, std::unique_ptr<ChildProcess>> both;
    try {
        both = co_await both_of(std::move(run), std::move(network));
    } catch (...) {
        // A network that could not be connected ended the run: that is the failure to report.
        if (setup.failure) throw Error(refusal(*setup.failure));
        throw;
    }
    RunResult result = std::move(std::get<0>(both));
    std::unique_ptr<ChildProcess> slirp = std::move(std::get<1>(both));
    if (!slirp) {
        const std::string said = utf8_lossy(result.err);
        throw Error(refusal(trim_whitespace(said).empty() ? "bubblewrap ended before the command started" : said));
    }
    co_await slirp->stop(std::chrono::milliseconds(500));

    // The sandbox's first process reports a command ended by a signal as 128 + the signal.
    constexpr int kLastSignal = 64;
    if (result.status.signal == 0 && result.status.code > 128 && result.status.code <= 128 + kLastSignal)
        result.status = ExitStatus{-1, result.status.code - 128};
    co_return result;
}

bool is_local_resolver(std::string_view address) {
    std::string text(address);
    if (const size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        return false;
    }
    const AddressScope scope = address_scope(reinterpret_cast<const sockaddr&>(storage));
    return scope == AddressScope::loopback || scope == AddressScope::unspecified;
}

}  // namespace

std::optional<std::string> sandbox_resolver_conf(std::string_view text) {
    std::string out;
    bool replaced = false;
    bool changed = false;
    for_each_line(text, [&](std::string_view line) {
        std::string_view words = trim_whitespace(line);
        if (words.starts_with("nameserver") && words.size() > 10 && (words[10] == ' ' || words[10] == '\t')) {
            const std::string_view address = trim_whitespace(words.substr(10));
            if (is_local_resolver(address.substr(0, address.find_first_of(" \t#;")))) {
                changed = true;
                if (!replaced) out += fmt::format("nameserver {}\n", kSandboxResolver);
                replaced = true;
                return true;
            }
        }
        out += line;
        out += '\n';
        return true;
    });
    if (!changed) return std::nullopt;
    return out;
}

asio::awaitable<RunResult> run_sandboxed(RunOptions options, std::vector<fs::path> hidden, CommandSandbox* sandbox,
                                         BlockingPool& blocking) {
    if (options.argv.empty() || options.argv[0].empty()) throw Error("no program was given to run");
    const std::string program = options.argv[0];
    auto plan_job = [hidden, program] { return plan_sandbox(hidden, program); };
    const SandboxPlan plan = co_await run_blocking(blocking, std::move(plan_job));

    if (!sandbox || !sandbox->proven.load()) {
        SandboxPlan check_plan = plan;
        check_plan.program = plan.check_program;
        RunOptions check;
        check.argv = {"true"};
        check.timeout = kSetupLimit;
        check.end_group_at_exit = true;
        const RunResult checked = co_await run_inside(check_plan, std::move(check));
        if (checked.timed_out) throw Error(refusal(fmt::format("a test command did not end within {} s", kSetupLimit.count())));
        if (checked.status.code != 0) {
            const std::string said = utf8_lossy(checked.err);
            throw Error(refusal(trim_whitespace(said).empty() ? fmt::format("a test command ended with {}", checked.status.code) : said));
        }
        if (sandbox) sandbox->proven.store(true);
    }
    co_return co_await run_inside(plan, std::move(options));
}

}  // namespace corvane

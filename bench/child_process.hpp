// What the benchmarks that measure a peer beside the program need to run it: the CPUs to place it on,
// a free port, starting it as a child process and stopping it.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace corvane::bench {

// The CPUs this benchmark may run on, in order.
inline std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

inline cpu_set_t set_of(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return set;
}

// Runs the calling thread on `cpus` (nothing when empty).
inline void pin_this_thread(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set = set_of(cpus);
    ::sched_setaffinity(0, sizeof(set), &set);
}

inline uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Starts `argv` with this process's environment plus `env` (replacing variables of the same name),
// on `cpus` when given (the child inherits the starting thread's CPUs), its error output discarded.
inline pid_t spawn_on(const std::vector<int>& cpus, std::vector<std::string> argv, const std::vector<std::string>& env) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
            return entry.substr(0, entry.find('=') + 1) == given.substr(0, given.find('=') + 1);
        });
        if (!replaced) all.emplace_back(entry);
    }
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    cpu_set_t own;
    ::sched_getaffinity(0, sizeof(own), &own);
    pin_this_thread(cpus);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    ::sched_setaffinity(0, sizeof(own), &own);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits until something listens on 127.0.0.1:`port`, for at most 20 s; throws when the child `pid`
// has ended first or the time is out.
inline void wait_for_listener(pid_t pid, uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("the peer ended at its start");
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("the peer did not listen within 20 s");
}

// The file `name` beside the benchmark's sources, or the path in the environment variable `override`.
inline std::filesystem::path bench_script(const char* name, const char* override) {
    if (const char* given = std::getenv(override)) return given;
    // The build names this header relative to the build folder, where the benchmark is.
    std::filesystem::path source = __FILE__;
    if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
    return source.parent_path() / name;
}

}  // namespace corvane::bench

// The running node as a person starts it: the program `corvane --headless` (found beside this
// benchmark) on a fresh data folder and a loopback port.
//
//   BM_StartupToFirstAnswer   time from starting the program to its first answered GET /api/changes
//   BM_IdleMemory             the program's resident memory (VmRSS) after 1 s of idling
//   BM_Requests/<route>       32 keep-alive connections asking one route in turn: requests per second
//                             and the 50th and 99th-percentile latency of one request. The program
//                             runs on two CPUs, as on a small two-core machine, and the load
//                             client on up to four others, a thread on each (when the benchmark
//                             may use at least four: run it on six to measure the server); the counter
//                             `pinned` says whether they were; `server_cpu_us_per_request` is the
//                             server's CPU time per answer, which a busy computer disturbs less.
//   BM_Peer/<route>           the same load on a 2-worker node:http cluster (bench/peer_http.mjs)
//                             answering the program's own bytes for that route, on the same CPUs:
//                             the yardstick. Routes: GET /api/changes and POST /mcp ping.
//
// Everything is bounded: a few program starts, a fixed number of requests per round, a time limit on
// every wait; only 127.0.0.1 is used.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "child_process.hpp"
#include "keep_alive_client.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"

namespace {

namespace asio = boost::asio;
using corvane::bench::allowed_cpus;
using corvane::bench::free_port;
using corvane::bench::pin_this_thread;
using corvane::bench::spawn_on;
using corvane::bench::stop;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int CONNECTIONS = 32;
constexpr int REQUESTS_PER_CONNECTION = 1000;
const std::string kMcpKey = "cvn_bench-peer-key";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The request a route of the benchmark sends, again and again.
std::string route_request(std::string_view route, uint16_t port) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (route == "mcp_ping")
        return "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer " + kMcpKey +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" +
               kPing;
    return "GET /api/changes HTTP/1.1\r\n" + host + "\r\n";
}

// Two CPUs for the program and up to four others for the load client; nothing when fewer than four.
// A client on two CPUs of its own is the bottleneck for a server that needs less than that per
// request, and would measure itself rather than the server.
struct Placement {
    std::vector<int> program, client;
};

std::optional<Placement> two_and_two() {
    auto cpus = allowed_cpus();
    if (cpus.size() < 4) return std::nullopt;
    Placement placement{{cpus[0], cpus[1]}, {}};
    for (size_t i = 2; i < cpus.size() && i < 6; ++i) placement.client.push_back(cpus[i]);
    return placement;
}

fs::path program_path() {
    if (const char* given = std::getenv("CORVANE_PROGRAM")) return given;
    return fs::read_symlink("/proc/self/exe").parent_path() / "corvane";
}

// One request on a connection of its own, closed after the answer: the whole answer (head and
// body) when it is 200.
std::optional<std::string> ask_once(uint16_t port, std::string request) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
        asio::write(socket, asio::buffer(request));
        std::string reply;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        if (!reply.starts_with("HTTP/1.1 200") || reply.find("\r\n\r\n") == std::string::npos) return std::nullopt;
        return reply;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// GET `path` on a connection of its own: the answer's body when it is 200.
std::optional<std::string> get_once(uint16_t port, const std::string& path) {
    auto reply = ask_once(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!reply) return std::nullopt;
    return reply->substr(reply->find("\r\n\r\n") + 4);
}

// Waits up to 20 s for a 200 answer to GET `path`.
void wait_for_answer(uint16_t port, const std::string& path) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        if (get_once(port, path)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    throw std::runtime_error("no answer within 20 s");
}

// The program on a fresh data folder, listening on 127.0.0.1; stopped with SIGTERM when destroyed.
class Program {
public:
    Program() {
        dir_ = corvane::bench::scratch_folder("cvn-node-bench", "/tmp");
        corvane::AppPaths paths = corvane::resolve_data_folder(dir_);
        port_ = free_port();
        corvane::AppConfig config = corvane::load_app_config(paths);
        config.server = corvane::ServerConfig{"127.0.0.1", port_, false};
        config.providers.clear();  // nothing reaches for a model service while measuring
        corvane::save_app_config(config, paths);
        corvane::save_secrets({{"api_key_bench", kMcpKey}}, paths);  // the key POST /mcp is asked with
    }

    ~Program() {
        stop(pid_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the program (on `cpus` when given) and waits for its first answer; the time it took.
    std::chrono::nanoseconds start(const std::vector<int>& cpus = {}) {
        const auto begin = Clock::now();
        pid_ = spawn_on(cpus, {program_path().string(), "--headless"}, {"MG_DATA_DIR=" + dir_.string()});
        wait_for_answer(port_, "/api/changes");
        return Clock::now() - begin;
    }

    // VmRSS of the program in bytes.
    uint64_t resident_bytes() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    fs::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

void BM_StartupToFirstAnswer(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto program = std::make_unique<Program>();
        state.ResumeTiming();
        auto took = program->start();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        state.PauseTiming();
        program.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupToFirstAnswer)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleMemory(benchmark::State& state) {
    Program program;
    program.start();
    uint64_t rss = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss = program.resident_bytes();
    }
    state.counters["rss_MiB"] = static_cast<double>(rss) / (1024.0 * 1024.0);
}
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The CPU time process `pid` and its children (the peer's cluster workers) have used so far (user
// and system), in seconds; 0 when unreadable.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    double seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) seconds += cpu_seconds(child);
    return seconds;
}

// 32 keep-alive connections asking `path` of the server `pid` on `port` in turn, the load client on
// `client_cpus`: requests per second, the latency percentiles and the server's CPU time per request
// as counters. On a busy computer the CPU time per request says more than the rate: it does not
// count the time the server waited for a CPU.
void measure_requests(benchmark::State& state, pid_t pid, uint16_t port, const std::string& request,
                      const std::vector<int>& client_cpus) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < CONNECTIONS; ++i) {
        sockets.push_back(std::make_unique<tcp::socket>(io));
        sockets.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        sockets.back()->set_option(tcp::no_delay(true));
    }
    std::vector<std::vector<double>> latencies(CONNECTIONS);
    std::atomic<int> failures{0};
    double seconds = 0;
    const double cpu_before = cpu_seconds(pid);
    for (auto _ : state) {
        for (int i = 0; i < CONNECTIONS; ++i)
            asio::co_spawn(io,
                           corvane::bench::keep_alive_client(*sockets[i], request, REQUESTS_PER_CONNECTION, failures,
                                                             &latencies[i]),
                           asio::detached);
        io.restart();
        auto begin = Clock::now();
        // One client thread for each of its CPUs (two when it has none of its own).
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < std::max<size_t>(client_cpus.size(), 2); ++i)
            helpers.emplace_back([&io, client_cpus] {
                pin_this_thread(client_cpus);
                io.run();
            });
        {
            cpu_set_t own;
            ::sched_getaffinity(0, sizeof(own), &own);
            pin_this_thread(client_cpus);
            io.run();
            ::sched_setaffinity(0, sizeof(own), &own);
        }
        for (std::thread& helper : helpers) helper.join();
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    const double cpu_used = cpu_seconds(pid) - cpu_before;
    if (failures) state.SkipWithError("some answers were not 200");

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double requests = static_cast<double>(all.size());
    state.counters["requests_per_s"] = seconds > 0 ? requests / seconds : 0;
    state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
    state.counters["p99_us"] = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["server_cpu_us_per_request"] = requests > 0 ? cpu_used * 1e6 / requests : 0;
    state.counters["connections"] = CONNECTIONS;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
}

void BM_Requests(benchmark::State& state, const char* route) {
    const auto placement = two_and_two();
    Program program;
    program.start(placement ? placement->program : std::vector<int>{});
    const std::string request = std::string_view(route).starts_with("/")
                                    ? "GET " + std::string(route) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    : route_request(route, program.port());
    measure_requests(state, program.pid(), program.port(), request, placement ? placement->client : std::vector<int>{});
    state.counters["pinned"] = placement ? 1 : 0;
}
BENCHMARK_CAPTURE(BM_Requests, changes, "changes")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Requests, mcp_ping, "mcp_ping")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Requests, node, "/api/node")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's own answer to a route as the peer is to give it: its header fields (less the
// framing ones) and its body, as JSON for peer_http.mjs.
nlohmann::json peer_answer(const std::string& reply) {
    const auto end_of_head = reply.find("\r\n\r\n");
    nlohmann::json headers = nlohmann::json::object();
    std::istringstream lines(reply.substr(0, end_of_head));
    std::string line;
    std::getline(lines, line);  // the status line
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length" || name == "connection" || name == "keep-alive") continue;
        headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return {{"headers", headers}, {"body", reply.substr(end_of_head + 4)}};
}

fs::path peer_script() { return corvane::bench::bench_script("peer_http.mjs", "CORVANE_PEER_SCRIPT"); }

// The same load on the peer, a 2-worker node:http cluster on the program's CPUs answering the
// program's own bytes. Skipped when `node` cannot be started.
void BM_Peer(benchmark::State& state, const char* route) {
    const auto placement = two_and_two();
    nlohmann::json answers = nlohmann::json::object();
    {
        Program program;
        program.start();
        for (const char* r : {"changes", "mcp_ping"}) {
            const std::string request = route_request(r, program.port());
            auto reply = ask_once(program.port(), request);
            if (!reply) continue;
            answers[request.substr(0, request.find(" HTTP/"))] = peer_answer(*reply);
        }
    }
    const uint16_t port = free_port();
    pid_t pid = -1;
    try {
        pid = spawn_on(placement ? placement->program : std::vector<int>{}, {"node", peer_script().string()},
                       {"CVN_PEER_ANSWERS=" + answers.dump(), "CVN_PEER_PORT=" + std::to_string(port)});
        wait_for_answer(port, "/api/changes");
    } catch (const std::exception& e) {
        stop(pid);
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        return;
    }
    measure_requests(state, pid, port, route_request(route, port), placement ? placement->client : std::vector<int>{});
    state.counters["pinned"] = placement ? 1 : 0;
    stop(pid);
}
BENCHMARK_CAPTURE(BM_Peer, changes, "changes")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Peer, mcp_ping, "mcp_ping")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

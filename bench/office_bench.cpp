// The VR office lines of 50 agents on one loopback stand-in for the office server, which holds every
// inbox poll for the 20 s it is asked to:
//
//   BM_SupervisorCycle   one supervisor cycle with the 50 lines running (the agents checked, the
//                        lines kept): cpu_ms = the process's CPU time per cycle (expected under 1)
//   BM_IdleLines         20.5 s of 50 idle lines: polls_per_line = inbox polls each line sent after
//                        its first (expected 1)
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "bench_env.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/office/office_line.hpp"
#include "core/turn/office_chat_turn.hpp"
#include "core/team/agents.hpp"
#include "support/edit_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_office.hpp"

namespace corvane {
namespace {

constexpr int kAgents = 50;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Office50 {
    Office50() : root(bench::scratch_folder("cvn-office-bench")), work(io.get_executor()) {
        spdlog::set_level(spdlog::level::warn);
        office.hold_limit = std::chrono::seconds(20);
        paths = resolve_data_folder(root);
        for (int i = 0; i < kAgents; ++i) {
            AgentSpec agent;
            agent.name = "Agent " + std::to_string(i);
            agent.office = "Agent " + std::to_string(i);
            create_agent(paths, "agent-" + std::to_string(i), agent, std::string());
        }
        test::edit_config(paths, [this](AppConfig& c) {
            c.office.address = office.url();
            c.office.enabled = true;
        });
        engine = load_engine(paths);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        lines = std::make_unique<OfficeLines>(io.get_executor(), engine, blocking, LineTimings{}, office_chat_turn);
        cycle();
        test::eventually([&] { return office.polls() >= kAgents; }, std::chrono::seconds(30));
    }
    // In the node's stop order: the lines end (their held polls cancelled) while the io threads
    // still run, then the io context stops and the HTTP waits still tied to it are let go, so no
    // transfer wakes into a context that is gone (a next one made at the same address stopped
    // at once).
    ~Office50() {
        lines->stop_all();
        boost::asio::co_spawn(io, lines->wait_stopped(std::chrono::seconds(10)), boost::asio::use_future).get();
        lines.reset();
        blocking->wait_idle(std::chrono::seconds(10));
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        abandon_http_waits(io);
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void cycle() {
        boost::asio::co_spawn(io, office_line_supervisor_cycle(engine, blocking, *lines), boost::asio::use_future).get();
    }

    std::string root;
    test::FakeOffice office;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    std::unique_ptr<OfficeLines> lines;
};

void BM_SupervisorCycle(benchmark::State& state) {
    Office50 setup;
    double total = 0;
    int cycles = 0;
    for (auto _ : state) {
        const double before = cpu_ms();
        setup.cycle();
        total += cpu_ms() - before;
        ++cycles;
    }
    state.counters["cpu_ms"] = total / cycles;
    state.counters["lines"] = static_cast<double>(setup.lines->size());
}
BENCHMARK(BM_SupervisorCycle)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_IdleLines(benchmark::State& state) {
    Office50 setup;
    for (auto _ : state) {
        const size_t first = setup.office.polls();
        std::this_thread::sleep_for(std::chrono::milliseconds(20'500));
        state.counters["polls_per_line"] = double(setup.office.polls() - first) / kAgents;
    }
}
BENCHMARK(BM_IdleLines)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();

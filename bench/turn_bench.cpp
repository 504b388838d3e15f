// One chat turn through the running node against the local OpenAI-compatible stand-in of the tests:
//
//   SendToFirstText/<folder>  from writing POST /api/sessions/<id>/send to reading the first text
//                             frame, less the stand-in's own time from the request to its first chunk;
//                             1,000 sends spread over 100 chats of 500 messages (each grows by 20),
//                             the agent with a prompt, a memory, two skills and the file tools.
//                             "median_ms" and "p99_ms" of that added time.
//   ToolRound/<folder>        the loop's time per tool round: a turn of 30 rounds of a tool call that
//                             does nothing, less a turn without one, divided by 30.
//
// <folder> is where the data folder lies: "tmpfs" (/dev/shm) or "disk" (/var/tmp); the person's
// message is committed to the chat database before the first request of every turn. Only 127.0.0.1
// is used.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/common/uuid.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/team/memory.hpp"
#include "stand_in_node.hpp"
#include "support/http_test_client.hpp"

namespace {

using namespace corvane;
using bench::ms;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kChats = 100;
constexpr int kMessagesPerChat = 500;
constexpr int kSends = 1000;
constexpr int kRounds = 30;

// A node serving one account folder with the agent, its chats and the stand-in provider.
struct Setup : bench::StandInNode {
    explicit Setup(const std::string& where)
        : StandInNode(bench::scratch_folder("cvn-turn-bench", where == "tmpfs" ? "/dev/shm" : "/var/tmp")) {
        add_researcher();

        engine = load_engine(paths);
        chats = add_chats(kChats, kMessagesPerChat);

        openai.server.on("POST", "/v1/chat/completions", [this](const test::RecordedRequest&) {
            const int n = ++requests;
            if (n <= tool_rounds) return test::openai_answer({}, {test::FakeCall{fmt::format("c{}", n), "builtin__nothing"}});
            return test::openai_answer({"Here is the plan."});
        });
        start();
    }

    // One send: the time to the first text frame, and to the end of the reply.
    std::pair<Clock::duration, Clock::duration> send(const std::string& chat) {
        test::HttpTestClient client(node->port());
        const std::string body = json{{"text", "What comes next in the garden?"}}.dump();
        const auto begin = Clock::now();
        client.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}}, body);
        if (client.read_head().status != 200) throw std::runtime_error("send failed");
        Clock::duration first{};
        while (auto chunk = client.read_chunk())
            if (first == Clock::duration{} && chunk->find("\"type\":\"text\"") != std::string::npos) first = Clock::now() - begin;
        return {first, Clock::now() - begin};
    }

    std::vector<std::string> chats;
    std::atomic<int> requests{0};
    int tool_rounds = 0;
};

void SendToFirstText(benchmark::State& state, const std::string& where) {
    Setup setup(where);
    std::vector<double> added;
    int i = 0;
    for (auto _ : state) {
        const auto first = setup.send(setup.chats[i++ % kChats]).first;
        const auto request = setup.openai.server.last_request();
        const auto fake = *setup.openai.server.last_first_byte() - request.received;
        const auto overhead = first - fake;
        added.push_back(ms(overhead));
        state.SetIterationTime(std::chrono::duration<double>(overhead).count());
    }
    std::sort(added.begin(), added.end());
    state.counters["median_ms"] = added[added.size() / 2];
    state.counters["p99_ms"] = added[std::min(added.size() - 1, added.size() * 99 / 100)];
}

void ToolRound(benchmark::State& state, const std::string& where) {
    Setup setup(where);
    auto turn = [&](int rounds, const std::string& chat) {
        setup.requests = 0;
        setup.tool_rounds = rounds;
        return setup.send(chat).second;
    };
    std::vector<double> per_round;
    int i = 0;
    for (auto _ : state) {
        const auto with = turn(kRounds, setup.chats[i % kChats]);
        const auto without = turn(0, setup.chats[(i + 1) % kChats]);
        i += 2;
        const double round_ms = (ms(with) - ms(without)) / kRounds;
        per_round.push_back(round_ms);
        state.SetIterationTime(round_ms / 1000.0);
    }
    std::sort(per_round.begin(), per_round.end());
    state.counters["median_ms"] = per_round[per_round.size() / 2];
}

BENCHMARK_CAPTURE(SendToFirstText, tmpfs, std::string("tmpfs"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSends);
BENCHMARK_CAPTURE(SendToFirstText, disk, std::string("disk"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSends);
BENCHMARK_CAPTURE(ToolRound, tmpfs, std::string("tmpfs"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK_CAPTURE(ToolRound, disk, std::string("disk"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

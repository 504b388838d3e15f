// What the node's ask_agent and a team hand-off add to a bare chat turn, against the local
// OpenAI-compatible stand-in of the tests, on a node serving a fresh data folder in /dev/shm:
//
//   BareTurn        one turn of a new chat, its reply collected (one model request)
//   AskAgent        POST /mcp tools/call ask_agent without a chat id over a keep-alive connection: a
//                   new chat "From bench", the turn, the reply collected and answered
//   ToolRoundTurn   a turn with one round of a tool that does nothing (two model requests)
//   DelegateRound   a turn whose model delegates once: the hand-off chat, the directed agent's turn
//                   and the delegating turn's next request (three model requests)
//
// Each reports "median_ms". What ask_agent adds is AskAgent less BareTurn; what a delegate round
// adds is DelegateRound less ToolRoundTurn less BareTurn. Only 127.0.0.1 is used.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/config/secrets.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/turn/entries.hpp"
#include "stand_in_node.hpp"
#include "support/http_test_client.hpp"

namespace {

using namespace corvane;
using bench::ms;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kIterations = 300;
const std::string kKey = "cvn_bench-key";

// The stand-in's answer, by the request: after a tool result a closing text; to the person's
// "delegate" a hand-off to ann; to "noop" a tool that does nothing; else a short text.
test::FakeReply answer(const test::RecordedRequest& request) {
    const json body = json::parse(request.body);
    const json& last = body["messages"].back();
    if (last["role"] == "tool") return test::openai_answer({"All done."});
    const std::string text = last["content"].is_string() ? last["content"].get<std::string>() : std::string();
    if (text == "delegate")
        return test::openai_answer({}, {test::FakeCall{"d", "builtin__team__delegate", R"({"agent":"ann","task":"Plan the beds."})"}});
    if (text == "noop") return test::openai_answer({}, {test::FakeCall{"n", "builtin__nothing"}});
    return test::openai_answer({"Here is the plan."});
}

struct Setup : bench::StandInNode {
    Setup() : StandInNode(bench::scratch_folder("cvn-handoff-bench", "/dev/shm")) {
        Secrets secrets = load_secrets(paths);
        secrets["api_key_bench"] = kKey;
        save_secrets(secrets, paths);
        for (const auto& [slug, name, directs] :
             {std::tuple<std::string, std::string, std::vector<std::string>>{"ann", "Ann", {}}, {"boss", "Boss", {"ann"}}}) {
            AgentSpec spec;
            spec.name = name;
            spec.role = "Gardener";
            spec.default_model = "fake/gpt-bench";
            spec.directs = directs;
            create_agent(paths, slug, spec, std::string("You plan gardens.\n"));
        }
        openai.server.on("POST", "/v1/chat/completions", test::FakeHandler(answer));
        start();
    }

    std::string new_chat(const std::string& agent) {
        return engine->chat_store.create_session(agent, std::nullopt, "Plan", {"fake", "gpt-bench"}).id;
    }

    // One collected turn on the node's own runtime.
    std::string turn(const std::string& chat, const std::string& text) {
        auto work = run_phone_turn(engine, node->context()->blocking, chat, text);
        return boost::asio::co_spawn(node->io(), std::move(work), boost::asio::use_future).get();
    }
};

void report(benchmark::State& state, std::vector<double>& times) {
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
}

// Times `work` per iteration after `prepare`, which is not timed.
template <class Prepare, class Work>
void measure(benchmark::State& state, Prepare prepare, Work work) {
    std::vector<double> times;
    for (auto _ : state) {
        auto input = prepare();
        const auto begin = Clock::now();
        work(input);
        const auto took = Clock::now() - begin;
        times.push_back(ms(took));
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    report(state, times);
}

void BareTurn(benchmark::State& state) {
    Setup setup;
    measure(state, [&] { return setup.new_chat("ann"); }, [&](const std::string& chat) { setup.turn(chat, "hello"); });
}

void ToolRoundTurn(benchmark::State& state) {
    Setup setup;
    measure(state, [&] { return setup.new_chat("boss"); }, [&](const std::string& chat) { setup.turn(chat, "noop"); });
}

void DelegateRound(benchmark::State& state) {
    Setup setup;
    measure(state, [&] { return setup.new_chat("boss"); }, [&](const std::string& chat) {
        if (setup.turn(chat, "delegate") != "All done.") throw std::runtime_error("the delegate round failed");
    });
}

void AskAgent(benchmark::State& state) {
    Setup setup;
    test::HttpTestClient client(setup.node->port());
    const std::string body =
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", {{"name", "ask_agent"}, {"arguments", {{"agent", "ann"}, {"message", "hello"}}}}}}
            .dump();
    const test::HeaderList headers{{"authorization", "Bearer " + kKey}, {"content-type", "application/json"}};
    measure(state, [] { return 0; }, [&](int) {
        auto reply = client.request("POST", "/mcp", headers, body);
        if (reply.status != 200 || reply.body.find("\"isError\":false") == std::string::npos)
            throw std::runtime_error("ask_agent failed: " + reply.body);
    });
}

BENCHMARK(BareTurn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(AskAgent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(ToolRoundTurn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(DelegateRound)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();

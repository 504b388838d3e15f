// What slow or silent model services cost the chat routes. A node on 127.0.0.1 serves 20 chats of
// 500 messages on the tests' OpenAI-compatible stand-in "fake" (it lists its models and answers
// at once). Two set-ups:
//
//   quiet  the stand-in is the only model service
//   busy   beside it "slow", whose model list takes 100 ms, and "dead", which never answers
//
// and three routes, each asked again and again on a new connection after a warm-up:
//
//   Route/<set-up>/messages  GET /api/sessions/<id>/messages of a chat of 500 messages
//   Route/<set-up>/sessions  GET /api/sessions
//   Route/<set-up>/send      POST /api/sessions/<id>/send, to the end of the reply
//
// "median_ms" and "p99_ms" of one request. The busy figures should stay close to the quiet ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/uuid.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "stand_in_node.hpp"
#include "support/http_test_client.hpp"

namespace {

using namespace corvane;
using bench::ms;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kChats = 20;
constexpr int kMessagesPerChat = 500;
constexpr int kWarmUp = 3;

struct Setup : bench::StandInNode {
    explicit Setup(bool busy) : StandInNode(bench::scratch_folder("cvn-model-services-bench")) {
        if (busy) {
            test::FakeReply late = test::FakeReply::json(200, test::openai_model_list({"late-model"}));
            late.first_delay = std::chrono::milliseconds(100);
            slow.models(late);
            dead.models(test::FakeReply::hang());
            test::add_keyed_provider(paths, "slow", slow.base_url());
            test::add_keyed_provider(paths, "dead", dead.base_url());
        }
        AgentSpec spec;
        spec.name = "Ann";
        create_agent(paths, "ann", spec, "You plan gardens.\n");
        engine = load_engine(paths);
        chats = add_chats(kChats, kMessagesPerChat);
        openai.models({"gpt-bench"});
        openai.server.on("POST", "/v1/chat/completions",
                         [](const test::RecordedRequest&) { return test::openai_answer({"Here is the plan."}); });
        start();
    }

    Clock::duration get(const std::string& target) {
        test::HttpTestClient client(node->port());
        const auto begin = Clock::now();
        client.send_request("GET", target, {}, "");
        test::HttpReply reply = client.read_head();
        client.read_body(reply);
        if (reply.status != 200) throw std::runtime_error(target + " answered " + std::to_string(reply.status));
        return Clock::now() - begin;
    }

    Clock::duration send(const std::string& chat) {
        test::HttpTestClient client(node->port());
        const std::string body = json{{"text", "What comes next in the garden?"}}.dump();
        const auto begin = Clock::now();
        client.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}}, body);
        if (client.read_head().status != 200) throw std::runtime_error("send failed");
        while (client.read_chunk()) {
        }
        return Clock::now() - begin;
    }

    test::FakeOpenAi slow;
    test::FakeOpenAi dead;
    std::vector<std::string> chats;
};

void Route(benchmark::State& state, bool busy, const std::string& route) {
    Setup setup(busy);
    int turn = 0;
    auto once = [&]() -> Clock::duration {
        const std::string& chat = setup.chats[static_cast<size_t>(turn++ % kChats)];
        if (route == "messages") return setup.get("/api/sessions/" + setup.chats[0] + "/messages");
        if (route == "sessions") return setup.get("/api/sessions");
        return setup.send(chat);
    };
    for (int i = 0; i < kWarmUp; ++i) once();
    std::vector<double> took;
    for (auto _ : state) {
        const auto d = once();
        took.push_back(ms(d));
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["median_ms"] = took[took.size() / 2];
    state.counters["p99_ms"] = took[std::min(took.size() - 1, took.size() * 99 / 100)];
}

}  // namespace

#define CVN_ROUTE(setup, busy, route)                                                                      \
    BENCHMARK_CAPTURE(Route, setup##_##route, busy, #route)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond)

CVN_ROUTE(quiet, false, messages);
CVN_ROUTE(busy, true, messages);
CVN_ROUTE(quiet, false, sessions);
CVN_ROUTE(busy, true, sessions);
CVN_ROUTE(quiet, false, send);
CVN_ROUTE(busy, true, send);

BENCHMARK_MAIN();

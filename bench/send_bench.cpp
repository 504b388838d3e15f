// The time a send adds to the model's first token: the first text frame of POST
// /api/sessions/<id>/send against the first piece of the model service asked directly, both in the
// same run and against the same local OpenAI-compatible stand-in, whose first piece leaves 20 ms after
// the request (Nagle off on both of its sides; the node turns it off on its own).
//
//   FirstToken/<folder>   "direct_ms": the service asked directly (the same client, a body alike: the
//                         chat's messages so far and the new one, so that what the service does with a
//                         long history counts on both sides);
//                         "node_ms": through the node; "added_median_ms", "added_p90_ms": node less
//                         direct, paired send by send. The chat holds 40 messages before the first
//                         send (each send adds two); the agent has a prompt, a memory, two skills and
//                         the file tools.
//                         "proxy_ms", "proxy_added_median_ms", "proxy_added_p90_ms": the yardstick, the
//                         direct request through a plain node:http proxy (bench/proxy_http.mjs), which
//                         keeps its connection to the service as the node does; left out when `node`
//                         cannot be started.
//   LongChat/<folder>     the same with 1,000 messages before the first send: a send's added time that
//                         grows with the chat shows as the difference between the two.
//
// <folder> is where the data folder lies: "tmpfs" (/dev/shm) or "disk" (/var/tmp). Only 127.0.0.1 is
// used. The stand-in lists the chat's model, as a service does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "child_process.hpp"
#include "stand_in_node.hpp"
#include "support/http_test_client.hpp"

namespace {

using namespace corvane;
using bench::ms;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::chrono::milliseconds kFirstPiece{20};
constexpr int kSends = 200;

struct Setup : bench::StandInNode {
    Setup(const std::string& where, int earlier)
        : StandInNode(bench::scratch_folder("cvn-send-bench", where == "tmpfs" ? "/dev/shm" : "/var/tmp")) {
        add_researcher();
        engine = load_engine(paths);
        const ChatStore& store = engine->chat_store;
        chat = store.create_session("ann", std::nullopt, "Plan", {"fake", "gpt-bench"}).id;
        history = json::array();
        for (int m = 0; m < earlier; ++m) {
            const std::string text = fmt::format("message {} of the garden plan, with a few more words in it", m);
            store.add_message(chat, m % 2 ? Role::assistant : Role::user, text, std::nullopt, "text", std::nullopt);
            history.push_back(json{{"role", m % 2 ? "assistant" : "user"}, {"content", text}});
        }
        openai.models({"gpt-bench"});
        openai.server.on("POST", "/v1/chat/completions", [](const test::RecordedRequest&) {
            test::FakeReply reply = test::openai_answer({"Here is", " the plan."});
            reply.first_delay = kFirstPiece;
            return reply;
        });
        start();
        start_proxy();
    }
    ~Setup() { bench::stop(proxy); }

    void start_proxy() {
        const uint16_t port = bench::free_port();
        try {
            proxy = bench::spawn_on({}, {"node", bench::bench_script("proxy_http.mjs", "CORVANE_PROXY_SCRIPT").string()},
                                    {"CVN_PROXY_PORT=" + std::to_string(port),
                                     "CVN_PROXY_TARGET=" + std::to_string(openai.server.port())});
            bench::wait_for_listener(proxy, port);
            proxy_port = port;
        } catch (const std::exception&) {
            bench::stop(proxy);
            proxy = -1;
        }
    }

    // From writing the request to reading the first piece that holds `marker`.
    static Clock::duration first_piece(uint16_t port, const std::string& target, const std::string& body,
                                       const std::string& marker) {
        test::HttpTestClient client(port);
        const auto begin = Clock::now();
        client.send_request("POST", target, {{"content-type", "application/json"}}, body);
        if (client.read_head().status != 200) throw std::runtime_error("request failed: " + target);
        Clock::duration first{};
        while (auto chunk = client.read_chunk())
            if (first == Clock::duration{} && chunk->find(marker) != std::string::npos) first = Clock::now() - begin;
        return first;
    }

    // Each send adds the question and its answer to the chat.
    Clock::duration through_node() {
        const std::string body = json{{"text", kQuestion}}.dump();
        const Clock::duration first = first_piece(node->port(), "/api/sessions/" + chat + "/send", body, "\"type\":\"text\"");
        history.push_back(json{{"role", "user"}, {"content", kQuestion}});
        history.push_back(json{{"role", "assistant"}, {"content", "Here is the plan."}});
        return first;
    }

    // The body the service is asked with, directly and through the proxy.
    std::string service_body() const {
        json messages = history;
        messages.push_back(json{{"role", "user"}, {"content", kQuestion}});
        return json{{"model", "gpt-bench"}, {"stream", true}, {"messages", std::move(messages)}}.dump();
    }

    Clock::duration direct() { return first_piece(openai.server.port(), "/v1/chat/completions", service_body(), "Here is"); }
    Clock::duration through_proxy() { return first_piece(proxy_port, "/v1/chat/completions", service_body(), "Here is"); }

    static constexpr const char* kQuestion = "What comes next in the garden?";
    std::string chat;
    json history;  // the chat's messages as a service reads them
    pid_t proxy = -1;
    uint16_t proxy_port = 0;  // 0: no proxy
};

double at(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * fraction))];
}

void Sends(benchmark::State& state, const std::string& where, int earlier) {
    Setup setup(where, earlier);
    std::vector<double> direct, node, added, proxy, proxy_added;
    for (auto _ : state) {
        const double d = ms(setup.direct());
        const double n = ms(setup.through_node());
        direct.push_back(d);
        node.push_back(n);
        added.push_back(n - d);
        state.SetIterationTime(std::max(0.0, n - d) / 1000.0);
        if (setup.proxy_port) {
            const double p = ms(setup.through_proxy());
            proxy.push_back(p);
            proxy_added.push_back(p - d);
        }
    }
    state.counters["direct_ms"] = at(direct, 0.5);
    state.counters["node_ms"] = at(node, 0.5);
    state.counters["added_median_ms"] = at(added, 0.5);
    state.counters["added_p90_ms"] = at(added, 0.9);
    if (!proxy.empty()) {
        state.counters["proxy_ms"] = at(proxy, 0.5);
        state.counters["proxy_added_median_ms"] = at(proxy_added, 0.5);
        state.counters["proxy_added_p90_ms"] = at(proxy_added, 0.9);
    }
}

void FirstToken(benchmark::State& state, const std::string& where) { Sends(state, where, 40); }
void LongChat(benchmark::State& state, const std::string& where) { Sends(state, where, 1000); }

BENCHMARK_CAPTURE(FirstToken, tmpfs, std::string("tmpfs"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSends);
BENCHMARK_CAPTURE(FirstToken, disk, std::string("disk"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSends);
BENCHMARK_CAPTURE(LongChat, tmpfs, std::string("tmpfs"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSends);
BENCHMARK_CAPTURE(LongChat, disk, std::string("disk"))->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSends);

}  // namespace

BENCHMARK_MAIN();

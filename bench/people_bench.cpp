// The shared chats of a signed-in account, on a node pointed at the fake account service:
//
//   BM_SharedList        GET /api/shared with 200 chats of 3 key versions each (600 unwraps, 200
//                        titles opened); `shared_list` comes from the answer cache after the first
//                        request. p50_ms/p99_ms of the round trip.
//   BM_SharedMessages    GET /api/shared/messages of 500 messages: the listing from the cache and
//                        `shared_since` from the fake every time. p50_ms/p99_ms of the round trip;
//                        fake_p50_ms is the fake's own round trip for the same `shared_since`.
//   BM_SafetyCode, BM_WrapChatKey, BM_UnwrapChatKey: one call each (time per iteration).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/people/people_keys.hpp"
#include "server/node.hpp"
#include "support/fake_account_service.hpp"
#include "support/http_test_client.hpp"

namespace corvane {
namespace {

using nlohmann::json;

constexpr int kRequests = 200;
constexpr int kWarmUp = 20;
// With kVersions this sets the set-up work too: the constructor makes 200 × 3 = 600 keys and wraps
// before any request is timed.
constexpr int kChats = 200;
constexpr int kVersions = 3;
constexpr int kMessages = 500;

// The order in the constructor matters. The fake's address goes into the config, and the token and
// private key into the secrets, before load_engine reads the folder, and both canned answers are
// set before the node starts. The chats are wrapped for the public half of the stored private key,
// so the node can open what it is served.
struct SharedNode {
    test::FakeAccountService account;
    fs::path dir;
    AppPaths paths;
    std::unique_ptr<NodeProcess> node;
    Key32 private_key = new_chat_key();
    std::string chat_id = "chat-0";
    json since_answer;

    SharedNode() {
        dir = bench::scratch_folder("corvane-people-bench");
        paths = resolve_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.account.service_url = account.service_url();
        save_app_config(config, paths);
        Secrets secrets = load_secrets(paths);
        // BM_SharedMessages sends this same token when it asks the fake directly, so change both
        // together.
        secrets["account_token"] = "bench-token";
        // The length is given because a key may hold zero bytes, which would cut short a string
        // built from a plain char pointer.
        const std::string raw(reinterpret_cast<const char*>(private_key.bytes.data()), 32);
        secrets[kPeoplePrivateKeySecret] = base64_encode(raw);
        save_secrets(secrets, paths);

        const std::string own_public = people_public_text(private_key);
        const json members = json::parse(R"([{"account":"me","name":"Me"},{"account":"bo","name":"Bo"}])");
        json chats = json::array();
        // Outlives the loop because the messages further down are sealed with it: the version 3
        // key of chat-0.
        Key32 first_key;
        for (int c = 0; c < kChats; ++c) {
            json wraps = json::array();
            Key32 newest;
            // Versions count from 1, so the last pass has v equal to kVersions and leaves the
            // current key in newest. The title below is sealed with that key, matching the
            // key_version the chat reports.
            for (int v = 1; v <= kVersions; ++v) {
                newest = new_chat_key();
                if (c == 0 && v == kVersions) first_key = newest;
                wraps.push_back(json{{"key_version", v}, {"wrapped", wrap_chat_key(newest, own_public)}});
            }
            chats.push_back(json{{"id", "chat-" + std::to_string(c)},
                                 {"owner", "me"},
                                 {"members", members},
                                 {"former", json::array()},
                                 {"title_sealed", seal_with_chat_key(newest, json{{"title", "Chat " + std::to_string(c)}})},
                                 {"key_version", kVersions},
                                 {"wraps", wraps},
                                 {"last_seq", kMessages}});
        }
        account.answer("shared_list", 200, json{{"me", "me"}, {"chats", chats}}.dump());
        json messages = json::array();
        // seq runs from 1 to 500, so the last message agrees with the last_seq of the chats. Kinds
        // alternate and every third sender is bo: message 3 is human from bo, message 4 is agent
        // from me, message 6 is agent from bo.
        for (int i = 1; i <= kMessages; ++i)
            messages.push_back(json{{"seq", i},
                                    {"kind", i % 2 ? "human" : "agent"},
                                    {"key_version", kVersions},
                                    {"sender", i % 3 ? "me" : "bo"},
                                    {"created", 1'800'000'000 + i},
                                    {"body", seal_with_chat_key(first_key, json{{"text", std::string(200, 'x')},
                                                                                {"agent", "ada"},
                                                                                {"agent_name", "Ada"},
                                                                                {"model", "m"}})}});
        since_answer = json{{"messages", messages}, {"deleted", json::array()}};
        account.answer("shared_since", 200, since_answer.dump());
        // Port 0 lets the system pick a free port; the benchmarks read it back through port().
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    }

    ~SharedNode() {
        // The node goes before its data folder is deleted under it. The error code keeps a failed
        // removal from throwing out of the destructor.
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and kept until the program exits, so both route benchmarks use one node
// and whatever it has cached carries over between them. Runs filtered to the key benchmarks never
// pay for it.
SharedNode& shared_node() {
    static SharedNode shared;
    return shared;
}

void BM_SharedList(benchmark::State& state) {
    SharedNode& s = shared_node();
    bench::measure_route(state, s.node->port(), "/api/shared", {}, kRequests, kWarmUp);
}
// One iteration, since the request count is handed to measure_route. Wall time is used because CPU
// time of this thread would leave out the waiting.
BENCHMARK(BM_SharedList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SharedMessages(benchmark::State& state) {
    SharedNode& s = shared_node();
    // The chat must be chat-0, as the messages are sealed with its newest key and no other chat
    // holds that key.
    bench::measure_route(state, s.node->port(), "/api/shared/messages?chat=" + s.chat_id, {}, kRequests, kWarmUp);
    // The fake's own time for the same shared_since, asked directly.
    const std::string port = s.account.service_url().substr(std::string("http://127.0.0.1:").size());
    // stoi stops at the first character that is not a digit, so a path after the port does no
    // harm.
    test::HttpTestClient client(static_cast<uint16_t>(std::stoi(port)));
    std::vector<double> times;
    const std::string body = json{{"chat", s.chat_id}, {"after", 0}}.dump();
    // Runs after the node has been measured, so the two loads do not overlap. There is no warm-up,
    // but one slow first request hardly moves a median of 200.
    for (int i = 0; i < kRequests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        client.request("POST", "/account/api.php?op=shared_since",
                       {{"content-type", "application/json"}, {"authorization", "Bearer bench-token"}}, body);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // The times are in microseconds: a median of 850 is reported as 0.85 ms.
    state.counters["fake_p50_ms"] = bench::percentile(times, 0.5) / 1000.0;
}
BENCHMARK(BM_SharedMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SafetyCode(benchmark::State& state) {
    const std::string a = people_public_text(new_chat_key());
    const std::string b = people_public_text(new_chat_key());
    // Both keys are made before the loop and stay out of the timing; DoNotOptimize stops the
    // compiler from dropping a call whose result is unused.
    for (auto _ : state) benchmark::DoNotOptimize(people_safety_code(a, b));
}
BENCHMARK(BM_SafetyCode)->Unit(benchmark::kMicrosecond);

void BM_WrapChatKey(benchmark::State& state) {
    const std::string recipient = people_public_text(new_chat_key());
    const Key32 chat = new_chat_key();
    for (auto _ : state) benchmark::DoNotOptimize(wrap_chat_key(chat, recipient));
}
BENCHMARK(BM_WrapChatKey)->Unit(benchmark::kMicrosecond);

void BM_UnwrapChatKey(benchmark::State& state) {
    const Key32 own = new_chat_key();
    // Wrapped once for the public half of own, so each iteration opens the same text with the
    // matching private key.
    const std::string wrapped = wrap_chat_key(new_chat_key(), people_public_text(own));
    for (auto _ : state) benchmark::DoNotOptimize(unwrap_chat_key(wrapped, own));
}
BENCHMARK(BM_UnwrapChatKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();

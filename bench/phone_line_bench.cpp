// The phone line's answering side, in this process, with the node's real waits:
//
//   BM_PickPhoneAgent   200 routing rules in 20 time zones, with hours and weekdays, judged for one
//                       inbound call (the last rule matches): p50_us and p99_us per pick
//   BM_CallTurn         one call turn through loopback stand-ins for the carrier and the model: the
//                       caller's last final piece is handed over, the model is asked 1.2 s later and
//                       the reply is spoken. quiet_ms = the model request's arrival after the piece
//                       (expected 1200 ± 30); speak_ms = the speak request's arrival after the model's
//                       answer was written (expected under 10)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/times.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/routing.hpp"
#include "core/turn/phone_turns.hpp"
#include "stand_in_node.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Takes the list by value, so sorting leaves the caller's order alone. The index is p * (n - 1)
// cut down to a whole number: of 10 values, 0.5 gives 4.5 and so index 4, and 1.0 gives index 9,
// the largest. The list must not be empty, as size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_PickPhoneAgent(benchmark::State& state) {
    const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney", "America/Anchorage",
                           "Europe/London", "Africa/Cairo", "Asia/Kolkata", "America/Sao_Paulo", "Pacific/Auckland",
                           "Europe/Paris", "America/Chicago", "Asia/Singapore", "Europe/Madrid", "America/Denver",
                           "Asia/Dubai", "Europe/Rome", "America/Los_Angeles", "Asia/Shanghai", "Europe/Oslo"};
    PhoneConfig phone;
    for (int i = 0; i < 200; ++i) {
        PhoneRule rule;
        rule.agent = "agent-" + std::to_string(i);
        // Each of the 20 zones comes up ten times, and neighbouring rules differ in zone.
        rule.tz = zones[i % 20];
        rule.hours = i % 2 ? "08:00-08:01" : "23:59-00:00";  // windows that hardly ever hold
        rule.days = {1, 2, 3, 4, 5};
        // The caller used below begins with +1, so no rule drops out by its prefix and the time
        // windows have to decide.
        rule.caller_prefixes = {"+1", "+49"};
        phone.rules.push_back(rule);
    }
    // Takes the time limits off agent-199, so that a match exists whatever the hour and weekday of
    // the run; its caller prefixes stay and fit the caller.
    phone.rules.back().hours.clear();
    phone.rules.back().days.clear();
    std::vector<double> us;
    for (auto _ : state) {
        const auto begin = Clock::now();
        auto agent = pick_phone_agent(phone, "calls", "+19075551234", "+15550001");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        benchmark::DoNotOptimize(agent);
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    // With the 20000 picks registered below, this is the sorted value at index 19799.
    state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_PickPhoneAgent)->Iterations(20000);

struct CallTurnSetup : bench::StandInNode {
    CallTurnSetup() : StandInNode(bench::scratch_folder("cvn-phone-bench")) {
        AgentSpec desk;
        desk.name = "Desk";
        desk.default_model = "fake/gpt-bench";
        create_agent(paths, "desk", desk, std::string("You answer the phone.\n"));
        test::edit_config(paths, [](AppConfig& c) {
            c.phone.enabled = true;
            c.phone.api_secret = "KEY1";
            // The same number as the "to" of the call.initiated event in BM_CallTurn, which ties
            // that call to the desk agent.
            c.phone.numbers = {"+15550001"};
            c.phone.agent = "desk";
        });
        engine = load_engine(paths);
        // The paths name call cc-1, the id that run() passes with each event; another id would
        // need routes of its own.
        for (const char* action : {"answer", "speak"})
            carrier.on("POST", std::string("/v2/calls/cc-1/actions/") + action, test::FakeReply::json(200, "{}"));
        openai.chat(test::openai_answer({"Happy to help."}));
    }
    void run(const std::string& type, json payload) {
        // The future is dropped on purpose: unlike one from std::async, its destructor does not
        // block, and io.run() does the waiting.
        boost::asio::co_spawn(io, handle_phone_event(engine, blocking, type, std::move(payload), "cc-1", true, phone_turns()),
                              boost::asio::use_future);
        // Needed from the second event on, because the run() before it left the context stopped.
        io.restart();
        io.run();
    }
    test::FakeHttpServer carrier;
    // Declared after carrier because its initialiser calls carrier.url(), and members are set up
    // in order of declaration. It is also in place before the constructor body loads the engine.
    ScopedEnv base{"MG_TELNYX_BASE", carrier.url() + "/v2"};
    boost::asio::io_context io;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
};

void BM_CallTurn(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    CallTurnSetup setup;
    // Opens the call cc-1 once; the transcription events of the loop then belong to it, so
    // answering is not part of the measured turns.
    setup.run("call.initiated", {{"direction", "incoming"}, {"from", "+19075551234"}, {"to", "+15550001"}});
    std::vector<double> quiet, speak;
    for (auto _ : state) {
        // The counts before the turn serve as indexes after it: with 3 requests already recorded,
        // this turn's request is at(3).
        const size_t asked = setup.openai.chat_requests().size();
        const size_t spoken = setup.carrier.requests("POST", "/v2/calls/cc-1/actions/speak").size();
        const auto handed = Clock::now();
        setup.run("call.transcription", {{"transcription_data", {{"transcript", "Hello there"}, {"is_final", true}}}});
        // at() throws if the turn made no request, so a silent turn ends the run and is not
        // measured with an older request's time.
        const auto model = setup.openai.chat_requests().at(asked).received;
        const auto answered = *setup.openai.server.last_first_byte();
        const auto said = setup.carrier.requests("POST", "/v2/calls/cc-1/actions/speak").at(spoken).received;
        quiet.push_back(bench::ms(model - handed));
        speak.push_back(bench::ms(said - answered));
    }
    state.counters["quiet_ms"] = percentile(quiet, 0.5);
    // A share of 1.0 picks the last sorted value, the slowest of the ten turns.
    state.counters["quiet_max_ms"] = percentile(quiet, 1.0);
    state.counters["speak_ms"] = percentile(speak, 0.5);
    state.counters["speak_max_ms"] = percentile(speak, 1.0);
}
// Each turn sits through the real quiet wait, so ten of them already take over ten seconds.
BENCHMARK(BM_CallTurn)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();

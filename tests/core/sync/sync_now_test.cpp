// The sync cycle and its one entry: one cycle at a time, requests made meanwhile folded into one more
// cycle, and the cycle's bookkeeping of settings, addresses, peers and the relay note.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/task_group.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/sync_now.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "server/node.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class SyncNow : public ::testing::Test {
protected:
    void SetUp() override { engine = load_engine(resolve_data_folder(dir.path())); }

    // Runs the io context until `done` holds (bounded).
    template <class Pred>
    bool run_until(Pred done) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(5ms);
        }
        return done();
    }

    TempDir dir;
    std::shared_ptr<EngineState> engine;
    asio::io_context io;
};

template <class T>
bool ready(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// A call made while a cycle runs returns at once; ten of them cost exactly one more cycle, whose
// outcome the first call returns; afterwards a call runs a cycle of its own again.
TEST_F(SyncNow, CallsDuringACycleFoldIntoOneMoreCycle) {
    int cycles = 0;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    SyncCycleFn cycle = [&]() -> asio::awaitable<void> {
        int n = ++cycles;
        if (n == 1) {
            boost::system::error_code ec;
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            throw Error("first cycle");
        }
        if (n == 2) throw Error("second cycle");
    };

    auto first = asio::co_spawn(io, sync_now_with(engine, cycle), asio::use_future);
    ASSERT_TRUE(run_until([&] { return cycles == 1; }));

    std::vector<std::future<void>> meanwhile;
    for (int i = 0; i < 10; ++i) meanwhile.push_back(asio::co_spawn(io, sync_now_with(engine, cycle), asio::use_future));
    ASSERT_TRUE(run_until([&] {
        for (auto& f : meanwhile)
            if (!ready(f)) return false;
        return true;
    }));
    for (auto& f : meanwhile) EXPECT_NO_THROW(f.get());
    EXPECT_EQ(cycles, 1);
    EXPECT_FALSE(ready(first));

    gate.cancel();
    ASSERT_TRUE(run_until([&] { return ready(first); }));
    EXPECT_EQ(cycles, 2);
    try {
        first.get();
        ADD_FAILURE() << "the last cycle's error was not returned";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "second cycle");
    }

    auto again = asio::co_spawn(io, sync_now_with(engine, cycle), asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(again); }));
    EXPECT_NO_THROW(again.get());
    EXPECT_EQ(cycles, 3);
}

// A retired state (an account switch or a restore replaced it, its files may be being swapped) runs
// no cycle more: not the one more cycle a call folded into its running cycle asked for, not a call of
// its own, not the delayed sync after a change.
TEST_F(SyncNow, NoCycleStartsOnARetiredState) {
    int cycles = 0;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    SyncCycleFn cycle = [&]() -> asio::awaitable<void> {
        if (++cycles > 1) co_return;
        boost::system::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };

    auto first = asio::co_spawn(io, sync_now_with(engine, cycle), asio::use_future);
    ASSERT_TRUE(run_until([&] { return cycles == 1; }));
    auto folded = asio::co_spawn(io, sync_now_with(engine, cycle), asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(folded); }));
    engine->retired.exchange(true);
    gate.cancel();
    ASSERT_TRUE(run_until([&] { return ready(first); }));
    EXPECT_NO_THROW(first.get());
    EXPECT_EQ(cycles, 1);

    auto call = asio::co_spawn(io, sync_now_with(engine, cycle), asio::use_future);
    start_delayed_sync(engine, nullptr, io.get_executor(), 0ms, cycle);
    ASSERT_TRUE(run_until([&] { return ready(call) && engine->background_tasks->running() == 0; }));
    EXPECT_NO_THROW(call.get());
    EXPECT_EQ(cycles, 1);
}

// Ends `state` (end_engine_state); notes whether its delayed sync's cycle still ran as the end returned.
asio::awaitable<void> end_and_note(std::shared_ptr<EngineState> state, const bool* in_cycle, bool* running_at_end) {
    co_await end_engine_state(std::move(state), 10s);
    *running_at_end = *in_cycle;
}

// The delayed sync after a change is work of its state: the state's end cancels the cycle under way
// and returns only once it has ended, so no cycle goes on while a restore swaps the files in.
TEST_F(SyncNow, TheEndOfAStateEndsItsDelayedSync) {
    bool in_cycle = false;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    SyncCycleFn cycle = [&]() -> asio::awaitable<void> {
        in_cycle = true;
        boost::system::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        in_cycle = false;
    };
    start_delayed_sync(engine, nullptr, io.get_executor(), 0ms, cycle);
    ASSERT_TRUE(run_until([&] { return in_cycle; }));

    bool running_at_end = true;
    auto end = asio::co_spawn(io, end_and_note(engine, &in_cycle, &running_at_end), asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(end); }));
    end.get();
    EXPECT_FALSE(running_at_end);
    EXPECT_FALSE(in_cycle);
}

// A sync its caller waits for (Sync now, a chat's try again after a sync) is work of its state too:
// the state's end cancels the cycle under way and returns only once it has ended, and the caller's
// wait then ends as a call on a retired state does, without error. A later call runs no cycle.
TEST_F(SyncNow, TheEndOfAStateEndsASyncItsCallerWaitsFor) {
    bool in_cycle = false;
    int cycles = 0;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    SyncCycleFn cycle = [&]() -> asio::awaitable<void> {
        ++cycles;
        in_cycle = true;
        boost::system::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        in_cycle = false;
        if (ec) throw boost::system::system_error(ec);
    };
    auto caller = asio::co_spawn(io, sync_now_waited(engine, nullptr, io.get_executor(), cycle), asio::use_future);
    ASSERT_TRUE(run_until([&] { return in_cycle; }));
    EXPECT_EQ(engine->background_tasks->running(), 1u);

    bool running_at_end = true;
    auto end = asio::co_spawn(io, end_and_note(engine, &in_cycle, &running_at_end), asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(end) && ready(caller); }));
    end.get();
    EXPECT_FALSE(running_at_end);
    EXPECT_FALSE(in_cycle);
    EXPECT_NO_THROW(caller.get());

    auto later = asio::co_spawn(io, sync_now_waited(engine, nullptr, io.get_executor(), cycle), asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(later); }));
    EXPECT_NO_THROW(later.get());
    EXPECT_EQ(cycles, 1);
}

// A call made during one state's cycle asks that state for one more cycle, never another state that
// syncs at the same time (the state of another account folder).
TEST_F(SyncNow, AFoldedCallBelongsToItsOwnState) {
    TempDir other_dir;
    std::shared_ptr<EngineState> other = load_engine(resolve_data_folder(other_dir.path()));
    int cycles_a = 0;
    int cycles_b = 0;
    asio::steady_timer gate_a(io, asio::steady_timer::time_point::max());
    asio::steady_timer gate_b(io, asio::steady_timer::time_point::max());
    auto cycle_of = [](int& cycles, asio::steady_timer& gate) -> SyncCycleFn {
        return [&cycles, &gate]() -> asio::awaitable<void> {
            if (++cycles > 1) co_return;
            boost::system::error_code ec;
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
    };

    auto a = asio::co_spawn(io, sync_now_with(engine, cycle_of(cycles_a, gate_a)), asio::use_future);
    auto b = asio::co_spawn(io, sync_now_with(other, cycle_of(cycles_b, gate_b)), asio::use_future);
    ASSERT_TRUE(run_until([&] { return cycles_a == 1 && cycles_b == 1; }));
    auto folded = asio::co_spawn(io, sync_now_with(engine, cycle_of(cycles_a, gate_a)), asio::use_future);
    ASSERT_TRUE(run_until([&] { return ready(folded); }));

    gate_b.cancel();
    ASSERT_TRUE(run_until([&] { return ready(b); }));
    EXPECT_NO_THROW(b.get());
    EXPECT_EQ(cycles_b, 1);
    gate_a.cancel();
    ASSERT_TRUE(run_until([&] { return ready(a); }));
    EXPECT_NO_THROW(a.get());
    EXPECT_EQ(cycles_a, 2);
}

// A cycle that cannot sync (switched off, or no team key) still tidies Recently deleted and
// refreshes this computer's addresses, but reaches no peer and no relay and leaves the peers'
// statuses and the relay note as they were.
TEST_F(SyncNow, ACycleThatCannotSyncTouchesNoPeer) {
    test::FakeHttpServer peer;
    test::FakeHttpServer relay;
    PeerSyncStatus earlier;
    earlier.route = "lan 10.0.0.9:7788";
    earlier.last_error = "earlier";
    struct Case {
        const char* name;
        bool enabled;
        bool team_key;
    };
    for (const Case& c : {Case{"switched off", false, true}, Case{"no team key", true, false}}) {
        SCOPED_TRACE(c.name);
        {
            auto config = engine->config.write_blocking();
            config->sync.enabled = c.enabled;
            config->sync.relay_url = relay.url() + "/";
            config->sync.peers = {PeerConfig{"peer-1", "Laptop", {"127.0.0.1:" + std::to_string(peer.port())}}};
        }
        Secrets secrets;
        if (c.team_key) secrets["sync_team_key"] = new_team_key();
        save_secrets(secrets, engine->app_paths);
        engine->sync_shared->set_status("peer-1", earlier);
        engine->sync_shared->set_relay_note(std::string("relay was down"));
        engine->sync_shared->set_self_addresses({"stale"});
        // A file a tombstone covers goes at the tidying.
        const std::string agent = std::string("agents/old-") + c.name[0];
        const fs::path gone = engine->app_paths.account_dir / agent / "notes.md";
        create_dirs(gone.parent_path());
        write_file(gone, "x");
        write_tombstone(engine->app_paths.account_dir,
                        Tomb{std::string("t-") + c.name[0], agent, "purged", now_millis() + 60'000, std::nullopt});

        auto blocking = std::make_shared<BlockingPool>(2);
        test::run_async(sync_cycle(engine, blocking));

        EXPECT_FALSE(fs::exists(gone));
        EXPECT_EQ(engine->sync_shared->copy_self_addresses(), own_addresses(node_api_port(*engine)));
        EXPECT_TRUE(peer.requests().empty());
        EXPECT_TRUE(relay.requests().empty());
        EXPECT_EQ(engine->sync_shared->status_of("peer-1"), earlier);
        EXPECT_EQ(engine->sync_shared->copy_relay_note(), "relay was down");
    }
}

// A peer that cannot be reached directly, without a relay: its last error is the exchange's text;
// the route and the time of the last success stay; the attempt's time is set; no sent mark moves.
TEST_F(SyncNow, ADirectFailureWithoutRelayKeepsRouteAndLastOk) {
    {
        auto config = engine->config.write_blocking();
        config->sync.enabled = true;
        config->sync.relay_url.reset();
        config->sync.peers = {PeerConfig{"peer-1", "Laptop", {}}};
    }
    Secrets secrets;
    secrets["sync_team_key"] = new_team_key();
    save_secrets(secrets, engine->app_paths);
    PeerSyncStatus earlier;
    earlier.route = "lan 10.0.0.9:7788";
    earlier.last_ok = "2026-01-02T03:04:05+00:00";
    earlier.name = "kept";
    engine->sync_shared->set_status("peer-1", earlier);

    auto blocking = std::make_shared<BlockingPool>(2);
    test::run_async(sync_now(engine, blocking));

    PeerSyncStatus now = engine->sync_shared->status_of("peer-1");
    EXPECT_EQ(now.last_error, "no address known for Laptop");
    EXPECT_EQ(now.route, earlier.route);
    EXPECT_EQ(now.last_ok, earlier.last_ok);
    EXPECT_EQ(now.name, earlier.name);
    EXPECT_TRUE(now.last_attempt.has_value());
    EXPECT_EQ(engine->chat_store.kv_get(sent_mark_key("peer-1")), std::nullopt);
}

}  // namespace
}  // namespace corvane

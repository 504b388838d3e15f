// A turn's step raced against its Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/turn/turn_stop.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<int> step(milliseconds wait, bool fail = false) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (fail) throw std::runtime_error("step failed");
    co_return 5;
}

TEST(TurnStop, TheStepsValueItsFailureOrNothingOnceStopped) {
    auto stops = std::make_shared<TurnStops>();
    // No stop, or one never asked: the step's own end.
    EXPECT_EQ(test::run_async(unless_stopped<int>(nullptr, step(milliseconds(0)))), 5);
    auto unasked = [stops]() -> asio::awaitable<std::optional<int>> {
        TurnStop stop(stops, "chat", co_await asio::this_coro::executor);
        auto quick = step(milliseconds(1));
        co_return co_await unless_stopped(&stop, std::move(quick));
    };
    EXPECT_EQ(test::run_async(unasked()), 5);
    auto failing = [stops]() -> asio::awaitable<std::optional<int>> {
        TurnStop stop(stops, "chat", co_await asio::this_coro::executor);
        auto broken = step(milliseconds(0), true);
        co_return co_await unless_stopped(&stop, std::move(broken));
    };
    EXPECT_THROW(test::run_async(failing()), std::runtime_error);

    // Stopped while the step waits: nothing, at once, and the minute-long step is cancelled.
    auto stopped = [stops]() -> asio::awaitable<std::optional<int>> {
        TurnStop stop(stops, "chat", co_await asio::this_coro::executor);
        auto ask = [stops]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            stops->stop_chat("chat");
        };
        asio::co_spawn(co_await asio::this_coro::executor, ask(), asio::detached);
        auto slow = step(milliseconds(60'000));
        co_return co_await unless_stopped(&stop, std::move(slow));
    };
    EXPECT_EQ(test::run_async(stopped()), std::nullopt);
}

asio::awaitable<void> stop_after(std::shared_ptr<TurnStops> stops, std::string chat, milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    stops->stop_chat(chat);
}

TEST(TurnStop, StopsAskedFromOtherThreadsEndEveryStepEitherWay) {
    // The stop is asked on another thread of a pool just as the step ends, or while it waits, or
    // before it begins: each turn ends, with the step's value or with nothing.
    auto stops = std::make_shared<TurnStops>();
    asio::thread_pool pool(4);
    std::vector<std::future<std::optional<int>>> ends;
    for (int round = 0; round < 400; ++round) {
        // (The round is a parameter: a coroutine lambda's captures die with the lambda.)
        auto turn = [](std::shared_ptr<TurnStops> all, int n) -> asio::awaitable<std::optional<int>> {
            const std::string chat = "chat-" + std::to_string(n);
            TurnStop stop(all, chat, co_await asio::this_coro::executor);
            asio::co_spawn(co_await asio::this_coro::executor, stop_after(all, chat, milliseconds(n % 3)), asio::detached);
            auto racing = step(milliseconds(n % 2 ? 1 : 60'000));
            co_return co_await unless_stopped(&stop, std::move(racing));
        };
        ends.push_back(asio::co_spawn(pool, turn(stops, round), asio::use_future));
    }
    for (int round = 0; round < 400; ++round) {
        ASSERT_EQ(ends[round].wait_for(std::chrono::seconds(20)), std::future_status::ready) << round;
        const std::optional<int> got = ends[round].get();
        if (round % 2 == 0) EXPECT_EQ(got, std::nullopt) << round;  // the minute-long step is stopped
        else EXPECT_TRUE(!got || *got == 5) << round;
    }
    pool.join();
}

}  // namespace
}  // namespace corvane

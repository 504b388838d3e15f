// A time limit on one awaited step.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<int> after(milliseconds wait, int value, bool fail = false) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (fail) throw Error("step failed");
    co_return value;
}

TEST(Deadline, AResultInTimeAFailureAtOnceAndNothingAfterTheLimit) {
    auto quick = [] () -> asio::awaitable<std::optional<int>> {
        auto step = after(milliseconds(1), 7);
        co_return co_await within(milliseconds(5000), std::move(step));
    };
    EXPECT_EQ(test::run_async(quick()), 7);

    const auto start = std::chrono::steady_clock::now();
    auto failing = [] () -> asio::awaitable<std::optional<int>> {
        auto step = after(milliseconds(1), 0, true);
        co_return co_await within(milliseconds(5000), std::move(step));
    };
    EXPECT_THROW(test::run_async(failing()), Error);
    // A failure is not held back until the limit (the limit is far longer than any run).
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));

    auto slow = [] () -> asio::awaitable<std::optional<int>> {
        auto step = after(milliseconds(60'000), 1);
        co_return co_await within(milliseconds(10), std::move(step));
    };
    // The slow step is cancelled, so the runner ends instead of waiting a minute.
    EXPECT_EQ(test::run_async(slow()), std::nullopt);
}

TEST(Deadline, LimitsOnAPoolAndOnAStrandEndEitherWayAndACancelledCallerEndsItsStep) {
    // The limit and the step fall due together on threads of a pool, with and without a strand
    // around the caller: each call ends with the step's value or with nothing, never both or neither.
    asio::thread_pool pool(6);
    for (const bool on_strand : {false, true}) {
        SCOPED_TRACE(on_strand ? "on a strand" : "on the pool");
        std::vector<std::future<std::optional<int>>> ends;
        for (int round = 0; round < 600; ++round) {
            // (The round is a parameter: a coroutine lambda's captures die with the lambda.)
            auto run = [](int n) -> asio::awaitable<std::optional<int>> {
                auto step = after(milliseconds(n % 2), n);
                co_return co_await within(milliseconds((n + 1) % 2), std::move(step));
            };
            if (on_strand)
                ends.push_back(asio::co_spawn(asio::make_strand(pool), run(round), asio::use_future));
            else
                ends.push_back(asio::co_spawn(pool, run(round), asio::use_future));
        }
        for (int round = 0; round < 600; ++round) {
            const std::optional<int> got = ends[round].get();
            EXPECT_TRUE(!got || *got == round) << round;
        }
    }

    // The caller's cancellation reaches the step: a minute's step under a minute's limit ends at once.
    asio::cancellation_signal cancel;
    auto run = []() -> asio::awaitable<std::optional<int>> {
        auto step = after(milliseconds(60'000), 1);
        co_return co_await within(milliseconds(60'000), std::move(step));
    };
    auto strand = asio::make_strand(pool);
    auto ended = asio::co_spawn(strand, run(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::steady_timer wait(strand, milliseconds(20));
    wait.async_wait([&](const boost::system::error_code&) { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_ANY_THROW(ended.get());
    pool.join();
}

}  // namespace
}  // namespace corvane

/*
 * Checks gather_all, which awaits a list of coroutines and returns an entry for each, with either
 * its value or the exception that ended it. The steps wait on timers of different lengths, so they
 * finish in another order than they were listed, and the checks go by index. One test uses
 * run_async with a failing step and an empty list, the other repeats the gathering on a thread
 * pool.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/gather.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// Ends after `ms` (so the steps end in another order than given), or throws when `ms` is negative.
asio::awaitable<std::string> step(int ms, std::string value) {
    // An awaitable does not start until it is awaited, so this throws while gather_all runs the
    // step and not while the list is built.
    if (ms < 0) throw std::runtime_error("step " + value + " failed");
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

TEST(Gather, OutcomesComeInTheGivenOrderWithEachFailureInItsPlace) {
    auto outcomes = test::run_async([]() -> asio::awaitable<std::vector<Gathered<std::string>>> {
        std::vector<asio::awaitable<std::string>> steps;
        steps.push_back(step(30, "a"));
        steps.push_back(step(-1, "b"));
        steps.push_back(step(0, "c"));
        steps.push_back(step(10, "d"));
        co_return co_await gather_all(std::move(steps));
    }());
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].value, "a");
    EXPECT_FALSE(outcomes[1].value);
    ASSERT_TRUE(outcomes[1].failure);
    // Rethrowing a null exception_ptr is undefined, hence the ASSERT before it.
    EXPECT_THROW(std::rethrow_exception(outcomes[1].failure), std::runtime_error);
    EXPECT_EQ(outcomes[2].value, "c");
    EXPECT_EQ(outcomes[3].value, "d");

    // With no steps there is no last one to end the wait, yet the call must still return.
    EXPECT_TRUE(test::run_async(gather_all(std::vector<asio::awaitable<std::string>>{})).empty());
}

TEST(Gather, StepsRunningOnSeveralThreadsAllReachTheirPlace) {
    // On a pool the steps run and end on several threads at once, racing to be the last.
    asio::thread_pool pool(4);
    for (int round = 0; round < 50; ++round) {
        auto done = asio::co_spawn(
            pool,
            []() -> asio::awaitable<std::vector<Gathered<std::string>>> {
                std::vector<asio::awaitable<std::string>> steps;
                // The delays are 0, 1, 2, 0, 1, 2, 0, 1 ms, so several steps fall due together.
                for (int i = 0; i < 8; ++i) steps.push_back(step(i % 3, std::to_string(i)));
                co_return co_await gather_all(std::move(steps));
            },
            asio::use_future);
        auto outcomes = done.get();
        ASSERT_EQ(outcomes.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(outcomes[i].value, std::to_string(i));
    }
}

}  // namespace
}  // namespace corvane

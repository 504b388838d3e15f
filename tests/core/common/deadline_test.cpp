// A time limit on one awaited step.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace
}  // namespace corvane

// The blocking pool and run_blocking.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

using test::run_async;

TEST(RunBlocking, GivesTheJobsResultOrItsError) {
    BlockingPool pool(2);
    auto value = [&]() -> boost::asio::awaitable<int> {
        auto job = [] { return 42; };
        co_return co_await run_blocking(pool, std::move(job));
    };
    EXPECT_EQ(run_async(value()), 42);
    auto failing = [&]() -> boost::asio::awaitable<int> {
        auto job = []() -> int { throw Error("disk full"); };
        co_return co_await run_blocking(pool, std::move(job));
    };
    EXPECT_EQ(test::error_of([&] { run_async(failing()); }), "disk full");
    auto strange = [&]() -> boost::asio::awaitable<void> {
        auto job = [] { throw 7; };
        co_await run_blocking(pool, std::move(job));
    };
    EXPECT_EQ(test::error_of([&] { run_async(strange()); }), "background task failed");
}

}  // namespace
}  // namespace corvane

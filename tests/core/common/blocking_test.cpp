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

// What a job holds is let go on the pool before its caller resumes: the caller may then drop the last
// reference itself (a pool destroyed by its own worker would try to join that worker).
TEST(RunBlocking, TheJobIsGoneBeforeItsCallerResumes) {
    auto pool = std::make_shared<BlockingPool>(2);
    for (int i = 0; i < 200; ++i) {
        auto held = std::make_shared<int>(i);
        auto value = [&]() -> boost::asio::awaitable<int> {
            auto job = [held, pool] { return *held; };
            co_return co_await run_blocking(*pool, std::move(job));
        };
        EXPECT_EQ(run_async(value()), i);
        EXPECT_EQ(held.use_count(), 1) << i;
    }
    EXPECT_EQ(pool.use_count(), 1);
}

}  // namespace
}  // namespace corvane

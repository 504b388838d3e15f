// The fair reader-writer lock for coroutines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/async_shared.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> order;

    // Two readers share the lock.
    ASSERT_TRUE(lock.try_lock_shared());
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();

    auto writer = [&]() -> asio::awaitable<void> {
        co_await lock.lock();
        order.push_back("writer");
        lock.unlock();
    };
    auto late_reader = [&]() -> asio::awaitable<void> {
        co_await lock.lock_shared();
        order.push_back("late reader");
        lock.unlock_shared();
    };
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, late_reader(), asio::detached);
    io.poll();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(lock.try_lock_shared());  // a writer waits: newcomers queue behind it

    lock.unlock_shared();
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(AsyncRwLock, ReadersQueuedTogetherAreLetInTogether) {
    asio::io_context io;
    AsyncShared<int> value(0);
    auto write = value.write_blocking();
    int inside = 0, most_inside = 0;
    auto reader = [&]() -> asio::awaitable<void> {
        auto guard = co_await value.read();
        most_inside = std::max(most_inside, ++inside);
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        --inside;
        EXPECT_EQ(*guard, 7);
    };
    asio::co_spawn(io, reader(), asio::detached);
    asio::co_spawn(io, reader(), asio::detached);
    io.poll();
    *write = 7;
    write.release();
    io.restart();
    io.run();
    EXPECT_EQ(most_inside, 2);
}

}  // namespace
}  // namespace corvane

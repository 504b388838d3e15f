// The fair reader-writer lock for coroutines, and the fixed number of places.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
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

TEST(AsyncSlots, AtMostTheCountHoldAndTheOthersWaitInArrivalOrder) {
    asio::io_context io;
    auto slots = std::make_shared<AsyncSlots>(2);
    std::vector<int> order;
    std::map<int, AsyncSlots::Hold> held;
    auto taker = [&](int i) -> asio::awaitable<void> {
        AsyncSlots::Hold hold = co_await slots->take();
        order.push_back(i);
        held.emplace(i, std::move(hold));
    };
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, taker(i), asio::detached);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(slots->waiting(), 3u);

    // A place given back goes to the first that waits.
    held.erase(1);
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    held.erase(0);
    held.erase(2);
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(slots->waiting(), 0u);

    // With every place given back, as many as the count get one at once again.
    held.clear();
    asio::co_spawn(io, taker(5), asio::detached);
    asio::co_spawn(io, taker(6), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(order.size(), 7u);
    EXPECT_EQ(slots->waiting(), 0u);
}

}  // namespace
}  // namespace corvane

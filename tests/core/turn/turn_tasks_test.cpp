#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/turn/turn_tasks.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// A task that is cancelled and ends in order (as a turn does: it saves what it has and returns), and
// one that ends with the cancellation's error: neither may throw out of the runtime's threads, and a
// task started after the stop never runs.
TEST(TurnTasks, CancelledTasksEndWithoutTakingTheRuntimeDown) {
    for (const bool swallow : {true, false}) {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread thread([&] { io.run(); });
        auto tasks = std::make_shared<TurnTasks>();
        TurnTasks::Strand strand = asio::make_strand(io.get_executor());
        std::atomic<int> waiting = 0;
        auto task = [](std::atomic<int>& waiting, bool swallow) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            ++waiting;
            try {
                co_await timer.async_wait(asio::use_awaitable);
            } catch (const boost::system::system_error&) {
                if (!swallow) throw;
            }
        };
        for (int i = 0; i < 4; ++i) tasks->spawn(strand, task(waiting, swallow));
        while (waiting < 4) std::this_thread::yield();
        EXPECT_TRUE(tasks->stop_all(std::chrono::seconds(10))) << swallow;
        EXPECT_EQ(tasks->running(), 0u);
        tasks->spawn(strand, task(waiting, swallow));
        EXPECT_TRUE(tasks->stop_all(std::chrono::seconds(10))) << swallow;
        work.reset();
        thread.join();
    }
}

}  // namespace
}  // namespace corvane

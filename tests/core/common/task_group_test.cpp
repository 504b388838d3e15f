// The task group: a task counts until its coroutine is gone (also when its io_context destroys it
// unfinished), one task or all are cancelled on their own executors, and the waits for their end.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/task_group.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits an hour, or until it is cancelled.
asio::awaitable<void> wait_an_hour(std::atomic<int>& waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    ++waiting;
    co_await timer.async_wait(asio::use_awaitable);
}

// Cancelled, it goes on for `after` before it ends.
asio::awaitable<void> slow_to_end(std::atomic<int>& waiting, std::chrono::milliseconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    ++waiting;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await asio::this_coro::reset_cancellation_state();
    timer.expires_after(after);
    co_await timer.async_wait(asio::use_awaitable);
}

// The runtime of one test: an io_context run by a thread of its own until the test ends.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Runtime() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

// The sanitized build caught this: a task cut off by its runtime's end left its entry, with its
// strand, in the group, and the strand was let go of after the io_context's strand service was gone.
TEST(TaskGroup, ATaskCutOffByItsRuntimesEndGoesWithIt) {
    auto tasks = std::make_shared<TaskGroup>();
    std::atomic<int> waiting = 0;
    {
        asio::io_context io;
        tasks->spawn(asio::make_strand(io.get_executor()), wait_an_hour(waiting));
        tasks->spawn(io.get_executor(), wait_an_hour(waiting));
        while (waiting < 2) io.run_one();
        tasks->stop();  // the cancellations are posted; the runtime never runs them
        tasks->spawn(asio::make_strand(io.get_executor()), wait_an_hour(waiting));  // never started
        EXPECT_EQ(tasks->running(), 3u);
    }
    EXPECT_EQ(tasks->running(), 0u);
    tasks.reset();  // nothing of a task is left to let go of
}

TEST(TaskGroup, OneTaskOrAllAreCancelledAndWaitedFor) {
    Runtime runtime;
    auto tasks = std::make_shared<TaskGroup>();
    std::atomic<int> waiting = 0;
    const TaskGroup::Id first = tasks->spawn(asio::make_strand(runtime.io.get_executor()), wait_an_hour(waiting));
    const TaskGroup::Id second = tasks->spawn(asio::make_strand(runtime.io.get_executor()), wait_an_hour(waiting));
    EXPECT_FALSE(runtime.run(tasks->wait_ended({first}, 0ms)));
    tasks->cancel(first);
    EXPECT_TRUE(runtime.run(tasks->wait_ended({first}, 10s)));
    EXPECT_FALSE(tasks->running(first));
    EXPECT_TRUE(tasks->running(second));
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_TRUE(runtime.run(tasks->wait_ended({}, 0ms)));  // no task named: none to wait for

    // After the stop, a task started later never runs, and is waited for too; so is one cancelled
    // before its coroutine began.
    tasks->stop();
    tasks->spawn(runtime.io.get_executor(), wait_an_hour(waiting));
    EXPECT_TRUE(runtime.run(tasks->wait_ended(10s)));
    EXPECT_EQ(tasks->running(), 0u);
    EXPECT_EQ(waiting.load(), 2);
    auto more = std::make_shared<TaskGroup>();
    asio::io_context later;
    const TaskGroup::Id unstarted = more->spawn(later.get_executor(), wait_an_hour(waiting));
    more->cancel(unstarted);
    later.run();
    EXPECT_EQ(more->running(), 0u);
    EXPECT_EQ(waiting.load(), 2);
}

TEST(TaskGroup, AWaitEndsAtItsLimitWhileATaskStillRuns) {
    Runtime runtime;
    auto tasks = std::make_shared<TaskGroup>();
    std::atomic<int> waiting = 0;
    tasks->spawn(runtime.io.get_executor(), slow_to_end(waiting, 1s));
    tasks->spawn(runtime.io.get_executor(), wait_an_hour(waiting));
    while (waiting < 2) std::this_thread::yield();
    tasks->stop();
    // The slow task needs a second past its cancellation; the quick one has ended long before.
    EXPECT_FALSE(runtime.run(tasks->wait_ended(50ms)));
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_TRUE(runtime.run(tasks->wait_ended(10s)));
    EXPECT_EQ(tasks->running(), 0u);
    // The blocking form, from this thread.
    tasks->spawn(runtime.io.get_executor(), wait_an_hour(waiting));
    EXPECT_TRUE(tasks->stop_all(10s));
}

// Ends at once, or throws `failure` when given.
asio::awaitable<void> ends_at_once(const char* failure) {
    if (failure) throw std::runtime_error(failure);
    co_return;
}

// run: the waiter gets the task's own outcome, while the task is the group's, so the group's stop
// ends it (and the waiter then hears it was stopped) and a cancelled waiter takes its task along.
TEST(TaskGroup, ATaskRunAndWaitedForIsTheGroupsWork) {
    Runtime runtime;
    auto tasks = std::make_shared<TaskGroup>();
    std::atomic<int> waiting = 0;

    EXPECT_TRUE(runtime.run(tasks->run(runtime.io.get_executor(), ends_at_once(nullptr))));
    try {
        runtime.run(tasks->run(asio::make_strand(runtime.io.get_executor()), ends_at_once("it failed")));
        ADD_FAILURE() << "the task's failure was not rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "it failed");
    }

    // A cancelled waiter cancels its task.
    asio::cancellation_signal cancel_waiter;
    auto waiter = asio::co_spawn(runtime.io, tasks->run(runtime.io.get_executor(), wait_an_hour(waiting)),
                                 asio::bind_cancellation_slot(cancel_waiter.slot(), asio::use_future));
    while (waiting < 1) std::this_thread::yield();
    EXPECT_EQ(tasks->running(), 1u);
    asio::post(runtime.io, [&] { cancel_waiter.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(waiter.get(), boost::system::system_error);
    EXPECT_TRUE(runtime.run(tasks->wait_ended(10s)));

    // The group's stop ends a task under way, and its waiter hears that it was stopped; a task run
    // after the stop never runs.
    auto stopped = asio::co_spawn(runtime.io, tasks->run(runtime.io.get_executor(), wait_an_hour(waiting)),
                                  asio::use_future);
    while (waiting < 2) std::this_thread::yield();
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_TRUE(tasks->stop_all(10s));
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(runtime.run(tasks->run(runtime.io.get_executor(), wait_an_hour(waiting))));
    EXPECT_EQ(waiting.load(), 2);
    EXPECT_EQ(tasks->running(), 0u);
}

}  // namespace
}  // namespace corvane

// Tasks that belong to one owner (an engine state's background work, its agent turns, the node's
// own tasks): each runs as a task of its own on the executor it was given, with a cancellation slot,
// and counts as running until its coroutine is gone, whether it ended or was destroyed with its
// io_context. Nothing of a task is kept past its coroutine, so a group may outlive the runtime its
// tasks ran on.
//
// The owner stops them all (stop: every task under way, and every later one, is cancelled) and then
// waits until they have ended (wait_ended from a coroutine, stop_all from a thread that may block),
// while the runtime still runs to unwind them. A cancellation is emitted on the task's own executor,
// so a task spawned on a strand hears it there.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace corvane {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
public:
    using Id = uint64_t;

    // Starts `task` on `executor`. A task cancelled before its coroutine began (after stop(), say)
    // never runs; it counts until its coroutine is gone as any other.
    Id spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

    // Starts `task` as spawn does and waits, without blocking the thread, until it has ended: work a
    // caller waits for that is still the owner's, so that the owner's stop ends it and its wait_ended
    // waits for it. True when the task ended by itself (what it threw is rethrown); false when the
    // group's cancellation reached it (stop or cancel), before it began (it never ran) or while it
    // ran (what it threw then is dropped). A cancellation of the waiting coroutine cancels the task
    // and ends the wait at once (operation_aborted); the task counts on until it has ended.
    boost::asio::awaitable<bool> run(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

    // Cancels one task; nothing when it has ended.
    void cancel(Id id);

    // Cancels every task under way and every later one.
    void stop();

    // stop(), then waits until every task has ended, at most `limit`; false when some still run. Call
    // it from a thread that is not one of the runtime's own, while the runtime still runs.
    bool stop_all(std::chrono::milliseconds limit);

    // Waits, without blocking the thread, until every task has ended (or every one of `ids`), at most
    // `limit`; false when some still run.
    boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit);
    boost::asio::awaitable<bool> wait_ended(std::vector<Id> ids, std::chrono::milliseconds limit);

    // The count of tasks under way; whether one of them is.
    std::size_t running() const;
    bool running(Id id) const;

private:
    struct Entry {
        boost::asio::any_io_executor executor;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        bool begun = false;           // the task's coroutine runs: a cancellation is emitted now
        bool cancel_wanted = false;   // cancelled before it began: it never runs
    };
    struct Ending;
    struct Wake;
    struct Outcome;
    // As the task's coroutine begins: false when it is cancelled already (and so never runs).
    bool begin(Id id);
    void ended(Id id);
    // All tasks when `ids` is null.
    boost::asio::awaitable<bool> wait_for(const std::vector<Id>* ids, std::chrono::milliseconds limit);

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable all_ended_;
    std::map<Id, Entry> running_;
    std::vector<std::weak_ptr<Wake>> waiters_;  // woken at every task's end
    Id next_id_ = 0;
    bool stopping_ = false;
};

}  // namespace corvane

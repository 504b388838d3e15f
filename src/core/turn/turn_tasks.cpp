#include "core/turn/turn_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane {

namespace asio = boost::asio;

namespace {

// A cancellation signal is emitted only on the strand of the task it belongs to.
void cancel_on(const TurnTasks::Strand& strand, std::shared_ptr<asio::cancellation_signal> signal) {
    asio::post(strand, [signal = std::move(signal)] { signal->emit(asio::cancellation_type::terminal); });
}

// The task, then a clean cancellation state. A task that is cancelled and still ends in order (a turn
// saves what it has and returns) leaves its coroutine's state cancelled; the spawn's own last step
// would then throw "operation canceled" where nothing catches it, out of the io thread's run().
asio::awaitable<void> run_to_end(asio::awaitable<void> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void TurnTasks::spawn(const Strand& strand, asio::awaitable<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        running_.emplace(id, Entry{strand, signal});
    }
    auto on_end = [self = shared_from_this(), id, signal](std::exception_ptr) { self->ended(id); };
    asio::co_spawn(strand, run_to_end(std::move(task)), asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
    // Read after the spawn: a stop_all between the entry above and the spawn may have emitted before
    // the task's slot was connected, which nobody would have heard.
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    if (stopping) cancel_on(strand, signal);  // runs after the task's first steps, on its strand
}

void TurnTasks::ended(uint64_t id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
    if (running_.empty()) all_ended_.notify_all();
}

bool TurnTasks::stop_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const auto& [id, entry] : running_) cancel_on(entry.strand, entry.signal);
    return all_ended_.wait_for(lock, limit, [this] { return running_.empty(); });
}

std::size_t TurnTasks::running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

}  // namespace corvane

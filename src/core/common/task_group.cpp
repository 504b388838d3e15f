#include "core/common/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/first_of.hpp"

namespace corvane {

namespace asio = boost::asio;

// Lives in the task's coroutine frame: the task stops counting when its frame goes, also when the
// frame is destroyed unfinished with its io_context. An entry never outlives its task, so no
// executor (a strand, say) is let go of after its io_context is gone.
struct TaskGroup::Ending {
    std::shared_ptr<TaskGroup> group;
    Id id;
    Ending(std::shared_ptr<TaskGroup> g, Id i) : group(std::move(g)), id(i) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() { group->ended(id); }
    bool begin() { return group->begin(id); }
};

// What a waiter of wait_ended is woken through, from whichever thread a task ends on.
struct TaskGroup::Wake {
    explicit Wake(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// What the waiter of run learns of its task's end, from whichever thread the task ends on: whether
// it ended by itself, and what it threw.
struct TaskGroup::Outcome {
    explicit Outcome(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::exception_ptr)> channel;
};

namespace {

// Held in the frame of a task of run: tells its waiter how the task ended as the frame goes, so also
// when the task never began (its frame is destroyed unrun) or its io_context destroys it unfinished.
// The waiter alone keeps the outcome alive: a waiter that has gone is told nothing.
template <class Outcome>
struct Report {
    std::weak_ptr<Outcome> to;
    bool by_itself = false;
    std::exception_ptr failure;
    explicit Report(std::weak_ptr<Outcome> o) : to(std::move(o)) {}
    Report(Report&&) = default;  // the moved-from one has no waiter left to tell
    Report& operator=(Report&&) = delete;
    ~Report() {
        if (auto outcome = to.lock()) outcome->channel.try_send(boost::system::error_code{}, by_itself, failure);
    }
};

template <class Outcome>
asio::awaitable<void> reported(asio::awaitable<void> task, Report<Outcome> report) {
    try {
        co_await std::move(task);
    } catch (...) {
        report.failure = std::current_exception();
    }
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    report.by_itself = state.cancelled() == asio::cancellation_type::none;
}

// A cancellation signal is emitted only on the executor of the task it belongs to.
void cancel_on(const asio::any_io_executor& executor, std::shared_ptr<asio::cancellation_signal> signal) {
    asio::post(executor, [signal = std::move(signal)] { signal->emit(asio::cancellation_type::terminal); });
}

// The task, with a cancellation state that is cancelled only while the task runs. The spawn's own
// steps around it (before it begins, after it ends) must never find their state cancelled: they
// would throw "operation canceled" where nothing catches it, out of the io thread's run(). So a
// cancellation is emitted only once the task has begun (before that, the task is left out), and the
// state is cleared, and closed to any later cancellation, as soon as it ends: a task that is
// cancelled and still ends in order (a turn saves what it has and returns) leaves it cancelled, and a
// cancellation may still arrive after the end (a stop just then).
template <class Ending>
asio::awaitable<void> run_to_end(asio::awaitable<void> task, std::unique_ptr<Ending> ending) {
    std::exception_ptr failure;
    if (ending->begin()) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TaskGroup::Id TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    Id id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        running_.emplace(id, Entry{executor, signal});
    }
    auto ending = std::make_unique<Ending>(shared_from_this(), id);
    // The completion handler keeps the signal alive for as long as the task may use its slot.
    auto on_end = [signal](std::exception_ptr) {};
    asio::co_spawn(executor, run_to_end(std::move(task), std::move(ending)),
                   asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
    return id;
}

asio::awaitable<bool> TaskGroup::run(asio::any_io_executor executor, asio::awaitable<void> task) {
    const std::shared_ptr<TaskGroup> self = shared_from_this();  // kept while the task is waited for
    auto outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor);
    Report<Outcome> report{outcome};
    const Id id = spawn(executor, reported(std::move(task), std::move(report)));
    auto received = outcome->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, by_itself, failure] = co_await std::move(received);
    if (ec) {
        // The waiter was cancelled: so is its task.
        cancel(id);
        throw boost::system::system_error(ec);
    }
    if (!by_itself) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

bool TaskGroup::begin(Id id) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    it->second.begun = true;
    return !stopping_ && !it->second.cancel_wanted;
}

void TaskGroup::ended(Id id) {
    Entry gone;
    std::vector<std::shared_ptr<Wake>> wakes;
    {
        std::lock_guard lock(mutex_);
        if (auto it = running_.find(id); it != running_.end()) {
            gone = std::move(it->second);
            running_.erase(it);
        }
        if (running_.empty()) all_ended_.notify_all();
        for (const auto& waiter : waiters_)
            if (auto wake = waiter.lock()) wakes.push_back(std::move(wake));
    }
    for (const auto& wake : wakes) wake->channel.try_send(boost::system::error_code{});
}

void TaskGroup::cancel(Id id) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto it = running_.find(id);
        if (it == running_.end()) return;
        if (!it->second.begun) {
            it->second.cancel_wanted = true;  // seen as it begins
            return;
        }
        entry = it->second;
    }
    cancel_on(entry.executor, entry.signal);
}

void TaskGroup::stop() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;  // a task that has not begun sees it as it begins
        for (const auto& [id, entry] : running_)
            if (entry.begun) entries.push_back(entry);
    }
    for (const Entry& entry : entries) cancel_on(entry.executor, entry.signal);
}

bool TaskGroup::stop_all(std::chrono::milliseconds limit) {
    stop();
    std::unique_lock lock(mutex_);
    return all_ended_.wait_for(lock, limit, [this] { return running_.empty(); });
}

asio::awaitable<bool> TaskGroup::wait_ended(std::chrono::milliseconds limit) {
    co_return co_await wait_for(nullptr, limit);
}

asio::awaitable<bool> TaskGroup::wait_ended(std::vector<Id> ids, std::chrono::milliseconds limit) {
    co_return co_await wait_for(&ids, limit);
}

asio::awaitable<bool> TaskGroup::wait_for(const std::vector<Id>* ids, std::chrono::milliseconds limit) {
    // Read under mutex_.
    auto done = [this, ids] {
        if (!ids) return running_.empty();
        for (Id id : *ids)
            if (running_.count(id)) return false;
        return true;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(executor);
    {
        std::lock_guard lock(mutex_);
        if (done()) co_return true;
        std::erase_if(waiters_, [](const std::weak_ptr<Wake>& w) { return w.expired(); });
        waiters_.push_back(wake);
    }
    asio::steady_timer deadline(executor, limit);
    for (;;) {
        auto received = wake->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        auto timed_out = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        auto woken = co_await first_of(std::move(received), std::move(timed_out));
        std::lock_guard lock(mutex_);
        if (done()) co_return true;
        if (woken.index() == 1) co_return false;
    }
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

bool TaskGroup::running(Id id) const {
    std::lock_guard lock(mutex_);
    return running_.count(id) != 0;
}

}  // namespace corvane

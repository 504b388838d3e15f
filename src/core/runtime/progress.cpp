/*
 * Links a background job to the one reader of its events through a bounded queue that both ends
 * share under a mutex. A push wakes the waiting reader, a read wakes the senders waiting for room,
 * and each woken coroutine looks at the queue again before it goes on. Waiting handlers are posted
 * only after the mutex is released. When the last sender goes, the reader drains the queue and
 * then sees the end; when the reader goes, the queue is emptied and the senders are freed.
 */
#include "core/runtime/progress.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane {

namespace asio = boost::asio;

struct ProgressChannelState {
    struct Waiter {
        asio::any_completion_handler<void()> handler;
        asio::any_io_executor executor;  // where the waiter resumes
    };

    // A room of 0 becomes 1: with 0, push_locked would refuse every event and send would wait
    // until the reader left.
    explicit ProgressChannelState(std::size_t room_) : room(room_ == 0 ? 1 : room_) {}

    // Guards everything below.
    std::mutex mutex;
    std::deque<nlohmann::json> queue;
    std::size_t room;
    bool senders_gone = false;
    bool reader_gone = false;
    // Coroutines parked until something changes. A wake-up takes the whole list: with room 1 and
    // two parked writers, one read wakes both, the first to push wins and the other parks again.
    std::vector<Waiter> readers;
    std::vector<Waiter> writers;

    static void wake(std::vector<Waiter>& waiters) {
        for (auto& w : waiters) asio::post(w.executor, std::move(w.handler));
        waiters.clear();
    }

    // Called with the mutex held; the caller wakes the readers after letting go.
    bool push_locked(nlohmann::json&& event, std::vector<Waiter>& to_wake) {
        // A refusal leaves the event unmoved, so send can try the same one again on its next
        // round.
        if (reader_gone || queue.size() >= room) return false;
        queue.push_back(std::move(event));
        to_wake.swap(readers);
        return true;
    }

    void end_of_senders() {
        std::vector<Waiter> to_wake;
        {
            std::lock_guard lock(mutex);
            senders_gone = true;
            // Writers need no wake-up here: send keeps a copy of the hold while it waits, so none
            // is parked when this runs.
            to_wake.swap(readers);
        }
        wake(to_wake);
    }
};

struct ProgressSender::Hold {
    explicit Hold(std::shared_ptr<ProgressChannelState> s) : state(std::move(s)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
        if (state) state->end_of_senders();
    }
    std::shared_ptr<ProgressChannelState> state;
};

ProgressSender::ProgressSender() {
    auto state = std::make_shared<ProgressChannelState>(1);
    // Nothing else owns the state yet, so the flag is set without the mutex. From then on offer
    // returns false and send returns at once.
    state->reader_gone = true;
    hold_ = std::make_shared<Hold>(std::move(state));
}

bool ProgressSender::offer(const nlohmann::json& event) const {
    auto& state = *hold_->state;
    std::vector<ProgressChannelState::Waiter> to_wake;
    bool queued;
    {
        std::lock_guard lock(state.mutex);
        nlohmann::json copy = event;
        queued = state.push_locked(std::move(copy), to_wake);
    }
    ProgressChannelState::wake(to_wake);
    return queued;
}

asio::awaitable<void> ProgressSender::send(nlohmann::json event) const {
    auto hold = hold_;  // the channel stays alive while this waits
    auto* state = hold->state.get();
    for (;;) {
        std::vector<ProgressChannelState::Waiter> to_wake;
        bool done;
        {
            std::lock_guard lock(state->mutex);
            done = state->reader_gone || state->push_locked(std::move(event), to_wake);
        }
        ProgressChannelState::wake(to_wake);
        if (done) co_return;
        // Named, holding a plain pointer: g++ 12 may destroy a temporary inside co_await twice.
        auto wait_for_room = [state](auto handler) {
            std::unique_lock lock(state->mutex);
            auto ex = asio::get_associated_executor(handler);
            // Looks again under the mutex, because the reader may have taken an event or left
            // since the push was refused; parking without this look could miss that wake-up and
            // wait forever.
            if (state->reader_gone || state->queue.size() < state->room) {
                lock.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            state->writers.push_back(ProgressChannelState::Waiter{std::move(handler), ex});
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait_for_room),
                                                                             asio::use_awaitable);
    }
}

ProgressReceiver::~ProgressReceiver() {
    close();
}

asio::awaitable<std::optional<nlohmann::json>> ProgressReceiver::next() {
    // Keeps the state alive across the waits even if the receiver is moved or destroyed meanwhile.
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto* s = state.get();
    for (;;) {
        std::vector<ProgressChannelState::Waiter> to_wake;
        std::optional<nlohmann::json> event;
        bool ended = false;
        {
            std::lock_guard lock(s->mutex);
            // The queue is looked at before the flags, so events queued before the last sender
            // went are still delivered: with 2 left, two calls return them and the third returns
            // nothing.
            if (!s->queue.empty()) {
                event = std::move(s->queue.front());
                s->queue.pop_front();
                to_wake.swap(s->writers);
            } else if (s->senders_gone || s->reader_gone) {
                ended = true;
            }
        }
        ProgressChannelState::wake(to_wake);
        if (event) co_return event;
        if (ended) co_return std::nullopt;
        auto wait_for_event = [s](auto handler) {
            std::unique_lock lock(s->mutex);
            auto ex = asio::get_associated_executor(handler);
            if (!s->queue.empty() || s->senders_gone || s->reader_gone) {
                lock.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            s->readers.push_back(ProgressChannelState::Waiter{std::move(handler), ex});
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait_for_event),
                                                                             asio::use_awaitable);
    }
}

void ProgressReceiver::close() {
    if (!state_) return;
    std::vector<ProgressChannelState::Waiter> readers, writers;
    {
        std::lock_guard lock(state_->mutex);
        state_->reader_gone = true;
        state_->queue.clear();
        readers.swap(state_->readers);
        writers.swap(state_->writers);
    }
    ProgressChannelState::wake(readers);
    ProgressChannelState::wake(writers);
}

ProgressChannel progress_channel(std::size_t room) {
    auto state = std::make_shared<ProgressChannelState>(room);
    // The receiver copies the pointer before the hold takes it over; the other way round it would
    // get null.
    ProgressReceiver receiver(state);
    ProgressSender sender(std::make_shared<ProgressSender::Hold>(std::move(state)));
    return ProgressChannel{std::move(sender), std::move(receiver)};
}

boost::asio::awaitable<void> send_status(const ProgressSender& progress, std::string status) {
    nlohmann::json event = {{"status", std::move(status)}};
    co_await progress.send(std::move(event));
}

boost::asio::awaitable<void> send_done(const ProgressSender& progress, std::string status) {
    nlohmann::json event = {{"done", true}, {"status", std::move(status)}};
    co_await progress.send(std::move(event));
}

boost::asio::awaitable<void> report_failure(boost::asio::awaitable<void> work, ProgressSender progress) {
    std::optional<std::string> failure;
    try {
        co_await std::move(work);
    } catch (const std::exception& e) {
        // Only the text is kept here, since co_await is not allowed inside a catch handler. The
        // by-value `progress` keeps the channel open until the event is sent, whatever senders the
        // work has already dropped.
        failure = e.what();
    }
    if (failure) {
        nlohmann::json event = {{"error", *failure}};
        co_await progress.send(std::move(event));
    }
}

}  // namespace corvane

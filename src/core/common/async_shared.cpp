/*
 * A reader-writer lock and a counter of places, both with a first-come queue that coroutines can
 * wait in without blocking a thread. Each keeps its state under its own mutex: a caller first
 * tries the quick way, and otherwise leaves a handler in the queue. Whoever releases passes
 * ownership on under that mutex, so a woken waiter already holds what it asked for and checks
 * nothing again. Handlers are posted or called only after the mutex is released.
 */
#include "core/common/async_shared.hpp"

#include <future>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

bool AsyncRwLock::try_lock_shared() {
    std::lock_guard lock(mutex_);
    // Queued waiters also refuse a newcomer; otherwise a steady flow of readers could keep a
    // waiting writer out forever.
    if (writer_ || !waiters_.empty()) return false;
    ++readers_;
    return true;
}

bool AsyncRwLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
    writer_ = true;
    return true;
}

// Hands the lock to the waiters at the front of the queue: one writer when the lock is free, or
// every reader up to the next writer while no writer holds it.
void AsyncRwLock::grant_locked(std::vector<Waiter>& granted) {
    // With the queue reader, reader, writer, reader and a free lock, the first two are granted and
    // readers_ becomes 2. The writer goes in alone after both leave, and the last reader after the
    // writer.
    while (!waiters_.empty()) {
        Waiter& front = waiters_.front();
        if (front.writer) {
            if (writer_ || readers_ > 0) return;
            writer_ = true;
            granted.push_back(std::move(front));
            waiters_.pop_front();
            return;
        }
        if (writer_) return;
        ++readers_;
        granted.push_back(std::move(front));
        waiters_.pop_front();
    }
}

// Resumes the granted waiters; called without the mutex held.
void AsyncRwLock::run(std::vector<Waiter>& granted) {
    for (auto& w : granted) {
        // Posting resumes a coroutine on its own executor, not inside the releasing caller's
        // stack.
        if (w.executor)
            asio::post(*w.executor, std::move(w.handler));
        else
            std::move(w.handler)();
    }
}

void AsyncRwLock::enqueue(Waiter waiter) {
    std::vector<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back(std::move(waiter));
        // The lock may have been let go between the caller's failed try and this push. Without a
        // grant here the waiter could sleep with nobody left to wake it.
        grant_locked(granted);
    }
    run(granted);
}

asio::awaitable<void> AsyncRwLock::lock_shared() {
    if (try_lock_shared()) co_return;
    auto initiate = [this](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        enqueue(Waiter{false, std::move(handler), std::move(ex)});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

asio::awaitable<void> AsyncRwLock::lock() {
    if (try_lock()) co_return;
    auto initiate = [this](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        enqueue(Waiter{true, std::move(handler), std::move(ex)});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

// A blocking waiter is granted on the thread that lets go of the lock; it only wakes this thread.
void AsyncRwLock::lock_shared_blocking() {
    if (try_lock_shared()) return;
    // The handler shares ownership of the promise, since this thread may wake and return while
    // set_value is still finishing on the other one.
    auto granted = std::make_shared<std::promise<void>>();
    auto done = granted->get_future();
    enqueue(Waiter{false, [granted] { granted->set_value(); }, std::nullopt});
    done.wait();
}

void AsyncRwLock::lock_blocking() {
    if (try_lock()) return;
    auto granted = std::make_shared<std::promise<void>>();
    auto done = granted->get_future();
    enqueue(Waiter{true, [granted] { granted->set_value(); }, std::nullopt});
    done.wait();
}

void AsyncRwLock::unlock_shared() {
    std::vector<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        if (readers_ > 0) --readers_;
        // While readers remain, only a writer can be at the front, so there is nothing to grant
        // before the count reaches zero.
        if (readers_ == 0) grant_locked(granted);
    }
    run(granted);
}

void AsyncRwLock::unlock() {
    std::vector<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        writer_ = false;
        grant_locked(granted);
    }
    run(granted);
}

bool AsyncSlots::try_take() {
    std::lock_guard lock(mutex_);
    if (free_ == 0 || !waiters_.empty()) return false;
    --free_;
    return true;
}

size_t AsyncSlots::waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// A place given back goes straight to the first waiter, if any.
void AsyncSlots::give_back() {
    std::optional<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        // free_ stays as it is: the place changes hands without being counted free, so try_take
        // cannot grab it in between.
        next.emplace(std::move(waiters_.front()));
        waiters_.pop_front();
    }
    asio::post(next->executor, std::move(next->handler));
}

asio::awaitable<AsyncSlots::Hold> AsyncSlots::take() {
    // Keeps the object alive while the coroutine waits, then moves into the Hold.
    auto self = shared_from_this();
    if (!try_take()) {
        auto initiate = [this](auto handler) {
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            std::vector<Waiter> granted;
            {
                std::lock_guard lock(mutex_);
                // Looks again under the mutex, because a place given back since try_take found no
                // waiter and only raised free_.
                if (free_ > 0 && waiters_.empty()) {
                    --free_;
                    granted.push_back(Waiter{std::move(handler), std::move(ex)});
                } else {
                    waiters_.push_back(Waiter{std::move(handler), std::move(ex)});
                }
            }
            for (auto& w : granted) asio::post(w.executor, std::move(w.handler));
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
    }
    co_return Hold(std::move(self));
}

std::optional<AsyncSlots::Hold> AsyncSlots::try_hold() {
    if (!try_take()) return std::nullopt;
    return Hold(shared_from_this());
}

// The place is a parameter, so it lives in the coroutine's frame until the work ends, even by an
// exception.
asio::awaitable<void> run_holding(AsyncSlots::Hold place, asio::awaitable<void> work) {
    co_await std::move(work);
}

boost::asio::awaitable<ExclusiveHold> hold_exclusive(AsyncRwLock* lock) {
    // A null lock means nothing to exclude: the hold comes back empty without waiting.
    if (!lock) co_return ExclusiveHold();
    co_await lock->lock();
    co_return ExclusiveHold(lock);
}

}  // namespace corvane

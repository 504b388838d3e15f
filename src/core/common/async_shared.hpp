// A fair reader-writer lock for coroutines, and a value kept behind one. Waiting never blocks the
// thread; waiters are served in arrival order, so a waiting writer holds back the readers after it.
#pragma once
#include <deque>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

// A fair reader-writer lock for coroutines: waiting never blocks the thread, and waiters are served
// in arrival order, so a waiting writer holds back the readers that come after it. A waiting
// coroutine resumes on its own executor.
class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<void> lock_shared();
    boost::asio::awaitable<void> lock();
    // The same for a thread that may block (a blocking-pool worker, start-up, tests); never call these
    // on a thread of the async runtime.
    void lock_shared_blocking();
    void lock_blocking();
    // Without waiting; false when the lock is taken or others wait for it.
    bool try_lock_shared();
    bool try_lock();
    void unlock_shared();
    void unlock();

private:
    // Made whole and only ever moved by construction: any_completion_handler's move assignment
    // cannot be used in this Boost.
    struct Waiter {
        bool writer = false;
        boost::asio::any_completion_handler<void()> handler;
        std::optional<boost::asio::any_io_executor> executor;  // none: run on the thread that grants
    };
    void enqueue(Waiter waiter);
    void grant_locked(std::vector<Waiter>& granted);
    static void run(std::vector<Waiter>& granted);

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

// An exclusive hold on an AsyncRwLock, let go when destroyed or released. An empty hold holds nothing.
class ExclusiveHold {
public:
    ExclusiveHold() = default;
    explicit ExclusiveHold(AsyncRwLock* lock) : lock_(lock) {}
    ExclusiveHold(ExclusiveHold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ExclusiveHold& operator=(ExclusiveHold&&) = delete;
    ExclusiveHold(const ExclusiveHold&) = delete;
    ~ExclusiveHold() { release(); }
    void release() {
        if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

private:
    AsyncRwLock* lock_ = nullptr;
};

// Waits for the lock exclusively; a null lock gives an empty hold at once.
boost::asio::awaitable<ExclusiveHold> hold_exclusive(AsyncRwLock* lock);

// A fixed number of places for coroutines: at most `count` holds at once, the others waiting in
// arrival order. A hold keeps the places alive and gives its place back when destroyed (a waiting
// coroutine resumes on its own executor); moved into a task, it is given back however that task ends.
class AsyncSlots : public std::enable_shared_from_this<AsyncSlots> {
public:
    explicit AsyncSlots(size_t count) : free_(count) {}
    AsyncSlots(const AsyncSlots&) = delete;
    AsyncSlots& operator=(const AsyncSlots&) = delete;

    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept : slots_(std::move(other.slots_)) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold() {
            if (slots_) slots_->give_back();
        }

    private:
        friend class AsyncSlots;
        explicit Hold(std::shared_ptr<AsyncSlots> slots) : slots_(std::move(slots)) {}
        std::shared_ptr<AsyncSlots> slots_;
    };

    // Waits for a place; the object must be owned by a shared_ptr.
    boost::asio::awaitable<Hold> take();
    // A place now, or nothing (never waiting) when none is free or others wait for one; the object
    // must be owned by a shared_ptr.
    std::optional<Hold> try_hold();
    // How many wait for a place now.
    size_t waiting();

private:
    struct Waiter {
        boost::asio::any_completion_handler<void()> handler;
        boost::asio::any_io_executor executor;
    };
    bool try_take();
    void give_back();

    std::mutex mutex_;
    size_t free_;
    std::deque<Waiter> waiters_;
};

// Runs `work` while keeping `place`, which is given back when the work ends, however it ends.
boost::asio::awaitable<void> run_holding(AsyncSlots::Hold place, boost::asio::awaitable<void> work);

template <class T>
class AsyncShared;

// The read side of an AsyncShared value; let go when destroyed.
template <class T>
class ReadGuard {
public:
    ReadGuard(const T* value, AsyncRwLock* lock) : value_(value), lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : value_(other.value_), lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    void release() {
        if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
    }

private:
    const T* value_;
    AsyncRwLock* lock_;
};

// The write side of an AsyncShared value; let go when destroyed.
template <class T>
class WriteGuard {
public:
    explicit WriteGuard(AsyncShared<T>* owner) : owner_(owner) {}
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void release() {
        if (owner_) std::exchange(owner_, nullptr)->release_write();
    }

private:
    AsyncShared<T>* owner_;
};

// A value behind an AsyncRwLock.
template <class T>
class AsyncShared {
public:
    explicit AsyncShared(T value) : value_(std::move(value)) {}

    boost::asio::awaitable<ReadGuard<T>> read() {
        co_await lock_.lock_shared();
        ReadGuard<T> guard(&value_, &lock_);
        co_return std::move(guard);
    }
    boost::asio::awaitable<WriteGuard<T>> write() {
        co_await lock_.lock();
        WriteGuard<T> guard(this);
        co_return std::move(guard);
    }
    // For threads that may block; never on a thread of the async runtime.
    ReadGuard<T> read_blocking() {
        lock_.lock_shared_blocking();
        return ReadGuard<T>(&value_, &lock_);
    }
    WriteGuard<T> write_blocking() {
        lock_.lock_blocking();
        return WriteGuard<T>(this);
    }

    // Called with the new value as each write side is let go, before any other holder gets the lock.
    std::function<void(const T&)> after_write;

private:
    friend class WriteGuard<T>;
    void release_write() {
        if (after_write) after_write(value_);
        lock_.unlock();
    }

    T value_;
    AsyncRwLock lock_;
};

}  // namespace corvane

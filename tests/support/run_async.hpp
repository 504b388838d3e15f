// Running coroutines in the tests: run_async runs a coroutine to its end on the calling thread;
// IoLoop keeps one io_context for a whole test, for children and connections that outlive a call.
//
// Whatever hands a coroutine its result from another thread (a blocking-pool worker, the HTTP
// client's thread) is still inside asio::post for a moment after the coroutine has resumed: the
// context it posts to must not be destroyed in that moment. The node waits for its pool's jobs
// before its contexts go (src/server/THREADS.md); these runners do the same, each in its own way.
#pragma once
#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/blocking.hpp"

namespace corvane::test {

// The context run_async runs on: one for each thread that calls it, never destroyed. run_async is
// handed only the coroutine, not the pools or the client it uses, so it cannot wait for their
// threads; a context that is never destroyed needs no such wait, neither at the end of a call nor
// when the thread exits (a context destroyed with the thread is freed under a pool that lives on).
inline boost::asio::io_context& run_async_context() {
    thread_local auto* io = new boost::asio::io_context;  // never destroyed: see above
    return *io;
}

// Runs `work` to its end on the calling thread. Never called from inside the work it runs (the
// context is the thread's one).
template <typename T>
T run_async(boost::asio::awaitable<T> work) {
    boost::asio::io_context& io = run_async_context();
    io.restart();
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

// Runs coroutines on an io_context that lives as long as the fixture, so that connections made in
// one call can be used in the next.
class IoLoop {
public:
    IoLoop() = default;
    // For work that hands jobs to `blocking` (which must outlive the loop): the context goes only
    // once every job of the pool has handed its result back.
    explicit IoLoop(BlockingPool& blocking) : blocking_(&blocking) {}
    ~IoLoop() {
        if (blocking_) blocking_->wait_idle(std::chrono::seconds(30));
    }
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            io_.restart();
            io_.run_for(std::chrono::milliseconds(20));
        }
        return done.get();
    }
    // Lets queued work (closing connections, say) go on for a while.
    void settle(std::chrono::milliseconds time) {
        io_.restart();
        io_.run_for(time);
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    BlockingPool* blocking_ = nullptr;
};

}  // namespace corvane::test

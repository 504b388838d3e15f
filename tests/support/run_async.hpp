// Running coroutines in the tests: run_async runs a coroutine to its end on an io_context of its
// own; IoLoop keeps one io_context for a whole test, for children and connections that outlive a call.
#pragma once
#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::test {

template <typename T>
T run_async(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

// Runs coroutines on an io_context that lives as long as the fixture, so that connections made in
// one call can be used in the next.
class IoLoop {
public:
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
};

}  // namespace corvane::test

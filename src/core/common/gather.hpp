// Awaiting several steps at once: every step starts on the caller's executor, and the caller resumes
// once all of them have ended, with each one's value or exception in the order they were given.
//
// Written here rather than taken from asio's ranged parallel group, whose launch in this Boost reads
// its list of operations after the last one may already have completed and freed it.
#pragma once
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

// What one step ended with: a value, or the exception it threw.
template <class T>
struct Gathered {
    std::optional<T> value;
    std::exception_ptr failure;
};

namespace gather_detail {

template <class T, class Handler>
struct State {
    State(Handler h, size_t n) : handler(std::move(h)), outcomes(n), left(n) {}
    Handler handler;
    std::vector<Gathered<T>> outcomes;  // each slot written by its own step only
    std::atomic<size_t> left;

    // Called once per step, from whichever thread it ended on; the last one hands the outcomes to
    // the waiting caller on the caller's own executor.
    static void finish(const std::shared_ptr<State>& self) {
        if (self->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        auto executor = boost::asio::get_associated_executor(self->handler);
        boost::asio::dispatch(executor, [self]() mutable { std::move(self->handler)(std::move(self->outcomes)); });
    }
};

}  // namespace gather_detail

template <class T>
boost::asio::awaitable<std::vector<Gathered<T>>> gather_all(std::vector<boost::asio::awaitable<T>> steps) {
    namespace asio = boost::asio;
    if (steps.empty()) co_return std::vector<Gathered<T>>{};
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [&steps, executor](auto handler) {
        using S = gather_detail::State<T, decltype(handler)>;
        // Once the last step has ended (on another thread, maybe before this loop is through), the
        // caller resumes and its frame, which holds `steps` and this lambda, may be gone: the loop
        // works on copies of its own.
        std::vector<asio::awaitable<T>> taken = std::move(steps);
        const auto where = executor;
        const size_t count = taken.size();
        auto state = std::make_shared<S>(std::move(handler), count);
        for (size_t i = 0; i < count; ++i) {
            asio::co_spawn(where, std::move(taken[i]), [state, i](std::exception_ptr failure, T value) {
                if (failure)
                    state->outcomes[i].failure = std::move(failure);
                else
                    state->outcomes[i].value.emplace(std::move(value));
                S::finish(state);
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<Gathered<T>>)>(
        initiate, asio::use_awaitable);
}

}  // namespace corvane

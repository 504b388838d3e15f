// A time limit on one awaited step: the step's result when it ends in time, nothing when the limit
// passes first. The step is cancelled then (the HTTP client and timers honour cancellation), so
// nothing of it runs on unseen. An exception of a step that ends in time is rethrown at once.
#pragma once
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace deadline_detail {

// The step's outcome as a value: the "||" of two awaitables waits for one that succeeds, so a
// failure must not leave the step as an exception.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};

template <class T>
boost::asio::awaitable<Outcome<T>> settle(boost::asio::awaitable<T> step) {
    Outcome<T> out;
    try {
        out.value.emplace(co_await std::move(step));
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

}  // namespace deadline_detail

// Name the step before the co_await (`auto step = call(); co_await within(limit, std::move(step));`).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> step) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto settled = deadline_detail::settle(std::move(step));
    auto time_wait = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(settled) || std::move(time_wait));
    if (first.index() != 0) co_return std::nullopt;
    deadline_detail::Outcome<T> outcome = std::move(std::get<0>(first));
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return std::move(outcome.value);
}

}  // namespace corvane

// A time limit on one awaited step: the step's result when it ends in time, nothing when the limit
// passes first. The step is cancelled then (the HTTP client and timers honour cancellation), so
// nothing of it runs on unseen. An exception of a step that ends in time is rethrown at once.
#pragma once
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/first_of.hpp"

namespace corvane {

// Name the step before the co_await (`auto step = call(); co_await within(limit, std::move(step));`).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> step) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto time_wait = timer.async_wait(asio::use_awaitable);
    auto first = co_await first_of(std::move(step), std::move(time_wait));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(first)));
}

}  // namespace corvane

// A time limit on one awaited step: the step's result when it ends in time, nothing when the limit
// passes first. The step is cancelled then (the HTTP client and timers honour cancellation) and
// awaited, so nothing of it runs on unseen. An exception of a step that ends in time is rethrown at once.
#pragma once
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/first_of.hpp"

namespace corvane {

namespace deadline_detail {

// The limit's timer and the step's signal, touched only on the serial executor the step runs on.
struct Limit {
    explicit Limit(const boost::asio::any_io_executor& serial) : timer(serial) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal signal;
    bool passed = false;  // the limit passed before the step ended, and cancelled it
    bool ended = false;
};

// Runs on the serial executor: arms the limit, then waits for the step, and disarms it.
template <class T>
boost::asio::awaitable<first_of_detail::Outcome<T>> limited(std::shared_ptr<Limit> limit,
                                                            std::chrono::milliseconds span,
                                                            boost::asio::awaitable<T> step) {
    limit->timer.expires_after(span);
    limit->timer.async_wait([limit](const boost::system::error_code& ec) {
        if (ec || limit->ended) return;
        limit->passed = true;
        limit->signal.emit(boost::asio::cancellation_type::terminal);
    });
    first_of_detail::Outcome<T> out = co_await first_of_detail::settle(std::move(step));
    limit->ended = true;
    limit->timer.cancel();
    co_return out;
}

}  // namespace deadline_detail

// Name the step before the co_await (`auto step = call(); co_await within(limit, std::move(step));`).
// The step runs with the limit's cancellation on the caller's strand (see first_of.hpp), so that a
// limit on every piece of a stream costs a timer, not a group of races.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> step) {
    namespace asio = boost::asio;
    auto serial = first_of_detail::serial_executor(co_await asio::this_coro::executor);
    auto state = std::make_shared<deadline_detail::Limit>(serial);
    std::shared_ptr<asio::cancellation_signal> signal(state, &state->signal);
    auto guarded = deadline_detail::limited(state, limit, std::move(step));
    first_of_detail::Outcome<T> out = co_await first_of_detail::cancellable_on(serial, std::move(signal), std::move(guarded));
    if (state->passed) co_return std::nullopt;
    if (out.failure) std::rethrow_exception(out.failure);
    co_return std::optional<T>(std::move(*out.value));
}

}  // namespace corvane

// Racing awaited steps: `first_of` resumes with the one that ends first (the others are cancelled
// and awaited before it resumes), `both_of` with the values of two steps that run side by side.
//
// The rule: steps are combined only through these two, never with asio's "||" and "&&" of
// awaitables on the caller's executor. asio's group of steps is not safe when its steps run on
// different threads of the io pool: one may end and free the group while it still starts the next.
// Here the group lives on a strand of its own, made over the caller's executor (so that a caller on
// a strand keeps its order), and nothing of it ever runs on two threads at once.
//
// A race against a wake that only cancels (a time limit, a Stop) costs less without a group: the
// step runs with a cancellation signal of its own on the caller's strand (or a strand made over the
// caller's executor), and the wake emits that signal there (`cancellable_on`, `serial_executor`).
//
// `first_of` gives the index of the step that ended first in its variant, void steps as
// std::monostate. A step that ends first with an exception has that exception rethrown (asio's
// "||" would wait on for another step to succeed). `both_of` rethrows the first failure of either
// after cancelling the other (asio's "&&" may throw the other's cancellation instead). Name the steps before the co_await
// (`auto a = read(); auto b = timer.async_wait(use_awaitable); co_await first_of(std::move(a), std::move(b));`).
#pragma once
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace first_of_detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A step's end as a value: asio's "||" waits for a step that succeeds, so a failure must not leave
// a step as an exception.
template <class T>
struct Outcome {
    std::optional<Value<T>> value;
    std::exception_ptr failure;
};

template <class T>
boost::asio::awaitable<Outcome<T>> settle(boost::asio::awaitable<T> step) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            out.value.emplace();
        } else {
            out.value.emplace(co_await std::move(step));
        }
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

template <class... T>
boost::asio::awaitable<std::variant<Outcome<T>...>> race(boost::asio::awaitable<Outcome<T>>... settled) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (... || std::move(settled));
}

template <class Result, size_t I = 0, class Raced>
Result unpack(Raced& raced) {
    if constexpr (I + 1 < std::variant_size_v<Raced>) {
        if (raced.index() != I) return unpack<Result, I + 1>(raced);
    }
    auto& outcome = std::get<I>(raced);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    return Result(std::in_place_index<I>, std::move(*outcome.value));
}

// A step's value in a box of its own, so that a void step has a value too.
template <class T>
struct Boxed {
    Value<T> value;
};

template <class T>
boost::asio::awaitable<Boxed<T>> box(boost::asio::awaitable<T> step) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(step);
        co_return Boxed<T>{};
    } else {
        Value<T> value = co_await std::move(step);
        co_return Boxed<T>{std::move(value)};
    }
}

// Both steps; the first failure cancels the other and is rethrown. (asio's "&&" throws the first
// step's exception, which after a failure of the second is only the news of its cancellation.)
template <class A, class B>
boost::asio::awaitable<std::tuple<Value<A>, Value<B>>> pair(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, failure_a, boxed_a, failure_b, boxed_b] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, box(std::move(a)), asio::deferred),
                                                         asio::co_spawn(ex, box(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    const std::exception_ptr failures[2] = {failure_a, failure_b};
    if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
    if (failures[order[1]]) std::rethrow_exception(failures[order[1]]);
    co_return std::tuple<Value<A>, Value<B>>{std::move(boxed_a.value), std::move(boxed_b.value)};
}

// Runs `work` on `serial` (an executor that never runs two things at once) with `signal`'s slot, and
// waits for it: emitting the signal on `serial` cancels the work, and so does a cancellation of the
// waiting coroutine, which is passed on. asio's own passing-on (co_spawn into another executor)
// posts a pointer into the waiting coroutine's cancellation slot to that executor; when the work
// ends meanwhile, the waiting coroutine resumes, frees its slot, and the posted emit reads freed
// memory. Here the posted emit holds the signal it emits on, and it runs on `serial`, where the
// work's own handler runs at once. When the caller runs on `serial` itself, the work starts and
// hands back its end without a trip through the executor's queue.
template <class R>
boost::asio::awaitable<R> cancellable_on(boost::asio::any_io_executor serial,
                                         std::shared_ptr<boost::asio::cancellation_signal> signal,
                                         boost::asio::awaitable<R> work) {
    namespace asio = boost::asio;
    asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
    if (outer.is_connected()) {
        outer.assign([signal, serial](asio::cancellation_type type) {
            asio::post(serial, [signal, type] { signal->emit(type); });
        });
    }
    auto spawned =
        asio::co_spawn(serial, std::move(work), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    R result = co_await std::move(spawned);
    co_return result;
}

template <class R>
boost::asio::awaitable<R> on_strand(boost::asio::strand<boost::asio::any_io_executor> strand,
                                    boost::asio::awaitable<R> work) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    co_return co_await cancellable_on(strand, std::move(signal), std::move(work));
}

// The caller's own strand when it runs on one, else a strand made over its executor.
inline boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    if (executor.target<asio::strand<asio::io_context::executor_type>>() ||
        executor.target<asio::strand<asio::any_io_executor>>())
        return executor;
    return asio::make_strand(executor);
}

}  // namespace first_of_detail

template <class... T>
    requires(sizeof...(T) >= 2)
boost::asio::awaitable<std::variant<first_of_detail::Value<T>...>> first_of(boost::asio::awaitable<T>... steps) {
    namespace asio = boost::asio;
    using Result = std::variant<first_of_detail::Value<T>...>;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = first_of_detail::race<T...>(first_of_detail::settle(std::move(steps))...);
    auto waited = first_of_detail::on_strand(strand, std::move(raced));
    auto first = co_await std::move(waited);
    co_return first_of_detail::unpack<Result>(first);
}

template <class A, class B>
boost::asio::awaitable<std::tuple<first_of_detail::Value<A>, first_of_detail::Value<B>>> both_of(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto paired = first_of_detail::pair(std::move(a), std::move(b));
    auto waited = first_of_detail::on_strand(strand, std::move(paired));
    auto both = co_await std::move(waited);
    co_return both;
}

}  // namespace corvane

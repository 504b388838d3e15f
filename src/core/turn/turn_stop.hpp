// The person's Stop for the turns under way. Every turn holds a stop of its own from the moment its
// chat and answering agent are settled until it ends, listed under its chat; stopping a chat asks
// each of its turns to stop. A turn that is asked ends at its next wait for the model or the person
// (the reply being read, a request being opened, an approval): what the model wrote so far is
// stored, no further tool runs and no further request is made, and it ends with its done event. A
// tool already running is not cut short; the turn ends after it. The table's mutex is held only to
// list, unlist or ask, never across a wait.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/common/first_of.hpp"

namespace corvane {

class TurnStop;

class TurnStops {
public:
    // Asks every turn of the chat under way here to stop; the count asked.
    size_t stop_chat(const std::string& chat_id);

private:
    friend class TurnStop;
    std::mutex mutex_;  // guards turns_
    std::multimap<std::string, TurnStop*> turns_;
};

// The stop of one turn, listed under its chat while it lives. Made and waited on by the turn's own
// task; asked from any thread.
class TurnStop {
public:
    TurnStop(std::shared_ptr<TurnStops> stops, std::string chat_id, const boost::asio::any_io_executor& executor);
    ~TurnStop();
    TurnStop(const TurnStop&) = delete;
    TurnStop& operator=(const TurnStop&) = delete;

    bool asked() const { return asked_.load(); }
    void ask();
    // Completes once the turn is asked to stop (at once when it was).
    boost::asio::awaitable<void> wait();

    // A step that the stop cancels when it is asked: its signal is emitted on `serial`, where the
    // step runs, and `fired` and `ended` are touched only there.
    struct Watch {
        explicit Watch(boost::asio::any_io_executor on) : serial(std::move(on)) {}
        boost::asio::any_io_executor serial;
        boost::asio::cancellation_signal signal;
        bool fired = false;  // the stop cancelled the step
        bool ended = false;
    };
    // From the step's own executor: a stop asked already (or later) fires the watch.
    void watch(const std::shared_ptr<Watch>& watch);
    void unwatch(const std::shared_ptr<Watch>& watch);

private:
    std::shared_ptr<TurnStops> stops_;
    std::string chat_id_;
    std::atomic<bool> asked_{false};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
    std::mutex watch_mutex_;  // guards watches_
    std::vector<std::shared_ptr<Watch>> watches_;
};

namespace stop_detail {

// Runs on the watch's serial executor: the step, watched by the stop while it runs.
template <class T>
boost::asio::awaitable<first_of_detail::Outcome<T>> watched(TurnStop* stop, std::shared_ptr<TurnStop::Watch> watch,
                                                            boost::asio::awaitable<T> step) {
    stop->watch(watch);
    first_of_detail::Outcome<T> out = co_await first_of_detail::settle(std::move(step));
    watch->ended = true;
    stop->unwatch(watch);
    co_return out;
}

}  // namespace stop_detail

// The step's result, or nothing when the turn is asked to stop first (the step is cancelled then, as
// the HTTP client and timers honour cancellation). Without a stop, the step alone. An exception of a
// step that ends first is rethrown. Name the step before the co_await.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(TurnStop* stop, boost::asio::awaitable<T> step) {
    if (!stop) {
        T value = co_await std::move(step);
        co_return std::optional<T>(std::move(value));
    }
    if (stop->asked()) co_return std::nullopt;
    // The stop cancels the step itself (no race of two steps for every piece of a reply).
    auto serial = first_of_detail::serial_executor(co_await boost::asio::this_coro::executor);
    auto watch = std::make_shared<TurnStop::Watch>(serial);
    std::shared_ptr<boost::asio::cancellation_signal> signal(watch, &watch->signal);
    auto watched = stop_detail::watched(stop, watch, std::move(step));
    first_of_detail::Outcome<T> out =
        co_await first_of_detail::cancellable_on(serial, std::move(signal), std::move(watched));
    if (watch->fired) co_return std::nullopt;
    if (out.failure) std::rethrow_exception(out.failure);
    co_return std::optional<T>(std::move(*out.value));
}

}  // namespace corvane

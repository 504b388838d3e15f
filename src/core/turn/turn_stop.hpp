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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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

private:
    std::shared_ptr<TurnStops> stops_;
    std::string chat_id_;
    std::atomic<bool> asked_{false};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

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
    auto stopped = stop->wait();
    auto first = co_await first_of(std::move(step), std::move(stopped));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(first)));
}

}  // namespace corvane

#include "core/turn/turn_stop.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

size_t TurnStops::stop_chat(const std::string& chat_id) {
    std::lock_guard lock(mutex_);
    auto [first, last] = turns_.equal_range(chat_id);
    size_t asked = 0;
    for (auto it = first; it != last; ++it, ++asked) it->second->ask();
    return asked;
}

TurnStop::TurnStop(std::shared_ptr<TurnStops> stops, std::string chat_id, const asio::any_io_executor& executor)
    : stops_(std::move(stops)), chat_id_(std::move(chat_id)), wake_(executor, 1) {
    std::lock_guard lock(stops_->mutex_);
    stops_->turns_.emplace(chat_id_, this);
}

TurnStop::~TurnStop() {
    std::lock_guard lock(stops_->mutex_);
    for (auto [it, last] = stops_->turns_.equal_range(chat_id_); it != last; ++it)
        if (it->second == this) {
            stops_->turns_.erase(it);
            break;
        }
}

namespace {

// Cancels the watched step on its own executor, unless it ended first or was cancelled already.
void fire(const std::shared_ptr<TurnStop::Watch>& watch) {
    asio::post(watch->serial, [watch] {
        if (watch->ended || watch->fired) return;
        watch->fired = true;
        watch->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace

void TurnStop::ask() {
    // The flag first: a wait or watch that begins after it finds the flag, one under way gets the wake.
    if (asked_.exchange(true)) return;
    wake_.try_send(boost::system::error_code{});
    std::vector<std::shared_ptr<Watch>> watching;
    {
        std::lock_guard lock(watch_mutex_);
        watching = watches_;
    }
    for (const auto& watch : watching) fire(watch);
}

void TurnStop::watch(const std::shared_ptr<Watch>& watch) {
    {
        std::lock_guard lock(watch_mutex_);
        watches_.push_back(watch);
    }
    if (asked_.load()) fire(watch);
}

void TurnStop::unwatch(const std::shared_ptr<Watch>& watch) {
    std::lock_guard lock(watch_mutex_);
    std::erase(watches_, watch);
}

asio::awaitable<void> TurnStop::wait() {
    if (asked_.load()) co_return;
    // Cancelled (the step it races ended first, or the runtime stops the turn): it ends all the same.
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace corvane

#include "core/turn/turn_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

EventSender::~EventSender() {
    if (!channel_) return;
    // A loop that ended without finishing (its task was dropped): the channel ends for the reader,
    // after the events sent so far, on the channel's strand. Never here: a loop left running past
    // the node's stop is destroyed with its io context, perhaps after the context has dropped the
    // channel's waiting reader, and the channel, which still counts that wait, would hand the end to
    // a reader that is gone. The strand of a context that is going drops what it is given, unrun.
    auto channel = std::move(channel_);
    asio::post(channel->strand, [channel] {
        if (!channel->channel.try_send(asio::error::eof, api::ChatEvent{})) channel->channel.close();
    });
}

asio::awaitable<bool> EventSender::send(api::ChatEvent event) {
    if (!channel_ || channel_->reader_gone.load()) co_return false;
    const boost::system::error_code none;
    auto [ec] = co_await channel_->channel.async_send(none, std::move(event), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> EventSender::finish() {
    auto channel = std::move(channel_);
    if (!channel || channel->reader_gone.load()) co_return;
    api::ChatEvent end;
    const boost::system::error_code eof = asio::error::eof;
    co_await channel->channel.async_send(eof, std::move(end), asio::as_tuple(asio::use_awaitable));
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        leave();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { leave(); }

void EventReceiver::leave() {
    if (!channel_) return;
    channel_->reader_gone.store(true);
    auto channel = std::move(channel_);
    asio::post(channel->strand, [channel] {
        channel->channel.cancel();
        channel->channel.close();
    });
}

asio::awaitable<std::optional<api::ChatEvent>> EventReceiver::next() {
    if (!channel_) co_return std::nullopt;
    auto [ec, event] = co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // The channel has ended, or this wait was cancelled (the reader's task is stopped): either
        // way this reader reads no more, and the sender is told so. A reader that went silently would
        // leave the loop's next send waiting for it for ever: asio's channel, once a waiting receive
        // is cancelled, holds every later send until a receive comes, its buffer empty or not.
        leave();
        co_return std::nullopt;
    }
    co_return std::move(event);
}

std::pair<EventSender, EventReceiver> make_turn_channel(const asio::any_io_executor& executor) {
    // A strand of its own on the runtime beneath the caller's (a connection's strand, often), so the
    // loop never waits behind the caller's other work.
    asio::any_io_executor base = executor;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) base = strand->get_inner_executor();
    auto channel = std::make_shared<TurnChannel>(asio::make_strand(base));
    return {EventSender(channel), EventReceiver(channel)};
}

}  // namespace corvane

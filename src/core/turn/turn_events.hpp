// The event channel of one turn: the agent loop sends the turn's ChatEvents, one reader takes them.
// It holds 64 events; a full channel holds the loop at its next send, and a reader that has gone
// makes the next send fail.
//
// The loop runs on the channel's strand. Both ends close the channel on that strand, so a send is
// either under way when the reader leaves (and is cancelled) or starts after (and fails): a loop never
// waits forever for a reader that has gone.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "core/turn/chat_event.hpp"

namespace corvane {

inline constexpr size_t kTurnChannelSize = 64;

struct TurnChannel {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, api::ChatEvent)>;
    explicit TurnChannel(boost::asio::strand<boost::asio::any_io_executor> s)
        : strand(std::move(s)), channel(strand, kTurnChannelSize) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    Channel channel;
    std::atomic<bool> reader_gone{false};
};

// The loop's end of the channel. The channel ends for the reader when the sender finishes or goes.
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<TurnChannel> channel) : channel_(std::move(channel)) {}
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&&) noexcept = default;
    ~EventSender();

    // Waits while the channel is full; false when the reader has gone.
    boost::asio::awaitable<bool> send(api::ChatEvent event);
    // Ends the channel after the events sent so far.
    boost::asio::awaitable<void> finish();
    const std::shared_ptr<TurnChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<TurnChannel> channel_;
};

// The reader's end. Dropping it tells the loop that nobody reads any more.
class EventReceiver {
public:
    EventReceiver() = default;
    explicit EventReceiver(std::shared_ptr<TurnChannel> channel) : channel_(std::move(channel)) {}
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    ~EventReceiver();

    // The next event; nothing once the channel has ended. A wait that is cancelled also gives
    // nothing, and the reader has gone then: the loop's sends no longer wait for it.
    boost::asio::awaitable<std::optional<api::ChatEvent>> next();

private:
    void leave();
    std::shared_ptr<TurnChannel> channel_;
};

// A new channel on a strand of `executor`, as its two ends.
std::pair<EventSender, EventReceiver> make_turn_channel(const boost::asio::any_io_executor& executor);

}  // namespace corvane

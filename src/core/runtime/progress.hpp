// The progress channel of a background job: a bounded queue of JSON events between the job, which
// holds the sending ends, and the one reader that streams them to the person.
//
// The job never stops because nobody listens: an offered event is dropped when the queue is full or
// the reader has gone, and a sent event waits for room only while the reader is still there. The
// reader sees the end of the channel once every copy of the sender is gone and the queue is empty.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct ProgressChannelState;

// A sending end. Copies share one hold on the channel; the channel ends for the reader when the
// last copy is destroyed.
class ProgressSender {
public:
    // A sender whose events go nowhere (the reader is already gone).
    ProgressSender();

    // Queues the event when there is room; false when it was dropped (queue full, reader gone).
    bool offer(const nlohmann::json& event) const;
    // Queues the event, waiting while the queue is full; an event for a reader that has gone (also
    // one that goes while this waits) is dropped without a failure.
    boost::asio::awaitable<void> send(nlohmann::json event) const;

    struct Hold;
    explicit ProgressSender(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}

private:
    std::shared_ptr<Hold> hold_;
};

// The reading end; one per channel.
class ProgressReceiver {
public:
    explicit ProgressReceiver(std::shared_ptr<ProgressChannelState> state) : state_(std::move(state)) {}
    ProgressReceiver(ProgressReceiver&&) noexcept = default;
    ProgressReceiver& operator=(ProgressReceiver&&) noexcept = default;
    ProgressReceiver(const ProgressReceiver&) = delete;
    ProgressReceiver& operator=(const ProgressReceiver&) = delete;
    // Leaving without close() closes the channel too.
    ~ProgressReceiver();

    // The next event in order; nothing once every sender is gone and no event is left.
    boost::asio::awaitable<std::optional<nlohmann::json>> next();
    // The reader leaves: queued events are dropped, waiting senders go on, later events are dropped.
    void close();

private:
    std::shared_ptr<ProgressChannelState> state_;
};

inline constexpr std::size_t kProgressRoom = 64;

struct ProgressChannel {
    ProgressSender sender;
    ProgressReceiver receiver;
};

// A new channel with room for `room` events.
ProgressChannel progress_channel(std::size_t room = kProgressRoom);

// Sends {"status": status}, or {"done": true, "status": status}, waiting for room while the reader
// is there.
boost::asio::awaitable<void> send_status(const ProgressSender& progress, std::string status);
boost::asio::awaitable<void> send_done(const ProgressSender& progress, std::string status);

// The ending of a background job: awaits the work and, when it fails, sends {"error": <its text>}
// as the job's last event (waiting for room while the reader is there).
boost::asio::awaitable<void> report_failure(boost::asio::awaitable<void> work, ProgressSender progress);

}  // namespace corvane

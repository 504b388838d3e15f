// The event channel of one turn: the loop's sends and the one reader's waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/turn/turn_events.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// Reads until the channel gives nothing more, counting the events.
asio::awaitable<void> count_turn_events(EventReceiver events, std::shared_ptr<int> count) {
    while (co_await events.next()) ++*count;
}

asio::awaitable<bool> send_turn_text(EventSender& sender, std::string text) {
    co_return co_await sender.send(TextEvent{std::move(text)});
}

// Runs on this thread whatever is ready on the context, until nothing is.
void run_until_idle(asio::io_context& io) {
    do {
        io.restart();
    } while (io.poll() > 0);
}

// A reader whose wait is cancelled (its task is stopped: the node stops, the account folder is
// switched) has gone: the loop's next send does not wait for it, though the channel has room.
TEST(TurnEvents, AReaderWhoseWaitIsCancelledHasGone) {
    for (const int read_before : {0, 1, 3}) {
        SCOPED_TRACE(read_before);
        asio::io_context io;
        auto [sender, receiver] = make_turn_channel(io.get_executor());
        auto count = std::make_shared<int>(0);
        asio::cancellation_signal stop_reader;
        auto reading = asio::co_spawn(io, count_turn_events(std::move(receiver), count),
                                      asio::bind_cancellation_slot(stop_reader.slot(), asio::use_future));
        for (int i = 0; i < read_before; ++i) {
            auto sent = asio::co_spawn(io, send_turn_text(sender, "piece"), asio::use_future);
            run_until_idle(io);
            ASSERT_TRUE(sent.get());
        }
        run_until_idle(io);
        ASSERT_EQ(*count, read_before);
        ASSERT_NE(reading.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // it waits

        stop_reader.emit(asio::cancellation_type::terminal);
        run_until_idle(io);
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::ready);

        auto late = asio::co_spawn(io, send_turn_text(sender, "late"), asio::use_future);
        run_until_idle(io);
        const bool answered = late.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!answered) {
            sender.channel()->channel.close();  // lets the waiting send go before the context does
            run_until_idle(io);
        }
        ASSERT_TRUE(answered) << "the send waits for a reader that has gone";
        EXPECT_FALSE(late.get());
    }
}

}  // namespace
}  // namespace corvane

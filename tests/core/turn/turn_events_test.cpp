// The event channel of one turn: the loop's sends and the one reader's waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/blocking.hpp"
#include "core/turn/turn_events.hpp"
#include "support/gate.hpp"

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

// A loop left running past the node's stop, holding its end of the channel: it waits on its context
// (a timer, as for a child's exit), or for a tool's job on the blocking pool.
asio::awaitable<void> hold_sender_on_context(EventSender sender) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
    co_await sender.finish();
}

asio::awaitable<void> hold_sender_on_job(EventSender sender, BlockingPool& pool, std::shared_future<void> job_ends) {
    auto job = [job_ends] { job_ends.wait(); };
    co_await run_blocking(pool, std::move(job));
    co_await sender.finish();
}

// Such a loop goes with its io context while its reader still waits there: whether it waited on the
// context or its job ended only after the context stopped (and so never resumed it), the context's
// end harms nothing. The context's timers exist before the channel, as a node's do.
TEST(TurnEvents, ALoopLeftPastTheStopGoesWithItsContextBesideItsReader) {
    for (const bool on_pool : {false, true}) {
        SCOPED_TRACE(on_pool);
        BlockingPool pool(1);
        test::Gate job_ends;
        auto count = std::make_shared<int>(0);
        {
            asio::io_context io;
            asio::steady_timer first(io);
            auto [sender, receiver] = make_turn_channel(io.get_executor());
            asio::co_spawn(io, count_turn_events(std::move(receiver), count), asio::detached);
            auto strand = sender.channel()->strand;
            if (on_pool)
                asio::co_spawn(strand, hold_sender_on_job(std::move(sender), pool, job_ends.opened), asio::detached);
            else
                asio::co_spawn(strand, hold_sender_on_context(std::move(sender)), asio::detached);
            run_until_idle(io);
            io.stop();
            job_ends.open();
            ASSERT_TRUE(pool.wait_idle(std::chrono::seconds(30)));
        }
        EXPECT_EQ(*count, 0);
    }
}

}  // namespace
}  // namespace corvane

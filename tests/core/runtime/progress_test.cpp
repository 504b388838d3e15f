#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/progress.hpp"
#include "core/runtime/runtime_test_util.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::run_async;

TEST(ProgressChannel, OffersAreDroppedWhenFullSendsWaitForRoom) {
    auto [sender, receiver] = progress_channel(2);
    EXPECT_TRUE(sender.offer({{"n", 1}}));
    EXPECT_TRUE(sender.offer({{"n", 2}}));
    EXPECT_FALSE(sender.offer({{"n", 3}}));  // full: dropped

    // A send waits until the reader took one; the order is kept.
    asio::io_context io;
    std::vector<int> got;
    asio::co_spawn(io, [s = sender]() -> asio::awaitable<void> {
            nlohmann::json event = {{"n", 4}};
            co_await s.send(std::move(event));
        }, asio::detached);
    asio::co_spawn(
        io,
        [&, &receiver = receiver, s = std::move(sender)]() mutable -> asio::awaitable<void> {
            { auto gone = std::move(s); }  // the last sender of this task goes; the channel ends after the queue
            while (auto e = co_await receiver.next()) got.push_back(e->at("n"));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
}

TEST(ProgressChannel, AJobGoesOnWhenTheReaderLeaves) {
    auto channel = progress_channel(1);
    ProgressSender sender = channel.sender;
    EXPECT_TRUE(sender.offer({{"a", 1}}));
    channel.receiver.close();
    EXPECT_FALSE(sender.offer({{"a", 2}}));
    run_async(sender.send({{"a", 3}}));  // returns at once, nothing queued

    ProgressSender nowhere;
    EXPECT_FALSE(nowhere.offer({{"a", 1}}));
    run_async(nowhere.send({{"a", 1}}));
}

}  // namespace
}  // namespace corvane

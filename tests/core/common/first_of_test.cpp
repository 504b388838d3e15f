// Racing awaited steps on a strand of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/first_of.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Ends after `ms`, then throws when asked to.
asio::awaitable<int> after(int ms, int value, bool fail = false) {
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    if (fail) throw std::runtime_error("failed");
    co_return value;
}

asio::awaitable<void> pause(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(FirstOf, TheFirstToEndWinsWithItsValueOrItsFailure) {
    struct Case {
        int a_ms, b_ms;
        bool a_fails;
        size_t index;  // the winner; its failure is rethrown
    };
    const std::vector<Case> cases = {
        {0, 60'000, false, 0},
        {60'000, 0, false, 1},
        {0, 60'000, true, 0},  // a failure ends the race at once, not when the other ends
    };
    for (const Case& c : cases) {
        auto run = [c]() -> asio::awaitable<std::variant<int, std::monostate>> {
            auto a = after(c.a_ms, 7, c.a_fails);
            auto b = pause(c.b_ms);
            co_return co_await first_of(std::move(a), std::move(b));
        };
        if (c.a_fails) {
            EXPECT_THROW(test::run_async(run()), std::runtime_error);
            continue;
        }
        auto first = test::run_async(run());
        ASSERT_EQ(first.index(), c.index);
        if (c.index == 0) EXPECT_EQ(std::get<0>(first), 7);
    }

    // Three of one type: the variant tells them apart by place.
    auto three = []() -> asio::awaitable<std::variant<int, int, int>> {
        auto a = after(60'000, 1);
        auto b = after(0, 2);
        auto c = after(60'000, 3);
        co_return co_await first_of(std::move(a), std::move(b), std::move(c));
    };
    auto first = test::run_async(three());
    ASSERT_EQ(first.index(), 1u);
    EXPECT_EQ(std::get<1>(first), 2);
}

TEST(FirstOf, ManyRacesOnAPoolEndEitherWay) {
    // On a pool the steps end on other threads than the one that started them; asio's group of two
    // on the caller's executor may then be freed while it still starts the second (ASan reports it).
    asio::thread_pool pool(6);
    std::vector<std::future<int>> ends;
    for (int round = 0; round < 2000; ++round) {
        ends.push_back(asio::co_spawn(
            pool,
            [round]() -> asio::awaitable<int> {
                const bool fails = round % 5 == 0;
                auto a = after(round % 2, round, fails);
                auto b = after((round + 1) % 2, -round);
                try {
                    auto first = co_await first_of(std::move(a), std::move(b));
                    co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
                } catch (const std::runtime_error&) {
                    co_return 1'000'000;
                }
            },
            asio::use_future));
    }
    for (int round = 0; round < 2000; ++round) {
        const int got = ends[round].get();
        // Either side may end first when both are due at once; a failure that ends first is rethrown.
        EXPECT_TRUE(got == round || got == -round || (round % 5 == 0 && got == 1'000'000)) << round << ": " << got;
    }
    pool.join();
}

TEST(BothOf, BothValuesOrTheFirstFailureWithTheOtherCancelled) {
    auto both = []() -> asio::awaitable<std::tuple<int, std::monostate>> {
        auto a = after(5, 4);
        auto b = pause(0);
        co_return co_await both_of(std::move(a), std::move(b));
    };
    EXPECT_EQ(std::get<0>(test::run_async(both())), 4);

    // The failing side ends it; the other, a minute long, is cancelled instead of awaited.
    auto failing = []() -> asio::awaitable<std::tuple<int, int>> {
        auto a = after(60'000, 1);
        auto b = after(0, 2, true);
        co_return co_await both_of(std::move(a), std::move(b));
    };
    EXPECT_THROW(test::run_async(failing()), std::runtime_error);

    asio::thread_pool pool(6);
    std::vector<std::future<int>> ends;
    for (int round = 0; round < 300; ++round) {
        ends.push_back(asio::co_spawn(
            pool,
            [round]() -> asio::awaitable<int> {
                auto a = after(round % 2, round);
                auto b = after((round + 1) % 2, 1);
                auto [x, y] = co_await both_of(std::move(a), std::move(b));
                co_return x + y;
            },
            asio::use_future));
    }
    for (int round = 0; round < 300; ++round) EXPECT_EQ(ends[round].get(), round + 1);
    pool.join();
}

}  // namespace
}  // namespace corvane

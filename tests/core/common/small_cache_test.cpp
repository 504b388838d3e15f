// The small bounded cache.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/common/small_cache.hpp"

namespace corvane {
namespace {

// The third argument-free call to find counts as a use. After three puts and find("a") the order
// from oldest is b, c, a, so putting d drops b alone.
TEST(SmallCache, AFullCacheLetsGoOfTheLeastRecentlyUsedOnly) {
    SmallCache<std::string, int> cache(3);
    cache.put("a", 1);
    cache.put("b", 2);
    cache.put("c", 3);
    EXPECT_EQ(cache.find("a"), 1);  // a is used, so b is now the oldest
    cache.put("d", 4);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find("b"), std::nullopt);
    EXPECT_EQ(cache.find("a"), 1);
    EXPECT_EQ(cache.find("c"), 3);
    EXPECT_EQ(cache.find("d"), 4);

    // Storing a kept key again replaces its value and takes no room.
    cache.put("c", 30);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find("c"), 30);
    EXPECT_EQ(cache.find("a"), 1);
}

TEST(SmallCache, AValueThatNoLongerHoldsIsNotGivenButStaysUntilReplaced) {
    SmallCache<std::string, int> cache(2);
    cache.put("file", 7);
    // The optional second argument of find judges the kept value. A refusal gives nullopt but does
    // not erase, which is why the next find still gets 7.
    EXPECT_EQ(cache.find("file", [](int v) { return v == 8; }), std::nullopt);
    EXPECT_EQ(cache.find("file", [](int v) { return v == 7; }), 7);
    cache.put("file", 8);
    EXPECT_EQ(cache.find("file", [](int v) { return v == 8; }), 8);
}

TEST(SmallCache, ManyThreadsStoringAndFindingAtOnce) {
    SmallCache<int, std::string> cache(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                // Keys run from 0 to 39, more than the 16 places, so threads keep pushing out one
                // another's entries. The value depends on the key alone, so a hit can be checked
                // whichever thread stored it.
                const int key = (i * 7 + t) % 40;
                if (auto v = cache.find(key)) EXPECT_EQ(*v, std::to_string(key));
                cache.put(key, std::to_string(key));
            }
        });
    }
    // Joined before the size is read and before the cache the threads refer to is destroyed.
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.size(), 16u);
}

}  // namespace
}  // namespace corvane

#include <gtest/gtest.h>

#include "core/common/change_stamp.hpp"
#include "core/turn/live.hpp"

namespace corvane {
namespace {

TEST(LiveTexts, FollowOneReplyAndEndWithAStamp) {
    auto texts = std::make_shared<LiveTexts>();
    live_append(*texts, "c1", "ignored");  // no live text yet
    EXPECT_EQ(texts->read("c1"), std::nullopt);
    const uint64_t before = changes::change_stamp();
    {
        LiveGuard guard = live_start(texts, "c1");
        EXPECT_EQ(texts->read("c1"), "");
        live_append(*texts, "c1", "Hel");
        live_append(*texts, "c1", "lo");
        EXPECT_EQ(texts->read("c1"), "Hello");
        live_reset(*texts, "c1");
        EXPECT_EQ(texts->read("c1"), "");
        live_append(*texts, "c1", "again");
        // A second turn of the same chat starts over; the first to end removes the text.
        LiveGuard second = live_start(texts, "c1");
        EXPECT_EQ(texts->read("c1"), "");
    }
    EXPECT_EQ(texts->read("c1"), std::nullopt);
    EXPECT_GE(changes::change_stamp(), before + 2);
}

}  // namespace
}  // namespace corvane

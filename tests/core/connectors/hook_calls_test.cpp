// The slowing of web calls that keep presenting wrong tokens, with a small table and times given.
#include <gtest/gtest.h>

#include <string>

#include "core/connectors/hook_calls.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = HookRefusals::Clock;

void refuse(HookRefusals& refusals, const std::string& id, Clock::time_point at, int times = 1) {
    for (int i = 0; i < times; ++i) refusals.refused(id, at);
}

// Calls to made-up ids cannot push an id that is turned away out of the table: it stays turned away,
// and when heard again it is the first forgotten.
TEST(HookRefusals, AnIdStillTurnedAwayIsNeverForgotten) {
    HookRefusals refusals(3);
    const Clock::time_point t0{};
    refuse(refusals, "target", t0, kFreeRefusals);
    ASSERT_EQ(refusals.wait_for("target", t0), 1s);
    for (int i = 0; i < 100; ++i) refuse(refusals, "made-up-" + std::to_string(i), t0 + 100ms);
    EXPECT_EQ(refusals.wait_for("target", t0 + 100ms), 900ms);
    // Heard again from t0 + 1 s on: now it may make room, its refusals forgotten with it.
    refuse(refusals, "made-up-a", t0 + 2s);
    refuse(refusals, "made-up-b", t0 + 2s);
    refuse(refusals, "target", t0 + 2s);
    EXPECT_EQ(refusals.wait_for("target", t0 + 2s), std::nullopt);
}

// With every id followed turned away, the refusals of all the others count as one id's: after the
// free ones, calls to any id not followed wait, one never refused too, until that wait is over.
TEST(HookRefusals, WhenEveryIdFollowedIsTurnedAwayTheOthersWaitTogether) {
    HookRefusals refusals(2);
    const Clock::time_point t0{};
    refuse(refusals, "a", t0, kFreeRefusals);
    refuse(refusals, "b", t0, kFreeRefusals);
    for (int i = 0; i < kFreeRefusals - 1; ++i) {
        refuse(refusals, "guess-" + std::to_string(i), t0);
        EXPECT_EQ(refusals.wait_for("guess-" + std::to_string(i), t0), std::nullopt) << i;
    }
    refuse(refusals, "guess-last", t0);
    EXPECT_EQ(refusals.wait_for("guess-last", t0), 1s);
    EXPECT_EQ(refusals.wait_for("never-refused", t0), 1s);
    EXPECT_EQ(refusals.wait_for("a", t0), 1s);
    EXPECT_EQ(refusals.wait_for("never-refused", t0 + 1s), std::nullopt);
    // Once a followed id is heard again, a new id takes its place and is followed on its own.
    refuse(refusals, "c", t0 + 1s);
    EXPECT_EQ(refusals.wait_for("c", t0 + 1s), std::nullopt);
    refuse(refusals, "c", t0 + 1s, kFreeRefusals - 1);
    EXPECT_EQ(refusals.wait_for("c", t0 + 1s), 1s);
    EXPECT_EQ(refusals.wait_for("a", t0 + 1s), std::nullopt);  // forgotten to make room
}

}  // namespace
}  // namespace corvane

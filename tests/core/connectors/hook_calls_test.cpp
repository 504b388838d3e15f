// The slowing of web calls that keep presenting wrong tokens, with a small table and times given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connectors/hook_calls.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = HookRefusals::Clock;

constexpr const char* kCaller = "192.0.2.1";

void refuse(HookRefusals& refusals, const std::string& id, Clock::time_point at, int times = 1,
            const std::string& from = kCaller) {
    for (int i = 0; i < times; ++i) refusals.refused(id, from, at);
}

// Calls to made-up ids cannot push an id that is turned away out of the table: it stays turned away,
// and when heard again it is the first forgotten.
TEST(HookRefusals, AnIdStillTurnedAwayIsNeverForgotten) {
    HookRefusals refusals(3);
    const Clock::time_point t0{};
    refuse(refusals, "target", t0, kFreeRefusals);
    ASSERT_EQ(refusals.wait_for("target", kCaller, t0), 1s);
    for (int i = 0; i < 100; ++i) refuse(refusals, "made-up-" + std::to_string(i), t0 + 100ms);
    EXPECT_EQ(refusals.wait_for("target", kCaller, t0 + 100ms), 900ms);
    // Heard again from t0 + 1 s on: now it may make room, its refusals forgotten with it.
    refuse(refusals, "made-up-a", t0 + 2s);
    refuse(refusals, "made-up-b", t0 + 2s);
    refuse(refusals, "target", t0 + 2s);
    EXPECT_EQ(refusals.wait_for("target", kCaller, t0 + 2s), std::nullopt);
}

// With every id followed turned away, the refusals of the caller's other ids count as one id's: after
// the free ones, its calls to any id not followed wait, one never refused too, until that wait is over.
TEST(HookRefusals, WhenEveryIdFollowedIsTurnedAwayTheOthersWaitTogether) {
    HookRefusals refusals(2);
    const Clock::time_point t0{};
    refuse(refusals, "a", t0, kFreeRefusals);
    refuse(refusals, "b", t0, kFreeRefusals);
    for (int i = 0; i < kFreeRefusals - 1; ++i) {
        refuse(refusals, "guess-" + std::to_string(i), t0);
        EXPECT_EQ(refusals.wait_for("guess-" + std::to_string(i), kCaller, t0), std::nullopt) << i;
    }
    refuse(refusals, "guess-last", t0);
    EXPECT_EQ(refusals.wait_for("guess-last", kCaller, t0), 1s);
    EXPECT_EQ(refusals.wait_for("never-refused", kCaller, t0), 1s);
    EXPECT_EQ(refusals.wait_for("a", kCaller, t0), 1s);
    EXPECT_EQ(refusals.wait_for("never-refused", kCaller, t0 + 1s), std::nullopt);
    // Once a followed id is heard again, a new id takes its place and is followed on its own.
    refuse(refusals, "c", t0 + 1s);
    EXPECT_EQ(refusals.wait_for("c", kCaller, t0 + 1s), std::nullopt);
    refuse(refusals, "c", t0 + 1s, kFreeRefusals - 1);
    EXPECT_EQ(refusals.wait_for("c", kCaller, t0 + 1s), 1s);
    EXPECT_EQ(refusals.wait_for("a", kCaller, t0 + 1s), std::nullopt);  // forgotten to make room
}

// Calls heard together (each let through by wait_for before any was refused) are settled against the
// refusals counted meanwhile: once those make the caller wait, a call still to be settled is turned
// away whatever its token, and counts nowhere.
TEST(HookRefusals, CallsHeardTogetherAreSettledAgainstTheRefusalsSince) {
    HookRefusals refusals;
    const Clock::time_point t0{};
    for (int i = 0; i < kFreeRefusals + 2; ++i) ASSERT_EQ(refusals.wait_for("hook", kCaller, t0), std::nullopt) << i;
    for (int i = 0; i < kFreeRefusals; ++i) EXPECT_EQ(refusals.settle("hook", kCaller, false, t0), std::nullopt) << i;
    EXPECT_EQ(refusals.settle("hook", kCaller, false, t0), 1s);
    EXPECT_EQ(refusals.settle("hook", kCaller, true, t0), 1s);
    EXPECT_EQ(refusals.wait_for("hook", kCaller, t0), 1s);  // neither of the two counted
    // Heard again: a right token forgets the refusals, a wrong one counts as refused does.
    EXPECT_EQ(refusals.settle("hook", kCaller, true, t0 + 1s), std::nullopt);
    for (int i = 0; i < kFreeRefusals - 1; ++i)
        EXPECT_EQ(refusals.settle("hook", kCaller, false, t0 + 1s), std::nullopt) << i;
    EXPECT_EQ(refusals.wait_for("hook", kCaller, t0 + 1s), std::nullopt);
    EXPECT_EQ(refusals.settle("hook", kCaller, false, t0 + 1s), std::nullopt);
    EXPECT_EQ(refusals.wait_for("hook", kCaller, t0 + 1s), 1s);
}

// Wrong tokens from one caller turn away that caller only: the real caller, calling from elsewhere,
// is heard, and its accepted call forgets none of the other's refusals. One computer is one caller
// however it writes its address: an IPv4 address also as an IPv6 one, an IPv6 address by its /64.
TEST(HookRefusals, OneCallersRefusalsTurnAwayThatCallerOnly) {
    const Clock::time_point t0{};
    struct Case {
        const char* guesser;
        const char* other;
        bool other_waits;
    };
    const Case cases[] = {
        {"198.51.100.7", "203.0.113.9", false},
        {"198.51.100.7", "198.51.100.8", false},
        {"198.51.100.7", "", false},
        {"198.51.100.7", "::ffff:198.51.100.7", true},
        {"2001:db8:1:2::a", "2001:db8:1:2:ffff::1", true},
        {"2001:db8:1:2::a", "2001:db8:1:3::a", false},
        {"", "198.51.100.7", false},
    };
    for (const Case& c : cases) {
        HookRefusals refusals;
        refuse(refusals, "hook", t0, kFreeRefusals + 2, c.guesser);
        ASSERT_EQ(refusals.wait_for("hook", c.guesser, t0), 4s) << c.guesser;
        const auto other = refusals.wait_for("hook", c.other, t0);
        EXPECT_EQ(other, c.other_waits ? std::optional<Clock::duration>(4s) : std::nullopt) << c.guesser << " / " << c.other;
        if (c.other_waits) continue;
        refusals.accepted("hook", c.other);
        EXPECT_EQ(refusals.wait_for("hook", c.guesser, t0), 4s) << c.guesser << " / " << c.other;
    }
}

// One caller that fills the table with made-up ids, from one address or from all of one /64, turns
// away its own calls only: another caller is still heard, and its own wrong calls count apart, after
// its own free ones. Only once enough callers, each turned away, fill the table of callers too do
// those that are not followed wait together.
TEST(HookRefusals, ACallerWhoFillsTheTableTurnsAwayThatCallerOnly) {
    const Clock::time_point t0{};
    constexpr std::size_t kMost = 3;
    struct Case {
        std::vector<std::string> guessers;  // each fills the table and is then turned away
        const char* other;
        int other_refusals;  // the other caller's own wrong calls, to ids not followed
        bool other_waits;
    };
    const Case cases[] = {
        {{"198.51.100.7"}, "203.0.113.9", 0, false},
        {{"198.51.100.7"}, "", 0, false},
        {{""}, "198.51.100.7", 0, false},
        {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:2::4"}, "2001:db8:1:3::1", 0, false},
        {{"198.51.100.7", "198.51.100.8"}, "203.0.113.9", 0, false},
        {{"198.51.100.7"}, "203.0.113.9", kFreeRefusals - 1, false},
        {{"198.51.100.7"}, "203.0.113.9", kFreeRefusals, true},
        {{"198.51.100.7"}, "::ffff:198.51.100.7", 0, true},
        {{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"}, "203.0.113.9", 0, true},
    };
    for (const Case& c : cases) {
        const std::string name = c.guessers.front() + " x" + std::to_string(c.guessers.size()) + " / " + c.other;
        HookRefusals refusals(kMost);
        int made_up = 0;
        for (const std::string& guesser : c.guessers) {
            for (std::size_t i = 0; i < kMost + 2; ++i)
                refuse(refusals, "made-up-" + std::to_string(made_up++), t0, kFreeRefusals, guesser);
            ASSERT_TRUE(refusals.wait_for("made-up-next", guesser, t0)) << name << " " << guesser;
        }
        for (int i = 0; i < c.other_refusals; ++i) refuse(refusals, "other-" + std::to_string(i), t0, 1, c.other);
        EXPECT_EQ(refusals.wait_for("hook", c.other, t0).has_value(), c.other_waits) << name;
        if (c.other_waits) continue;
        refusals.accepted("hook", c.other);
        for (const std::string& guesser : c.guessers)
            EXPECT_TRUE(refusals.wait_for("made-up-next", guesser, t0)) << name << " " << guesser;
    }
}

}  // namespace
}  // namespace corvane

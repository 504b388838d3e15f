// The phone line's routing rules: which agent answers a call or a text, by kind, numbers, weekday,
// hours in a time zone and weighted groups.
#include <gtest/gtest.h>

#include <map>

#include "core/common/times.hpp"
#include "core/phone/routing.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

// A moment given as UTC text.
SysTime at(const char* utc) { return *parse_rfc3339(utc); }

PhoneRule rule_for(std::string agent) {
    PhoneRule rule;
    rule.agent = std::move(agent);
    return rule;
}

TEST(PhoneRouting, ClockTexts) {
    const std::map<std::string, std::optional<uint32_t>> cases = {
        {"08:30", 510}, {" 7:5 ", 425}, {"24:00", 1440}, {"+8:+0", 480}, {"00:00", 0},
        {"9", std::nullopt}, {":30", std::nullopt}, {"8:", std::nullopt}, {"-1:00", std::nullopt},
        {"8:3x", std::nullopt}, {"8 :30", std::nullopt}, {"", std::nullopt}, {"99999999999:00", std::nullopt},
    };
    for (const auto& [text, minutes] : cases) EXPECT_EQ(parse_clock_minutes(text), minutes) << "'" << text << "'";
}

TEST(PhoneRouting, NumbersAndKind) {
    PhoneRule rule = rule_for("a");
    const SysTime now = at("2027-01-16T12:00:00Z");
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+1", "+2", now));
    EXPECT_TRUE(phone_rule_matches(rule, "texts", "+1", "+2", now));
    rule.kind = "texts";
    EXPECT_FALSE(phone_rule_matches(rule, "calls", "+1", "+2", now));
    rule.kind = "Calls";
    EXPECT_FALSE(phone_rule_matches(rule, "calls", "+1", "+2", now));
    rule.kind.clear();

    rule.caller_prefixes = {" +1907 "};
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+19075551234", "+2", now));
    EXPECT_FALSE(phone_rule_matches(rule, "calls", "19075551234", "+2", now));
    EXPECT_FALSE(phone_rule_matches(rule, "calls", "+1 907 555 1234", "+2", now));
    rule.caller_prefixes = {"+44", "  "};  // a blank entry lets every caller through
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+19075551234", "+2", now));
    rule.caller_prefixes.clear();

    rule.our_numbers = {" +19075551234 "};
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+1", "+19075551234", now));
    EXPECT_FALSE(phone_rule_matches(rule, "calls", "+1", "+1907555123", now));
}

TEST(PhoneRouting, HoursAndDaysOnTheRulesClock) {
    ScopedEnv tz("TZ", std::string("UTC"));
    struct Case {
        const char* hours;
        std::vector<uint8_t> days;
        const char* zone;
        const char* utc;
        bool matches;
    } cases[] = {
        {"22:00-06:00", {}, "", "2027-01-16T22:00:00Z", true},
        {"22:00-06:00", {}, "", "2027-01-16T23:59:59Z", true},
        {"22:00-06:00", {}, "", "2027-01-17T05:59:00Z", true},
        {"22:00-06:00", {}, "", "2027-01-17T06:00:00Z", false},
        {"22:00-06:00", {}, "", "2027-01-16T21:59:00Z", false},
        {"09:00-17:00", {}, "", "2027-01-16T17:00:00Z", false},
        {"09:00-17:00", {}, "", "2027-01-16T16:59:00Z", true},
        {"09:00 - 17:00", {}, "", "2027-01-16T09:00:00Z", true},
        {"9-17", {}, "", "2027-01-16T12:00:00Z", false},
        {"08:00-08:00", {}, "", "2027-01-16T08:00:00Z", false},
        {"0800", {}, "", "2027-01-16T08:00:00Z", false},
        {"12:00-24:00", {}, "", "2027-01-16T23:59:00Z", true},
        // Saturday 23:00 and Sunday 01:00 match; Monday 01:00 does not, although its window opened
        // on Sunday evening: the weekday is the moment's own.
        {"22:00-02:00", {6, 7}, "", "2027-01-16T23:00:00Z", true},
        {"22:00-02:00", {6, 7}, "", "2027-01-17T01:00:00Z", true},
        {"22:00-02:00", {6, 7}, "", "2027-01-18T01:00:00Z", false},
        {"", {1}, "", "2027-01-18T01:00:00Z", true},
        {"", {1}, "", "2027-01-17T23:00:00Z", false},
        // Berlin is an hour ahead of UTC in January and two hours in July.
        {"21:00-22:00", {}, "Europe/Berlin", "2027-01-16T20:30:00Z", true},
        {"21:00-22:00", {}, " Europe/Berlin ", "2027-01-16T20:30:00Z", true},
        {"21:00-22:00", {}, "Europe/Berlin", "2027-07-16T20:30:00Z", false},
        {"22:00-23:00", {}, "Europe/Berlin", "2027-07-16T20:30:00Z", true},
        {"", {7}, "Pacific/Kiritimati", "2027-01-16T12:00:00Z", true},  // UTC+14: already Sunday
        // Names the zone database does not know, in spelling or at all, use this computer's clock.
        {"21:00-22:00", {}, "europe/berlin", "2027-01-16T20:30:00Z", false},
        {"20:00-21:00", {}, "europe/berlin", "2027-01-16T20:30:00Z", true},
        {"20:00-21:00", {}, "Mars/Olympus", "2027-01-16T20:30:00Z", true},
    };
    for (const Case& c : cases) {
        PhoneRule rule = rule_for("a");
        rule.hours = c.hours;
        rule.days = c.days;
        rule.tz = c.zone;
        EXPECT_EQ(phone_rule_matches(rule, "calls", "+1", "+2", at(c.utc)), c.matches)
            << c.hours << " " << c.zone << " " << c.utc;
    }
}

TEST(PhoneRouting, TheComputersOwnZone) {
    // New York at 15:30 in January: a rule in Berlin's zone sees 21:30, one without a zone 15:30.
    ScopedEnv tz("TZ", std::string("America/New_York"));
    const SysTime now = at("2027-01-15T20:30:00Z");
    PhoneRule rule = rule_for("a");
    rule.hours = "21:30-21:31";
    rule.tz = "Europe/Berlin";
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+1", "+2", now));
    rule.hours = "15:30-15:31";
    rule.tz = "";
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+1", "+2", now));
    rule.tz = "Nowhere/Atall";
    EXPECT_TRUE(phone_rule_matches(rule, "calls", "+1", "+2", now));
}

TEST(PhoneRouting, FirstMatchDecidesAndGroupsShareByWeight) {
    ScopedEnv tz("TZ", std::string("UTC"));
    const SysTime noon = at("2027-01-16T12:00:00Z");
    PhoneConfig phone;
    auto never_drawn = [](uint64_t) -> uint64_t {
        ADD_FAILURE() << "drew without a group";
        return 0;
    };
    EXPECT_EQ(pick_phone_agent(phone, "calls", "+1", "+2", noon, never_drawn), std::nullopt);
    phone.agent = "";
    EXPECT_EQ(pick_phone_agent(phone, "calls", "+1", "+2", noon, never_drawn), std::nullopt);
    phone.agent = "desk";
    EXPECT_EQ(pick_phone_agent(phone, "texts", "+1", "+2", noon, never_drawn), "desk");

    PhoneRule texts = rule_for("texter");
    texts.kind = "texts";
    PhoneRule plain = rule_for("upper");
    PhoneRule grouped = rule_for("grouped");
    grouped.group = "day";
    phone.rules = {texts, plain, grouped};
    EXPECT_EQ(pick_phone_agent(phone, "calls", "+1", "+2", noon, never_drawn), "upper");
    EXPECT_EQ(pick_phone_agent(phone, "texts", "+1", "+2", noon, never_drawn), "texter");

    // A (weight 3) and B (weight 1) of one group: draws 0-2 give A, 3 gives B; a group member that
    // does not match, or a rule of another group, takes no part.
    PhoneRule a = rule_for("A");
    a.group = "day";
    a.weight = 3;
    PhoneRule other = rule_for("other");
    other.group = "night";
    PhoneRule b = rule_for("B");
    b.group = "day";
    b.weight = 1;
    PhoneRule c = rule_for("C");
    c.group = "day";
    c.hours = "01:00-02:00";
    phone.rules = {a, other, b, c};
    std::vector<uint64_t> totals;
    std::map<uint64_t, std::string> picked;
    for (uint64_t r = 0; r < 4; ++r) {
        auto draw = [&](uint64_t total) {
            totals.push_back(total);
            return r;
        };
        picked[r] = *pick_phone_agent(phone, "calls", "+1", "+2", noon, draw);
    }
    EXPECT_EQ(totals, std::vector<uint64_t>(4, 4));
    EXPECT_EQ(picked, (std::map<uint64_t, std::string>{{0, "A"}, {1, "A"}, {2, "A"}, {3, "B"}}));

    // Weights 0 and 0 count as 1 and 1; weights beyond 32 bits are summed whole.
    a.weight = 0;
    b.weight = 0;
    phone.rules = {a, b};
    uint64_t seen_total = 0;
    EXPECT_EQ(*pick_phone_agent(phone, "calls", "+1", "+2", noon, [&](uint64_t t) { return seen_total = t, 1; }), "B");
    EXPECT_EQ(seen_total, 2u);
    a.weight = b.weight = 0xFFFFFFFFu;
    phone.rules = {a, b};
    EXPECT_EQ(*pick_phone_agent(phone, "calls", "+1", "+2", noon, [&](uint64_t t) { return seen_total = t, t - 1; }), "B");
    EXPECT_EQ(seen_total, 0x1FFFFFFFEull);
}

TEST(PhoneRouting, TheRandomDrawIsUniformAndInRange) {
    EXPECT_EQ(random_below(1), 0u);
    std::map<uint64_t, int> counts;
    for (int i = 0; i < 4000; ++i) ++counts[random_below(4)];
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [value, count] : counts) EXPECT_GT(count, 800) << value;  // about 1000 each
    const uint64_t big = 0x1FFFFFFFEull;
    for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(big), big);
}

}  // namespace
}  // namespace corvane

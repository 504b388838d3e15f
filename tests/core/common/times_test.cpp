/*
 * Parses RFC 3339 texts into time points and prints them again, so most checks exercise both
 * directions at once. Parsing gives an empty optional for a text it refuses, and the good cases
 * dereference it directly.
 */
#include <gtest/gtest.h>

#include "core/common/times.hpp"

#include <time.h>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"

namespace corvane {
namespace {

TEST(Times, FormatsEachFractionForm) {
    // By default the fraction takes the shortest of no, 3, 6 or 9 digits that loses nothing: .12
    // prints as .120, while .000001 needs six digits.
    auto t = *parse_rfc3339("2026-12-17T07:45:56.120000Z");
    EXPECT_EQ(rfc3339(t), "2026-12-17T07:45:56.120+00:00");
    EXPECT_EQ(rfc3339(t, Fraction::None, Offset::Z), "2026-12-17T07:45:56Z");
    EXPECT_EQ(rfc3339(t, Fraction::Micros, Offset::Z), "2026-12-17T07:45:56.120000Z");
    EXPECT_EQ(rfc3339(t, Fraction::Nanos), "2026-12-17T07:45:56.120000000+00:00");
    EXPECT_EQ(rfc3339(*parse_rfc3339("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(rfc3339(*parse_rfc3339("1970-01-01T00:00:00.5Z"), Fraction::Auto, Offset::Z), "1970-01-01T00:00:00.500Z");
    EXPECT_EQ(rfc3339(*parse_rfc3339("2026-01-02T03:04:05.000001Z")), "2026-01-02T03:04:05.000001+00:00");
    EXPECT_EQ(rfc3339(*parse_rfc3339("2026-01-02T03:04:05.123456789Z")), "2026-01-02T03:04:05.123456789+00:00");
}

TEST(Times, ParsesOffsetsAndRefusesMalformedTexts) {
    EXPECT_EQ(rfc3339(*parse_rfc3339("2026-01-02T05:04:05+02:00")), "2026-01-02T03:04:05+00:00");
    // The result is in UTC, so an offset is subtracted: 23:30 at -01:00 is 00:30 on the next day.
    EXPECT_EQ(rfc3339(*parse_rfc3339("2026-01-01T23:30:00-01:00")), "2026-01-02T00:30:00+00:00");
    // 1678 and 2261 are the first and last full years within a signed 64-bit count of nanoseconds
    // from 1970.
    EXPECT_EQ(rfc3339(*parse_rfc3339("1678-01-01T00:00:00Z")), "1678-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339(*parse_rfc3339("2261-12-31T23:59:59.999999999Z")), "2261-12-31T23:59:59.999999999+00:00");
    for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-02-30T00:00:00Z",
                            "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zx", "2026-01-02 03:04:05Z",
                            // Outside what the clock holds in nanoseconds.
                            "1600-03-01T00:00:00Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvane

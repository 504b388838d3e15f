// Which agent answers an inbound call or text: the phone line's rules, read from top to bottom
// against the kind of event ("calls" or "texts"), the caller's number, the number dialled and the
// clock. The first rule that matches decides; rules sharing its group split the events among
// themselves by weight. Without a matching rule the line's default agent answers, when there is one.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/times.hpp"
#include "core/config/records.hpp"

namespace corvane {

// "08:30" as minutes since midnight: white space around trimmed, split at the first ":", each side
// an unsigned decimal number (an optional leading "+"). Not range-checked: "24:00" gives 1440.
std::optional<uint32_t> parse_clock_minutes(std::string_view text);

// Whether the rule applies to the event at `now`: its kind, caller prefixes (trimmed, a blank one
// matches all), our numbers (trimmed), weekdays and hours on the clock of its zone (the computer's
// own when the zone is blank or unknown). A window whose end lies before its start runs across
// midnight; the end minute is outside the window.
bool phone_rule_matches(const PhoneRule& rule, std::string_view kind, std::string_view caller, std::string_view ours,
                        SysTime now);

// Gives a uniformly random number below `total` (which is at least 1).
using PhoneDraw = std::function<uint64_t(uint64_t total)>;

// The answering agent's slug for the event, or none. Every rule is judged at the same moment; a
// group's weights (0 counting as 1) are summed in 64 bits and the draw is uniform over that sum.
std::optional<std::string> pick_phone_agent(const PhoneConfig& phone, std::string_view kind, std::string_view caller,
                                            std::string_view ours);
// The same at a given moment with a given draw (tests, benchmarks).
std::optional<std::string> pick_phone_agent(const PhoneConfig& phone, std::string_view kind, std::string_view caller,
                                            std::string_view ours, SysTime now, const PhoneDraw& draw);

// A uniformly random number below `total` from libsodium's generator (no modulo bias).
uint64_t random_below(uint64_t total);

}  // namespace corvane

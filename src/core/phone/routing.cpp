/*
 * Picks the agent for an inbound event by testing the phone line's rules in order.
 * pick_phone_agent walks the rules through rule_matches, gathers the matching ones of the first
 * match's group and settles between them with one weighted draw. One Clocks object serves the
 * whole walk, so time passing between two rules cannot change the outcome. The moment and the draw
 * can be passed in, which makes a choice repeatable.
 */
#include "core/phone/routing.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/common/sodium.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// Digits only after one optional "+", so "", "+", "-1" and "8 " give nothing. The limit is tested
// after each digit, which keeps the 64-bit value from wrapping however long the text is.
std::optional<uint32_t> unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The wall clocks of one judgement, one per zone text: every rule sees the same moment, and a zone
// is looked up once however many rules name it.
class Clocks {
public:
    explicit Clocks(SysTime now) : now_(now) {}
    // The reference stays good while later zones are added, since map entries do not move. The
    // transparent std::less<> lets the lookup run without building a string.
    const WallClock& in(std::string_view zone) {
        auto it = by_zone_.find(zone);
        if (it == by_zone_.end()) it = by_zone_.emplace(std::string(zone), wall_clock_in(now_, zone)).first;
        return it->second;
    }

private:
    SysTime now_;
    std::map<std::string, WallClock, std::less<>> by_zone_;
};

// Each condition left empty sets no limit, and the rest must all hold.
bool rule_matches(const PhoneRule& rule, std::string_view kind, std::string_view caller, std::string_view ours,
                  Clocks& clocks) {
    if (!rule.kind.empty() && rule.kind != kind) return false;
    if (!rule.caller_prefixes.empty() &&
        std::none_of(rule.caller_prefixes.begin(), rule.caller_prefixes.end(),
                     [&](const std::string& prefix) { return caller.starts_with(trim_whitespace(prefix)); }))
        return false;
    if (!rule.our_numbers.empty() &&
        std::none_of(rule.our_numbers.begin(), rule.our_numbers.end(),
                     [&](const std::string& number) { return trim_whitespace(number) == ours; }))
        return false;
    // A rule without days or hours is settled here, without a zone lookup.
    if (rule.hours.empty() && rule.days.empty()) return true;
    const WallClock& local = clocks.in(trim_whitespace(rule.tz));
    // The weekday is that of the moment itself, also for a window across midnight: Monday with
    // 22:00-06:00 covers Monday's first six hours and its last two.
    if (!rule.days.empty() && std::find(rule.days.begin(), rule.days.end(), local.weekday) == rule.days.end())
        return false;
    if (!rule.hours.empty()) {
        const size_t dash = rule.hours.find('-');
        // Hours that cannot be read make the rule match at no time, rather than at all times.
        if (dash == std::string::npos) return false;
        const auto start = parse_clock_minutes(std::string_view(rule.hours).substr(0, dash));
        const auto end = parse_clock_minutes(std::string_view(rule.hours).substr(dash + 1));
        if (!start || !end) return false;
        const uint32_t at = local.minute_of_day;
        // "22:00-06:00" gives 1320 and 360: 23:30 (1410) and 05:59 (359) are inside, 06:00 (360)
        // is not.
        if (*end < *start) return at >= *start || at < *end;
        return *start <= at && at < *end;
    }
    return true;
}

}  // namespace

std::optional<uint32_t> parse_clock_minutes(std::string_view text) {
    text = trim_whitespace(text);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hours = unsigned_decimal(text.substr(0, colon));
    const auto minutes = unsigned_decimal(text.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    // "08:30" gives 8 * 60 + 30 = 510.
    return static_cast<uint32_t>(uint64_t(*hours) * 60 + *minutes);
}

bool phone_rule_matches(const PhoneRule& rule, std::string_view kind, std::string_view caller, std::string_view ours,
                        SysTime now) {
    Clocks clocks(now);
    return rule_matches(rule, kind, caller, ours, clocks);
}

uint64_t random_below(uint64_t total) {
    if (total <= 1) return 0;
    sodium_ready();
    if (total <= std::numeric_limits<uint32_t>::max()) return randombytes_uniform(static_cast<uint32_t>(total));
    // Rejection sampling over 64 bits: draws in the incomplete last stretch are thrown back.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % total;
    // For a total of 2^63 the limit is 2^63 as well, so half the draws are thrown back; no total
    // does much worse.
    for (;;) {
        uint64_t r = 0;
        randombytes_buf(&r, sizeof r);
        if (r < limit) return r % total;
    }
}

std::optional<std::string> pick_phone_agent(const PhoneConfig& phone, std::string_view kind, std::string_view caller,
                                            std::string_view ours, SysTime now, const PhoneDraw& draw) {
    Clocks clocks(now);
    const PhoneRule* first = nullptr;
    std::vector<const PhoneRule*> members;
    for (const PhoneRule& rule : phone.rules) {
        // Once a rule has matched, those of other groups are passed over untested, wherever they
        // stand in the list.
        if (first && rule.group != first->group) continue;
        if (!rule_matches(rule, kind, caller, ours, clocks)) continue;
        if (!first) {
            first = &rule;
            // A rule without a group decides alone, so ungrouped rules are never pooled with each
            // other.
            if (rule.group.empty()) return rule.agent;
        }
        members.push_back(&rule);
    }
    if (!first) return phone.agent && !phone.agent->empty() ? phone.agent : std::nullopt;
    auto weight = [](const PhoneRule* rule) -> uint64_t { return rule->weight == 0 ? 1 : rule->weight; };
    uint64_t total = 0;
    for (const PhoneRule* rule : members) total += weight(rule);
    uint64_t rest = draw(total);
    // Weights 1, 0 and 3 count as 1, 1 and 3, total 5: a draw of 0 takes the first, 1 the second,
    // 2 to 4 the third.
    for (const PhoneRule* rule : members) {
        if (rest < weight(rule)) return rule->agent;
        rest -= weight(rule);
    }
    // Reached only when the given draw returns `total` or more; `members` holds at least the first
    // match by now.
    return members.back()->agent;
}

std::optional<std::string> pick_phone_agent(const PhoneConfig& phone, std::string_view kind, std::string_view caller,
                                            std::string_view ours) {
    return pick_phone_agent(phone, kind, caller, ours, now(), random_below);
}

}  // namespace corvane

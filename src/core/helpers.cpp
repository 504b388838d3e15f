/*
 * Applies small independent rules to addresses, keys, log lines and install lists, working only
 * from the arguments. Input that does not fit a rule gives an empty optional or the trimmed text
 * instead of an error.
 */
#include "core/helpers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane {

// ---- texts ----------------------------------------------------------------------------------------

std::optional<std::string> normalise_relay_address(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    // The view is shortened in place and copied once at the end: "relay//" gives "relay", while
    // "///" shrinks to nothing and counts as absent.
    std::string_view text = *address;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// ---- sync ------------------------------------------------------------------------------------------

std::optional<TeamKey> team_key_if_loaded(const std::optional<Secrets>& loaded, const TeamKeyLoader& load_team_key) {
    // The loader runs only with a loaded store, so it never has to deal with a missing one.
    if (!loaded) return std::nullopt;
    return load_team_key(*loaded);
}

// ---- local models ----------------------------------------------------------------------------------

std::string runner_log_message(std::string_view line) {
    const std::string_view trimmed = trim_whitespace(line);
    const size_t first_end = trimmed.find(' ');
    if (first_end != std::string_view::npos) {
        const std::string_view first = trimmed.substr(0, first_end);
        const std::string_view after = trimmed.substr(first_end + 1);
        const size_t second_end = after.find(' ');
        if (second_end != std::string_view::npos) {
            // Two spaces after the stamp make `second` empty, and the line is then kept whole.
            const std::string_view second = after.substr(0, second_end);
            // Only the kind of character is checked, not the form of a number. The level test
            // counts the bytes that are not UTF-8 continuation bytes, so "é" (0xC3 0xA9) is one
            // character.
            bool stamp = first.find_first_not_of("0123456789.") == std::string_view::npos;
            // One character: one code point, whatever its length in bytes.
            bool level = !second.empty() && second.size() <= 4 &&
                         utf8_valid(second) &&
                         std::count_if(second.begin(), second.end(),
                                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) == 1;
            if (stamp && level) return std::string(trim_whitespace(after.substr(second_end + 1)));
        }
    }
    return std::string(trimmed);
}

InstallEstimate install_size_estimate(const std::vector<std::pair<std::string, uint64_t>>& items,
                                      const std::set<std::string>& present) {
    InstallEstimate estimate;
    // With items a=100 and b=50 and only a present, the result is one missing and 100 bytes. A
    // name listed twice counts twice, and names found only in `present` are ignored.
    for (const auto& [name, size] : items) {
        if (present.contains(name))
            estimate.present_bytes += size;
        else
            ++estimate.missing;
    }
    return estimate;
}

}  // namespace corvane

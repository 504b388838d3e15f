/*
 * Checks four small helpers: trimming a relay address, asking for a team key, cutting the front
 * off a runner log line and adding up an install. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/helpers.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(Helpers, NormaliseRelayAddress) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"x/y//", "x/y"},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"a/b", "a/b"},
        {"https://relay.example/", "https://relay.example"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalise_relay_address(in), out) << in.value_or("(none)");
}

TEST(Helpers, TeamKeyOnlyFromALoadedStore) {
    TeamKey key{};
    key[0] = 7;
    int calls = 0;
    // Counting the calls tells a loader that never ran from one that ran and found no key.
    TeamKeyLoader loader = [&](const Secrets& s) -> std::optional<TeamKey> {
        ++calls;
        return s.contains("sync_team_key") ? std::optional<TeamKey>(key) : std::nullopt;
    };
    EXPECT_EQ(team_key_if_loaded(std::nullopt, loader), std::nullopt);
    // With no store at all the loader must not run; an empty store is still a store, so there it
    // runs and answers nullopt itself.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(team_key_if_loaded(Secrets{{"sync_team_key", "x"}}, loader), key);
    EXPECT_EQ(team_key_if_loaded(Secrets{}, loader), std::nullopt);
}

TEST(Helpers, RunnerLogMessageDropsTimeStampAndLevel) {
    const std::pair<const char*, const char*> cases[] = {
        {"  0.12.345 E  failed to load model  ", "failed to load model"},
        {"123 I x", "x"},
        {"12:30 E failed", "12:30 E failed"},     // not only digits and dots
        {"0.1 EE failed", "0.1 EE failed"},       // a level of two characters
        {"0.1 E", "0.1 E"},                       // only two pieces
        {"0.1 \xC3\x89 bad", "bad"},              // one character of two bytes
        {"error: out of memory", "error: out of memory"},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(runner_log_message(in), out) << in;
}

TEST(Helpers, InstallEstimate) {
    // 18 is 7 + 11, the sizes of y and z. A name without a listed size, such as "other", adds
    // nothing.
    EXPECT_EQ(install_size_estimate({{"x", 5}, {"y", 7}, {"z", 11}}, {"y", "z", "other"}), (InstallEstimate{1, 18}));
    EXPECT_EQ(install_size_estimate({}, {"y"}), (InstallEstimate{0, 0}));
}

}  // namespace
}  // namespace corvane

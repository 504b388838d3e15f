/*
 * Cuts whole pull requests with pull_portions and compares the portions with hand-written tables,
 * then pins the time limit of a peer request. Files are grouped by bytes and chats by messages,
 * and the two groupings are laid side by side: portion i takes the i-th group of each, as far as
 * there is one. Each table row builds its own request, and its text names it when a check fails.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/sync/exchange.hpp"

namespace corvane {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Exactly 8 MiB still fits: 3 MiB + 5 MiB make one portion, while one byte more moves "b" to the
// next, where "c" joins it. A request without files still gives one portion, as the chats need one
// to travel in.
TEST(PullPortions, CutsFilesIntoPortionsOfAtMostEightMiB) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, uint64_t>> files;
        std::vector<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"nothing asked: one empty portion", {}, {{}}},
        {"all fit", {{"a", 3 * kMiB}, {"b", 5 * kMiB}}, {{"a", "b"}}},
        {"one byte over starts a new portion", {{"a", 3 * kMiB}, {"b", 5 * kMiB + 1}, {"c", 1}}, {{"a"}, {"b", "c"}}},
        {"a larger file goes alone", {{"a", 1}, {"big", 20 * kMiB}, {"c", 1}}, {{"a"}, {"big"}, {"c"}}},
        {"a larger file first", {{"big", 9 * kMiB}, {"c", 1}}, {{"big"}, {"c"}}},
        {"a path of unknown size counts nothing", {{"a", 8 * kMiB}, {"unknown", 0}}, {{"a", "unknown"}}},
    };
    for (const Case& c : cases) {
        PullRequest whole;
        whole.from.id = "me";
        whole.sessions = {"s1"};
        whole.messages_for = {"s1", "s2"};
        std::map<std::string, uint64_t> sizes;
        for (const auto& [path, size] : c.files) {
            whole.files.push_back(path);
            // "unknown" gets no entry in sizes, so that row meets a missing key and not a stored
            // zero.
            if (path != "unknown") sizes[path] = size;
        }
        // Without counts the chats weigh 1 each, far below the budget of 100, so they all fit the
        // first portion.
        const std::vector<PullRequest> portions = pull_portions(whole, sizes, {}, 100);
        // A wrong number of portions must stop the test here, as the loop below indexes c.expected
        // by it.
        ASSERT_EQ(portions.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < portions.size(); ++i) {
            EXPECT_EQ(portions[i].files, c.expected[i]) << c.what << ", portion " << i;
            EXPECT_EQ(portions[i].from.id, "me") << c.what;
            // Only the first carries the chats.
            EXPECT_EQ(portions[i].sessions, i == 0 ? whole.sessions : std::vector<std::string>{}) << c.what;
            EXPECT_EQ(portions[i].messages_for, i == 0 ? whole.messages_for : std::vector<std::string>{}) << c.what;
        }
    }
}

TEST(PullPortions, CutsChatsByTheirCountsOfMessages) {
    struct Portion {
        std::vector<std::string> files;
        std::vector<std::string> sessions;
        std::vector<std::string> messages_for;
    };
    struct Case {
        const char* what;
        std::vector<std::string> sessions;
        std::vector<std::string> messages_for;
        std::map<std::string, uint64_t> counts;
        std::vector<std::pair<std::string, uint64_t>> files;
        std::vector<Portion> expected;
    };
    constexpr uint64_t kBudget = 10;
    // The rows add up if a chat weighs 1, plus its count when its messages are asked for: 5 and 4
    // weigh 6 + 5 = 11, over 10, so "b" moves on and shares a portion with "c" at 5 + 2 = 7.
    // Exactly 10 still fits, as with a bare row at 1 beside a chat at 9. For "huge", adding 1 to
    // the largest uint64_t would wrap to 0 and let "c" join it.
    const std::vector<Case> cases = {
        {"a chat without a count counts 1", {"a", "b", "c"}, {"a", "b", "c"}, {}, {}, {{{}, {"a", "b", "c"}, {"a", "b", "c"}}}},
        {"the budget reached starts a new portion",
         {"a", "b", "c"}, {"a", "b", "c"}, {{"a", 5}, {"b", 4}, {"c", 1}}, {},
         {{{}, {"a"}, {"a"}}, {{}, {"b", "c"}, {"b", "c"}}}},
        {"a count counts only when the messages are asked for",
         {"a", "b"}, {"b"}, {{"a", 50}, {"b", 3}}, {}, {{{}, {"a", "b"}, {"b"}}}},
        {"a chat over the budget goes alone, however large its count",
         {}, {"a", "big", "huge", "c"}, {{"a", 1}, {"big", 50}, {"huge", ~uint64_t{0}}, {"c", 1}}, {},
         {{{}, {}, {"a"}}, {{}, {}, {"big"}}, {{}, {}, {"huge"}}, {{}, {}, {"c"}}}},
        {"a chat's row and messages stay together",
         {"a", "b"}, {"b", "c"}, {{"b", 8}, {"c", 8}}, {},
         {{{}, {"a", "b"}, {"b"}}, {{}, {}, {"c"}}}},
        {"the first portions carry chats and files both",
         {"a", "b"}, {"a", "b"}, {{"a", 9}, {"b", 9}}, {{"f1", 8 * kMiB}, {"f2", 8 * kMiB}, {"f3", 1}},
         {{{"f1"}, {"a"}, {"a"}}, {{"f2"}, {"b"}, {"b"}}, {{"f3"}, {}, {}}}},
        {"more portions of chats than of files",
         {}, {"a", "b", "c"}, {{"a", 9}, {"b", 9}, {"c", 9}}, {{"f1", 1}},
         {{{"f1"}, {}, {"a"}}, {{}, {}, {"b"}}, {{}, {}, {"c"}}}},
    };
    for (const Case& c : cases) {
        PullRequest whole;
        whole.from.id = "me";
        whole.sessions = c.sessions;
        whole.messages_for = c.messages_for;
        std::map<std::string, uint64_t> sizes;
        for (const auto& [path, size] : c.files) {
            whole.files.push_back(path);
            sizes[path] = size;
        }
        const std::vector<PullRequest> portions = pull_portions(whole, sizes, c.counts, kBudget);
        ASSERT_EQ(portions.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < portions.size(); ++i) {
            EXPECT_EQ(portions[i].from.id, "me") << c.what;
            EXPECT_EQ(portions[i].files, c.expected[i].files) << c.what << ", portion " << i;
            EXPECT_EQ(portions[i].sessions, c.expected[i].sessions) << c.what << ", portion " << i;
            EXPECT_EQ(portions[i].messages_for, c.expected[i].messages_for) << c.what << ", portion " << i;
        }
    }
}

TEST(PeerRequestLimit, GrowsWithTheBytesButNoCountOfThePeersMakesItEndless) {
    using std::chrono::milliseconds;
    // Six seconds are the base, and each MiB in either direction adds one: 1 MiB + 2 MiB give 6000
    // + 3000 ms.
    EXPECT_EQ(peer_request_limit(0, 0), milliseconds(6000));
    EXPECT_EQ(peer_request_limit(kMiB, 2 * kMiB), milliseconds(9000));
    // An answer over kPeerBodyLimit is refused anyway: it counts no more than that.
    const milliseconds most = peer_request_limit(kPeerBodyLimit, kPeerBodyLimit);
    EXPECT_EQ(most, milliseconds(6000 + 2 * 96 * 1000));
    // Each count has to be capped before the two are added: 2^63 + 2^63 wraps to 0 in 64 bits,
    // which would leave only the 6000 ms base.
    for (uint64_t told : {uint64_t{1} << 63, ~uint64_t{0}}) EXPECT_EQ(peer_request_limit(told, told), most);
}

}  // namespace
}  // namespace corvane

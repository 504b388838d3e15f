#include <gtest/gtest.h>

#include "core/sync/exchange.hpp"

namespace corvane {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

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
            if (path != "unknown") sizes[path] = size;
        }
        const std::vector<PullRequest> portions = pull_portions(whole, sizes);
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

TEST(PeerRequestLimit, GrowsWithTheBytesButNoCountOfThePeersMakesItEndless) {
    using std::chrono::milliseconds;
    EXPECT_EQ(peer_request_limit(0, 0), milliseconds(6000));
    EXPECT_EQ(peer_request_limit(kMiB, 2 * kMiB), milliseconds(9000));
    // An answer over kPeerBodyLimit is refused anyway: it counts no more than that.
    const milliseconds most = peer_request_limit(kPeerBodyLimit, kPeerBodyLimit);
    EXPECT_EQ(most, milliseconds(6000 + 2 * 96 * 1000));
    for (uint64_t told : {uint64_t{1} << 63, ~uint64_t{0}}) EXPECT_EQ(peer_request_limit(told, told), most);
}

}  // namespace
}  // namespace corvane

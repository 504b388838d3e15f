#include <gtest/gtest.h>

#include "core/config/records.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {
namespace {

struct KindsCase {
    const char* what;
    std::vector<std::string> discovered;
    std::vector<std::string> learned;
    std::vector<std::string> configured;
    std::vector<PeerAddress> expected;
};

TEST(PeerAddressKinds, OrdersAndNamesEachAddressOnce) {
    const std::vector<KindsCase> cases = {
        {"nothing known", {}, {}, {}, {}},
        {"discovered, learned, configured in that order",
         {"10.0.0.2:7788"},
         {"[2001:db8::5]:7788", "192.168.1.9:7788"},
         {"host.example:7788"},
         {{"10.0.0.2:7788", "lan"}, {"[2001:db8::5]:7788", "ipv6"}, {"192.168.1.9:7788", "lan"},
          {"host.example:7788", "manual"}}},
        {"found by discovery and configured by hand: tried once, as lan",
         {"10.0.0.2:7788"}, {}, {"10.0.0.2:7788", "10.0.0.3:7788"},
         {{"10.0.0.2:7788", "lan"}, {"10.0.0.3:7788", "manual"}}},
        {"learned and configured: the learned kind wins",
         {}, {"[2001:db8::5]:7788"}, {"[2001:db8::5]:7788"}, {{"[2001:db8::5]:7788", "ipv6"}}},
        {"repeated within one source", {"10.0.0.2:1", "10.0.0.2:1"}, {}, {"a:1", "a:1"},
         {{"10.0.0.2:1", "lan"}, {"a:1", "manual"}}},
    };
    for (const KindsCase& c : cases) {
        SyncShared shared;
        shared.set_discovered("peer", c.discovered);
        shared.set_learned("peer", c.learned);
        // Another computer's addresses never count for this one.
        shared.set_discovered("other", {"10.9.9.9:1"});
        shared.set_learned("other", {"10.9.9.8:1"});
        PeerConfig peer{"peer", "Desk", c.configured};
        EXPECT_EQ(peer_address_kinds(shared, peer), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace corvane

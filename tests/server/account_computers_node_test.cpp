/*
 * Sets up config, secrets and a fake service before the node starts, then asks the running node's
 * AccountNodes object about one desktop and one phone. The wrap key is made first, because it goes
 * into the secrets and also seals the keys in the service's list. No sign-in call is made, so the
 * answers rest on what the node finds at its start.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/common/uuid.hpp"
#include "core/config/secrets.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_account_service.hpp"

namespace corvane::test {
namespace {

// A started node answers the account's computers from the account service's list.
class AccountComputersNode : public NodeFixture {
protected:
    FakeAccountService account;
};

TEST_F(AccountComputersNode, StartedNodeNamesTheAccountsComputersFromTheService) {
    const WrapKey wrap = wrap_key_from_hex(new_uuid_v4_hex() + new_uuid_v4_hex());
    edit_config([&](AppConfig& c) { c.account.service_url = account.service_url(); });
    Secrets secrets = load_secrets(paths);
    secrets["account_token"] = "tok";
    secrets[kWrapKeySecret] = account_key_hex(wrap);
    save_secrets(secrets, paths);
    account.set_nodes({FakeAccountNode{"desk-1", "Desk", {"127.0.0.1:9"}, seal_data(wrap, "k"), true, "desktop"},
                       FakeAccountNode{"phone-1", "Pixel", {}, seal_data(wrap, "k"), false, "phone"}});
    start();

    std::shared_ptr<AccountNodes> nodes = current()->account_nodes;
    EXPECT_FALSE(is_builtin_account_nodes(*nodes));
    EXPECT_EQ(on_node(nodes->account_node_names("desk-1")), "Desk");
    EXPECT_TRUE(on_node(nodes->is_account_node("desk-1")));
    // The phone is in the service's list, yet it does not count as an account node; node_is_phone
    // still finds it and list_peer_nodes still returns both entries.
    EXPECT_FALSE(on_node(nodes->is_account_node("phone-1")));
    EXPECT_TRUE(on_node(nodes->node_is_phone("phone-1")));
    EXPECT_EQ(on_node(nodes->list_peer_nodes()).size(), 2u);
    EXPECT_EQ(account.calls("nodes").front().header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace corvane::test

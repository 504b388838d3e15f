// The access guard of a running node across a restart: the signatures it took are kept in memory
// only, so a signed call captured before the restart must not be taken again after it.
#include <gtest/gtest.h>

#include "core/common/signed_request.hpp"
#include "core/config/secrets.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"

namespace corvane::test {
namespace {

class GuardOnTheNode : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        save_secrets(Secrets{{"api_key_account", "account-key-1"}}, paths);
        start();
    }
};

TEST_F(GuardOnTheNode, ASignedCallCapturedBeforeARestartIsRefusedAfterIt) {
    from_elsewhere();
    const std::string body = R"({"label":"laptop"})";
    const RequestSignature signature = sign_request("account-key-1", "POST", "/api/auth/keys", "node-a", body);
    const HeaderList headers = signature.headers();
    const HttpReply minted = call("POST", "/api/auth/keys", body, headers);
    ASSERT_EQ(minted.status, 200) << minted.body;
    const std::string key = json_of(minted).at("key");
    ASSERT_EQ(load_secrets(paths).at("api_key_laptop"), key);

    // The node starts again a second or more after the call was signed.
    ASSERT_TRUE(eventually([&] { return unix_seconds_now() > std::stoll(signature.ts); }));
    node.reset();
    start();
    const HttpReply replayed = call("POST", "/api/auth/keys", body, headers);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.body, R"({"error":"access key required"})");
    EXPECT_EQ(load_secrets(paths).at("api_key_laptop"), key);

    // A call signed now goes through.
    const RequestSignature fresh = sign_request("account-key-1", "POST", "/api/auth/keys", "node-a", body);
    const HeaderList fresh_headers = fresh.headers();
    EXPECT_EQ(call("POST", "/api/auth/keys", body, fresh_headers).status, 200);
}

}  // namespace
}  // namespace corvane::test

// Calls between the account's two computers on loopback, as the guard of a real node judges them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "server/two_computers.hpp"

namespace corvane::test {
namespace {

class SignedCalls : public TwoComputers {};

TEST_F(SignedCalls, OneComputerCallsTheOtherSignedAndOnlyFreshUnusedSignaturesPass) {
    // The other computer asks every caller for a key, its own included.
    there.edit_config([](AppConfig& config) {
        ServerConfig server;
        server.bind = "127.0.0.1";
        server.require_auth = true;
        config.server = server;
    });
    start_both();
    const auto listed = account.nodes();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].addresses, std::vector<std::string>{there.address()});
    EXPECT_EQ(open_sealed(wrap_key, listed[1].wrapped_key), there.access_key);

    // Signed with the other's key: the answer comes, and proves it came from the holder of that key.
    const int64_t now = unix_seconds_now();
    auto signature = sign_request(there.access_key, "GET", "/api/node", here.id, "", now);
    auto good = call_signed(here, there, "GET", "/api/node", {}, now);
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(nlohmann::json::parse(good.body)["node"]["id"], there.id);
    std::optional<std::string> reply;
    for (const auto& [n, v] : good.headers)
        if (ascii_iequals(n, "x-cvn-reply")) reply = v;
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply_signature_matches(there.access_key, signature.sig, *reply));
    EXPECT_FALSE(reply_signature_matches(here.access_key, signature.sig, *reply));

    // The same signature again, a stale one, or one made with the wrong key: refused on loopback too.
    EXPECT_EQ(call_signed(here, there, "GET", "/api/node", {}, now).status, 401);
    EXPECT_EQ(call_signed(here, there, "GET", "/api/node", {}, now - 1000).status, 401);
    {
        HttpRequest forged;
        forged.url = there.url() + "/api/node";
        for (auto& [n, v] : sign_request(here.access_key, "GET", "/api/node", here.id, "", now).headers())
            forged.headers.push_back({n, v});
        auto refused = here.engine->http_client->send_blocking(forged);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"error":"access key required"})");
    }

    // Unsigned, from elsewhere or on that computer itself: refused, require_auth asking both.
    *there.pretend_peer = "192.0.2.7";
    EXPECT_EQ(there.call("GET", "/api/node").status, 401);
    *there.pretend_peer = std::nullopt;
    EXPECT_EQ(there.call("GET", "/api/node").status, 401);
}

}  // namespace
}  // namespace corvane::test

// The account mailbox pass: what it takes in from the account service's mailbox, what it leaves
// there for a computer it cannot reach, and the statuses it records, on real engine states against
// the fake account service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/sync/account_mailbox.hpp"
#include "support/run_async.hpp"
#include "core/sync/mailbox_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class AccountMailbox : public ::testing::Test {
protected:
    // One pass of `from` for `computers`.
    void pass(SyncComputer& from, std::vector<PeerConfig> computers) {
        run_async(sync_via_account_mailbox(from.engine, blocking, key, std::move(computers), from.id));
    }
    std::string item_data(std::string_view plain, const TeamKey& with) const {
        return base64_encode(seal_body(with, plain));
    }
    std::vector<std::string> names_of(const std::string& op) const {
        std::vector<std::string> names;
        for (const auto& call : account.calls(op)) names.push_back(json::parse(call.body).value("name", "?"));
        return names;
    }

    FakeAccountService account;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
    TeamKey key = test_team_key(7);
    SyncComputer here{"Laptop", account.service_url()};
    SyncComputer there{"Desk", account.service_url()};
};

TEST(MailboxNames, ItemNamesTakeTwelveLettersAndDigitsOfTheNodeId) {
    struct Case {
        std::string node_id;
        int64_t ms;
        std::size_t index;
        std::string name;
    };
    const Case cases[] = {
        {"4f1c-9a2b-77d0-e3a1-55aa", 1'766'000'000'123, 0, "4f1c9a2b77d0-1766000000123-000.bundle"},
        {"ab_c.d", 5, 12, "abcd-5-012.bundle"},
        {"x", 7, 1234, "x-7-1234.bundle"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mailbox_item_name(c.node_id, c.ms, c.index), c.name) << c.node_id;
        EXPECT_TRUE(is_mailbox_item_name(c.name));
    }
    for (std::string_view bad : {"x/y", "a b", "../a", "é.bundle"}) EXPECT_FALSE(is_mailbox_item_name(bad)) << bad;
    EXPECT_TRUE(is_mailbox_item_name(""));
}

// Every kind of item that the take-in meets, in one list: which are fetched, which deleted, and the
// note the last fetch or decoding failure leaves.
TEST_F(AccountMailbox, TakeInDeletesUnusableItemsAndKeepsThoseItCouldNotRead) {
    const std::map<std::string, json> answers = {
        {"a.bundle", {{"data", item_data("{}", test_team_key(9))}}},  // sealed under another team key
        {"", {{"data", base64_encode("too short to be sealed")}}},
        {"nodata.bundle", json::object()},                              // no data: no bytes
        {"notbundle.bundle", {{"data", item_data("[1,2", key)}}},       // opens, but is no bundle
        {"bad.bundle", {{"data", "!!!!"}}},                             // not base64
        {"spaced.bundle", {{"data", "YWJj ZA"}}},                       // not base64 either
        {"nopad.bundle", {{"data", "YWJjZA"}}},                         // base64 without its "="
    };
    account.answer("mail_list", 200,
                   R"({"items":["a.bundle",5,"b/c","","nodata.bundle","notbundle.bundle","bad.bundle",)"
                   R"("spaced.bundle","nopad.bundle"]})");
    account.answer("mail_get", [&](const RecordedRequest&, const json& body) {
        return FakeReply::json(200, answers.at(body.value("name", "?")).dump());
    });

    pass(here, {});

    EXPECT_EQ(names_of("mail_get"), (std::vector<std::string>{"a.bundle", "", "nodata.bundle", "notbundle.bundle",
                                                              "bad.bundle", "spaced.bundle", "nopad.bundle"}));
    EXPECT_EQ(names_of("mail_del"), (std::vector<std::string>{"a.bundle", "", "nodata.bundle", "notbundle.bundle"}));
    EXPECT_EQ(account.last_body("mail_get")["node_id"], here.id);
    EXPECT_EQ(here.engine->sync_shared->copy_relay_note(), "invalid base64 length or padding");
}

TEST_F(AccountMailbox, AFailedListIsTheNoteUntilAPassWithoutFailure) {
    account.answer("mail_list", FakeAccountService::oops());
    pass(here, {});
    EXPECT_EQ(here.engine->sync_shared->copy_relay_note(), "oops");
    EXPECT_TRUE(account.calls("mail_get").empty());

    account.clear("mail_list");
    // The failed answer is not cached, so the next pass asks again.
    pass(here, {});
    EXPECT_EQ(here.engine->sync_shared->copy_relay_note(), std::nullopt);
}

}  // namespace
}  // namespace corvane::test

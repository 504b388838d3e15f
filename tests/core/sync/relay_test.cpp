// The relay steps of a sync cycle against the fake relay: the address book, taking in the mailbox
// and leaving a bundle for a computer that cannot be reached, on real engine states.
#include <gtest/gtest.h>

#include "core/account/service/account_memory.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_status.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/relay.hpp"
#include "core/sync/sync_shared.hpp"
#include "support/captured_log.hpp"
#include "support/fake_relay.hpp"
#include "support/run_async.hpp"
#include "core/sync/mailbox_fixture.hpp"

namespace corvane::test {
namespace {

TEST(RelayBase, TrailingSlashesGoAndOnlySlashesMeanNoRelay) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"http://relay.test", "http://relay.test"},
        {"http://relay.test/sync///", "http://relay.test/sync"},
        {"///", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [url, base] : cases) EXPECT_EQ(relay_base(url), base) << url.value_or("<none>");
}

class Relay : public ::testing::Test {
protected:
    std::string team() const { return relay_mailbox_id(key); }
    // The base as a person may write it: with slashes at its end.
    std::string base() const { return *relay_base(relay.url() + "///"); }
    Hello hello_of(const SyncComputer& c, std::vector<std::string> addresses) const {
        return Hello{c.id, c.name, std::move(addresses), "2026-01-02T03:04:05+00:00"};
    }
    std::string error_of(boost::asio::awaitable<void> step) {
        try {
            run_async(std::move(step));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    FakeAccountService account;
    FakeRelay relay;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
    TeamKey key = test_team_key(3);
    SyncComputer here{"Laptop", account.service_url()};
    SyncComputer there{"Desk", account.service_url()};
};

TEST_F(Relay, AddressBookPublishesThisComputerAndLearnsThePeersItKnows) {
    const PeerConfig unknown{"0000-unknown", "Old", {}};
    const PeerConfig junk{"0000-junk", "Junk", {}};
    relay.set_book_entry(team(), there.id, seal_body(key, hello_to_json(hello_of(there, {"10.0.0.7:7788"}))));
    relay.set_book_entry(team(), junk.id, seal_body(key, "not a hello"));
    const Hello own = hello_of(here, {"10.0.0.5:7788"});

    run_async(relay_address_book(here.engine, blocking, base(), key, own, {unknown, junk, there.as_peer()}));

    auto published = relay.book_entry(team(), here.id);
    ASSERT_TRUE(published);
    EXPECT_EQ(hello_from_json(open_sealed_body(key, *published)), own);
    EXPECT_EQ(here.engine->sync_shared->learned_for(there.id), (std::vector<std::string>{"10.0.0.7:7788"}));
    EXPECT_TRUE(here.engine->sync_shared->learned_for(junk.id).empty());
    for (const auto& r : relay.requests()) {
        EXPECT_EQ(r.header("x-cvn-team"), team());
        EXPECT_TRUE(r.target.starts_with("/book.php?op=")) << r.target;
    }
}

TEST_F(Relay, AFailingBookLookupEndsTheAddressBook) {
    const PeerConfig first{"0000-first", "First", {}};
    relay.answer_once("book.php?op=get", FakeReply::text(500, "down"));
    const std::string text =
        error_of(relay_address_book(here.engine, blocking, base(), key, hello_of(here, {}), {first, there.as_peer()}));
    EXPECT_EQ(text, http_status_error_text(500, base() + "/book.php?op=get&node=" + first.id));
    EXPECT_EQ(relay.calls("book.php?op=get").size(), 1u);
}

// Items that cannot be used are deleted, one that cannot be fetched stays and fails the take-in,
// and the others are still tried; an odd name is never touched.
TEST_F(Relay, TakeInKeepsWhatItCouldNotFetchAndDropsWhatNeverOpens) {
    relay.put_item(team(), here.id, {"fails.bundle", seal_body(key, "{}")});
    relay.put_item(team(), here.id, {"x/y", "whatever"});
    relay.put_item(team(), here.id, {"junk.bundle", "not sealed at all, long enough to be opened"});
    relay.put_item(team(), here.id, {"other-team.bundle", seal_body(test_team_key(4), "{}")});
    relay.put_item(team(), here.id, {"no-bundle.bundle", seal_body(key, "[1,")});
    relay.answer_once("relay.php?op=get", FakeReply::text(500, "busy"));

    const std::string text = error_of(relay_take_in(here.engine, blocking, base(), key));

    EXPECT_EQ(text, http_status_error_text(500, base() + "/relay.php?op=get&for=" + here.id + "&name=fails.bundle"));
    std::vector<std::string> left;
    for (const auto& item : relay.items(team(), here.id)) left.push_back(item.name);
    EXPECT_EQ(left, (std::vector<std::string>{"fails.bundle", "x/y"}));
    for (const auto& r : relay.calls("relay.php?op=get")) EXPECT_EQ(r.target.find("x/y"), std::string::npos);
}

TEST_F(Relay, AListThatFailsOrIsNoListEndsTheTakeIn) {
    relay.answer_once("relay.php?op=list", FakeReply::text(503, "later"));
    EXPECT_EQ(error_of(relay_take_in(here.engine, blocking, base(), key)),
              http_status_error_text(503, base() + "/relay.php?op=list&for=" + here.id));
    relay.answer_once("relay.php?op=list", FakeReply::json(200, R"(["a.bundle",3])"));
    EXPECT_NE(error_of(relay_take_in(here.engine, blocking, base(), key)), "");
    EXPECT_TRUE(relay.calls("relay.php?op=get").empty());
}

// An answer is held whole, so one larger than a peer may send directly is not read at all.
TEST_F(Relay, AnAnswerLargerThanAPeerMaySendIsNotRead) {
    relay.answer_once("relay.php?op=list", FakeReply::of_size(kPeerBodyLimit + 1));
    EXPECT_EQ(error_of(relay_take_in(here.engine, blocking, base(), key)),
              base() + "/relay.php?op=list&for=" + here.id + " answered with more than 100663296 bytes");
    EXPECT_TRUE(relay.calls("relay.php?op=get").empty());
}

TEST_F(Relay, APeerOutOfReachGetsItsChangesThroughTheRelay) {
    const std::string direct = "no address known for Desk";
    const std::string chat = here.add_chat("Plans", "hello there");
    auto leave = [&](PeerSyncStatus& status) {
        run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), direct, status));
    };

    PeerSyncStatus status;
    leave(status);
    EXPECT_EQ(status.route, "mailbox");
    EXPECT_EQ(status.last_error, "not reachable directly; left a bundle in the mailbox (" + direct + ")");
    ASSERT_TRUE(status.last_ok.has_value());
    const auto mark = here.kv(sent_mark_key(there.id));
    ASSERT_TRUE(mark.has_value());
    ASSERT_EQ(relay.calls("relay.php?op=put").size(), 1u);
    EXPECT_EQ(relay.calls("relay.php?op=put")[0].target, "/relay.php?op=put&to=" + there.id + "&from=" + here.id);

    // The receiver applies it, takes note of its sender and deletes it.
    run_async(relay_take_in(there.engine, blocking, base(), key));
    EXPECT_TRUE(there.has_chat(chat));
    EXPECT_TRUE(relay.items(team(), there.id).empty());
    const AppConfig config = load_app_config(there.paths);
    ASSERT_EQ(config.sync.peers.size(), 1u);
    EXPECT_EQ(config.sync.peers[0].id, here.id);

    // Nothing changed since: nothing is sent and the last good time stays.
    const auto first_ok = status.last_ok;
    status.last_error.reset();
    leave(status);
    EXPECT_EQ(status.route, "mailbox");
    EXPECT_EQ(status.last_error, direct);
    EXPECT_EQ(status.last_ok, first_ok);
    EXPECT_EQ(relay.calls("relay.php?op=put").size(), 1u);

    // A refused put: the failure joins the text and the sent mark stays, so the change goes again.
    here.add_chat("Later", "one more");
    relay.answer_once("relay.php?op=put", FakeReply::text(503, "full"));
    leave(status);
    EXPECT_EQ(status.last_error,
              direct + "; mailbox: " +
                  http_status_error_text(503, base() + "/relay.php?op=put&to=" + there.id + "&from=" + here.id));
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), mark);
    EXPECT_EQ(status.last_ok, first_ok);
}

// What a computer removed from the paired ones left in the mailbox is deleted unread: its chat does
// not arrive and it is not taken back among the peers.
TEST_F(Relay, WhatARemovedComputerLeftIsDeletedUnapplied) {
    const std::string chat = here.add_chat("Plans", "hello there");
    PeerSyncStatus status;
    run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), "unreachable", status));
    ASSERT_EQ(relay.items(team(), there.id).size(), 1u);
    run_async(change_engine_config(there.engine, *blocking, [&](AppConfig& c) { return note_removed_peer(c.sync, here.id); }));

    run_async(relay_take_in(there.engine, blocking, base(), key));

    EXPECT_FALSE(there.has_chat(chat));
    EXPECT_TRUE(relay.items(team(), there.id).empty());
    EXPECT_TRUE(load_app_config(there.paths).sync.peers.empty());
}

// A hand-out larger than a relay item may be goes in several items, none over the budget, and
// arrives whole; the mark moves only once all are in, and a file too large for any item waits for a
// direct exchange.
TEST_F(Relay, AHandOutLargerThanAnItemGoesInSeveralItems) {
    constexpr uint64_t kBudget = 64 * 1024;
    const std::string direct = "no address known for Desk";
    // Each of the first three fits an item alone, no two of them together; the last fits none.
    const std::pair<std::string, size_t> files[] = {
        {"agents/a/one.md", 30'000}, {"agents/a/two.md", 30'000}, {"agents/a/three.md", 30'000}, {"agents/a/huge.md", 100'000}};
    create_dirs(here.paths.account_dir / "agents/a");
    for (const auto& [path, size] : files) write_file(here.paths.account_dir / path, std::string(size, path[9]));
    auto leave = [&](PeerSyncStatus& status) {
        run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), direct, status, kBudget));
    };

    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    here.engine->account_memory->clock = [clock] { return *clock; };
    PeerSyncStatus status;
    relay.answer_once("relay.php?op=put", FakeReply::text(503, "full"));
    leave(status);
    ASSERT_TRUE(status.last_error.has_value());
    EXPECT_TRUE(status.last_error->starts_with(direct + "; mailbox: part 1 of ")) << *status.last_error;
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), std::nullopt);

    *clock += std::chrono::seconds(30);  // past the pause the refusal began
    leave(status);
    EXPECT_EQ(status.last_error, "not reachable directly; left a bundle in the mailbox (" + direct + ")");
    EXPECT_TRUE(here.kv(sent_mark_key(there.id)).has_value());
    EXPECT_EQ(status.waiting_large, 1u);
    EXPECT_EQ(here.kv(mailbox_held_back_key(there.id)), R"(["agents/a/huge.md"])");
    const std::vector<RelayItem> items = relay.items(team(), there.id);
    EXPECT_GE(items.size(), 3u);
    for (const RelayItem& item : items) EXPECT_LE(item.data.size(), kBudget) << item.name;

    run_async(relay_take_in(there.engine, blocking, base(), key));
    EXPECT_TRUE(relay.items(team(), there.id).empty());
    for (const auto& [path, size] : files) {
        if (size > kBudget)
            EXPECT_FALSE(fs::exists(there.paths.account_dir / path)) << path;
        else
            EXPECT_EQ(read_file(there.paths.account_dir / path), std::string(size, path[9])) << path;
    }
}

// A put the relay refuses or does not answer pauses the puts after it, on the account memory's clock:
// 30 s, doubled with each refusal after a pause up to 30 min, with one warning as the pause starts or
// grows; a put it takes ends the pause. The take-in is not held back meanwhile.
TEST_F(Relay, ARefusedPutWaitsAGrowingPauseBeforeTheNextTry) {
    using std::chrono::seconds;
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    here.engine->account_memory->clock = [clock] { return *clock; };
    const std::string direct = "no address known for Desk";
    PeerSyncStatus status;
    auto puts_after = [&](seconds wait) {
        *clock += wait;
        run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), direct, status));
        return relay.calls("relay.php?op=put").size();
    };
    here.add_chat("Plans", "hello there");
    const std::string put_url = base() + "/relay.php?op=put&to=" + there.id + "&from=" + here.id;

    CapturedLog log;
    relay.answer("relay.php?op=put", FakeReply::text(507, "The relay is full right now. Try again later."));
    ASSERT_EQ(puts_after(seconds(0)), 1u);
    EXPECT_EQ(puts_after(seconds(0)), 1u) << "tried again at once";
    ASSERT_TRUE(status.last_error.has_value());
    EXPECT_TRUE(status.last_error->starts_with(direct + "; mailbox: " + http_status_error_text(507, put_url)))
        << *status.last_error;
    EXPECT_EQ(error_of(relay_take_in(here.engine, blocking, base(), key)), "");

    // Each refusal after a pause doubles it, up to 30 minutes; a warning only while it grows.
    std::size_t puts = 1;
    for (int pause : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
        EXPECT_EQ(puts_after(seconds(pause - 1)), puts) << "before a pause of " << pause << " s";
        EXPECT_EQ(puts_after(seconds(1)), ++puts) << "after a pause of " << pause << " s";
    }
    EXPECT_EQ(log.messages_with("refused").size(), 7u);

    // A put taken ends the pause: the next refusal pauses 30 s again.
    relay.clear("relay.php?op=put");
    EXPECT_EQ(puts_after(seconds(1800)), ++puts);
    EXPECT_EQ(here.kv(sent_mark_key(there.id)).has_value(), true);
    here.add_chat("Later", "one more");
    relay.answer_once("relay.php?op=put", FakeReply::text(503, "later"));
    EXPECT_EQ(puts_after(seconds(0)), ++puts);
    EXPECT_EQ(puts_after(seconds(29)), puts);
    EXPECT_EQ(puts_after(seconds(1)), ++puts);
    EXPECT_EQ(relay.items(team(), there.id).size(), 2u);
    EXPECT_EQ(log.messages_with("refused").size(), 8u);
}

// What pauses the relay: a refusal, or no answer; a refused token does not (the sign-in handles that).
TEST_F(Relay, ARefusalPausesTheRelayButARefusedTokenDoesNot) {
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    here.engine->account_memory->clock = [clock] { return *clock; };
    const std::pair<FakeReply, bool> cases[] = {
        {FakeReply::text(413, "full"), true}, {FakeReply::text(429, "slow down"), true},
        {FakeReply::text(500, "down"), true}, {FakeReply::text(401, "bad token"), false},
        {FakeAccountService::dropped(), true},
    };
    for (const auto& [reply, pauses] : cases) {
        const std::string name = reply.drop ? "no answer" : std::to_string(reply.status);
        const std::size_t before = relay.calls("relay.php?op=put").size();
        here.add_chat("Plans", "hello there");
        PeerSyncStatus status;
        // A standing answer: the HTTP client sends a request whose connection closed unanswered once
        // more, on a fresh connection, and that one must have no answer either.
        relay.answer("relay.php?op=put", reply);
        run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), "unreachable", status));
        const std::size_t tried = relay.calls("relay.php?op=put").size();
        EXPECT_GT(tried, before) << name;
        run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), "unreachable", status));
        EXPECT_EQ(relay.calls("relay.php?op=put").size() - tried, pauses ? 0u : 1u) << name;
        relay.clear("relay.php?op=put");
        // Past any pause, the bundle goes in and the pause ends.
        *clock += std::chrono::hours(1);
        run_async(relay_leave(here.engine, blocking, base(), key, there.as_peer(), "unreachable", status));
        EXPECT_EQ(status.route, "mailbox") << name;
    }
}

}  // namespace
}  // namespace corvane::test

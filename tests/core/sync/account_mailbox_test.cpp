// The account mailbox pass: what it takes in from the account service's mailbox, what it leaves
// there for a computer it cannot reach, and the statuses it records, on real engine states against
// the fake account service.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/account/service/account_memory.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/account_files.hpp"
#include "core/sync/mailbox_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/run_async.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class AccountMailbox : public ::testing::Test {
protected:
    // `here` keeps its time on a clock the tests move (the puts' pause and the answer cache use it).
    AccountMailbox() {
        here.engine->account_memory->clock = [clock = clock] { return *clock; };
    }
    void later(std::chrono::seconds wait) { *clock += wait; }

    // One pass of `from` for `computers`.
    void pass(SyncComputer& from, std::vector<PeerConfig> computers) {
        run_async(sync_via_account_mailbox(from.engine, blocking, key, std::move(computers), from.id));
    }
    std::string item_data(std::string_view plain, const TeamKey& with) const {
        return base64_encode(seal_body(with, plain));
    }
    // The bundles the puts so far carried, in order.
    std::vector<Bundle> bundles_put() const {
        std::vector<Bundle> out;
        for (const auto& call : account.calls("mail_put")) {
            const std::string sealed = base64_decode_checked(json::parse(call.body).value("data", ""));
            out.push_back(bundle_from_json(open_sealed_body(key, sealed)));
        }
        return out;
    }
    std::vector<std::string> names_of(const std::string& op) const {
        std::vector<std::string> names;
        for (const auto& call : account.calls(op)) names.push_back(json::parse(call.body).value("name", "?"));
        return names;
    }

    std::shared_ptr<std::chrono::steady_clock::time_point> clock =
        std::make_shared<std::chrono::steady_clock::time_point>();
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

// The text the direct exchange gives for a computer with no address.
const std::string kNoAddress = "no address known for Desk";

TEST_F(AccountMailbox, AComputerOutOfReachGetsItsChangesThroughTheMailbox) {
    const std::string chat = here.add_chat("Plans", "hello there");

    pass(here, {there.as_peer()});

    const PeerSyncStatus status = here.status_of(there.id);
    EXPECT_EQ(status.name, "Desk");
    EXPECT_EQ(status.route, "mailbox");
    EXPECT_EQ(status.last_error, "not reachable directly (" + kNoAddress + "); left in the mailbox");
    EXPECT_TRUE(status.last_ok.has_value());
    EXPECT_TRUE(here.kv(sent_mark_key(there.id)).has_value());
    EXPECT_EQ(here.kv(mailbox_parts_key(there.id)), "[]");
    const auto items = account.mail_for(there.id);
    ASSERT_EQ(items.size(), 1u);
    const std::string prefix = mailbox_item_name(here.id, 0, 0).substr(0, 12) + "-";
    EXPECT_TRUE(items[0].name.starts_with(prefix) && items[0].name.ends_with("-000.bundle")) << items[0].name;

    pass(there, {});
    EXPECT_TRUE(there.has_chat(chat));
    EXPECT_EQ(there.store().list_messages(chat).size(), 1u);
    EXPECT_TRUE(account.mail_for(there.id).empty());
    EXPECT_EQ(there.engine->sync_shared->copy_relay_note(), std::nullopt);

    // Nothing changed since the hand-out: nothing is put, and the last good time stays.
    pass(here, {there.as_peer()});
    const PeerSyncStatus again = here.status_of(there.id);
    EXPECT_EQ(again.last_error, "not reachable directly (" + kNoAddress + "); nothing new to leave");
    EXPECT_EQ(again.last_ok, status.last_ok);
    EXPECT_EQ(account.calls("mail_put").size(), 1u);
}

// A hand-out of three parts whose second put is refused keeps the first, and the next pass puts
// only the two that are missing.
TEST_F(AccountMailbox, AResumedHandOutSkipsThePartsAlreadyPut) {
    const Session chat = here.store().create_session("assistant", std::nullopt, "Big", ModelRef{});
    for (char fill : {'a', 'b', 'c'})
        here.store().add_message(chat.id, Role::user, std::string(4 << 20, fill), std::nullopt, "text", std::nullopt);
    account.fail_mail_put(1, FakeAccountService::oops());

    pass(here, {there.as_peer()});

    PeerSyncStatus status = here.status_of(there.id);
    EXPECT_EQ(status.last_error, kNoAddress + "; mailbox: part 2 of 3: oops");
    EXPECT_EQ(status.route, std::nullopt);
    EXPECT_EQ(status.last_ok, std::nullopt);
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), std::nullopt);
    EXPECT_EQ(json::parse(here.kv(mailbox_parts_key(there.id)).value_or("null")).size(), 1u);
    EXPECT_EQ(account.mail_for(there.id).size(), 1u);
    EXPECT_EQ(account.calls("mail_put").size(), 2u);  // the third was not tried

    later(kFirstPutPause);  // past the pause the refusal began
    pass(here, {there.as_peer()});

    status = here.status_of(there.id);
    EXPECT_EQ(status.last_error, "not reachable directly (" + kNoAddress + "); left in the mailbox");
    EXPECT_EQ(account.calls("mail_put").size(), 4u);
    std::vector<std::string> endings;
    for (const auto& item : account.mail_for(there.id)) endings.push_back(item.name.substr(item.name.size() - 11));
    std::sort(endings.begin(), endings.end());
    EXPECT_EQ(endings, (std::vector<std::string>{"-000.bundle", "-001.bundle", "-002.bundle"}));
    EXPECT_EQ(here.kv(mailbox_parts_key(there.id)), "[]");

    pass(there, {});
    EXPECT_EQ(there.store().list_messages(chat.id).size(), 3u);
}

// A hand-out larger than the pass budget goes oldest first over several passes: the files older
// than every message come first and the mark stops at the last of them; then the rest of the files
// and the oldest messages up to the last one taken; then the newest messages and a mark of now.
// Each item goes exactly once, and the other computer ends with all of them.
TEST_F(AccountMailbox, AHandOutOverTheBudgetGoesOldestFirstOverSeveralPasses) {
    constexpr uint64_t kBudget = 2500;  // two of the files, or three of the messages
    const std::filesystem::path account_dir = here.engine->app_paths.account_dir;
    const std::vector<std::string> files = {"agents/scout/f1.md", "agents/scout/f2.md", "agents/scout/f3.md"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::filesystem::path p = account_dir / files[i];
        std::filesystem::create_directories(p.parent_path());
        write_file(p, std::string(1000, static_cast<char>('a' + i)));
        AccountFiles::set_mtime(p, 1'577'836'800'250 + static_cast<int64_t>(i) * 250);  // 2020-01-01 00:00:00.25 on
    }
    const Session chat = here.store().create_session("assistant", std::nullopt, "Long", ModelRef{});
    std::vector<std::string> messages;
    for (char fill : {'a', 'b', 'c', 'd', 'e'})
        messages.push_back(here.store()
                               .add_message(chat.id, Role::user, std::string(1000, fill), std::nullopt, "text",
                                            std::nullopt)
                               .id);
    const std::vector<MessageRow> rows = here.store().export_session_messages(chat.id);
    ASSERT_EQ(rows.size(), 5u);

    auto pass_with_budget = [&] {
        run_async(sync_via_account_mailbox(here.engine, blocking, key, {there.as_peer()}, here.id, kBudget));
    };
    const std::string more = "not reachable directly (" + kNoAddress + "); left in the mailbox, more to follow";

    // The files and the messages one pass put, whatever parts they went in.
    std::size_t seen = 0;
    auto next_pass = [&] {
        pass_with_budget();
        const std::vector<Bundle> all = bundles_put();
        std::vector<std::string> paths, ids;
        for (std::size_t i = seen; i < all.size(); ++i) {
            for (const FileData& f : all[i].files) paths.push_back(f.path);
            for (const MessageRow& m : all[i].messages) ids.push_back(m.id);
        }
        seen = all.size();
        return std::pair{paths, ids};
    };

    auto [paths, ids] = next_pass();
    EXPECT_EQ(paths, (std::vector<std::string>{files[0], files[1]}));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), "2020-01-01T00:00:00.500+00:00");
    EXPECT_EQ(here.status_of(there.id).last_error, more);

    std::tie(paths, ids) = next_pass();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0], files[2]);
    EXPECT_EQ(ids, (std::vector<std::string>{messages[0], messages[1], messages[2]}));
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), rows[2].created_at);
    EXPECT_EQ(here.status_of(there.id).last_error, more);

    // The rest, and then nothing new; the passes are bounded by a count.
    for (int i = 0; i < 10 && !here.status_of(there.id).last_error->ends_with("nothing new to leave"); ++i)
        pass_with_budget();
    EXPECT_EQ(here.status_of(there.id).last_error,
              "not reachable directly (" + kNoAddress + "); nothing new to leave");
    std::map<std::string, int> times_put;
    for (const Bundle& b : bundles_put()) {
        for (const FileData& f : b.files) ++times_put[f.path];
        for (const MessageRow& m : b.messages) ++times_put[m.id];
    }
    for (const std::string& item : files) EXPECT_EQ(times_put[item], 1) << item;
    for (const std::string& item : messages) EXPECT_EQ(times_put[item], 1) << item;

    pass(there, {});
    EXPECT_TRUE(account.mail_for(there.id).empty());
    EXPECT_EQ(there.store().list_messages(chat.id).size(), 5u);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(read_file(there.engine->app_paths.account_dir / files[i]),
                  std::string(1000, static_cast<char>('a' + i)));
}

// A full mailbox: the part the service refused is put again alone on the next pass past the pause,
// as it was sealed (nothing is built or sealed again), and once the service takes it the rest follows.
TEST_F(AccountMailbox, AfterTheMailboxIsFullAPassPutsOnlyThePartItRefused) {
    const Session chat = here.store().create_session("assistant", std::nullopt, "Big", ModelRef{});
    for (char fill : {'a', 'b', 'c'})
        here.store().add_message(chat.id, Role::user, std::string(4 << 20, fill), std::nullopt, "text", std::nullopt);
    const std::string full = "The account's mailbox is full: your other computers have not collected it for a while.";
    account.answer("mail_put", FakeAccountService::error(413, full));
    const std::string refused = kNoAddress + "; mailbox: part 1 of 3: " + full;

    for (std::size_t passes = 1; passes <= 3; ++passes) {
        later(kLongestPutPause);  // past the pause each refusal begins
        pass(here, {there.as_peer()});
        EXPECT_EQ(account.calls("mail_put").size(), passes);
        EXPECT_EQ(here.status_of(there.id).last_error, refused);
    }
    const auto calls = account.calls("mail_put");
    // The same bytes: a part sealed again would carry a fresh nonce.
    for (const auto& call : calls) EXPECT_TRUE(call.body == calls[0].body);
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), std::nullopt);

    account.clear("mail_put");
    later(kLongestPutPause);
    pass(here, {there.as_peer()});
    EXPECT_EQ(here.status_of(there.id).last_error,
              "not reachable directly (" + kNoAddress + "); left in the mailbox");
    EXPECT_EQ(account.calls("mail_put").size(), 6u);  // the refused part, then the two after it
    EXPECT_EQ(account.mail_for(there.id).size(), 3u);
    EXPECT_TRUE(here.kv(sent_mark_key(there.id)).has_value());

    pass(there, {});
    EXPECT_EQ(there.store().list_messages(chat.id).size(), 3u);
}

// A put the service refuses or does not answer pauses the puts to the mailbox, on the account
// memory's clock: 30 s, doubled with each refusal after a pause up to 30 min, with one warning as the
// pause starts or grows; a put it takes ends the pause. The take-in is not held back meanwhile.
TEST_F(AccountMailbox, ARefusedPutWaitsAGrowingPauseBeforeTheNextTry) {
    using std::chrono::seconds;
    auto puts_after = [&](seconds wait) {
        later(wait);
        pass(here, {there.as_peer()});
        return account.calls("mail_put").size();
    };
    here.add_chat("Plans", "hello there");
    // Waiting for this computer, and not fetched on the first pass: the take-in of the pass the
    // pause holds back takes it in.
    account.put_mail(here.id, "early.bundle", base64_encode(seal_body(key, bundle_to_json(Bundle{}))));
    account.answer_once("mail_get", FakeAccountService::oops());

    CapturedLog log;
    const std::string full = "The account's mailbox is full: your other computers have not collected it for a while.";
    account.answer("mail_put", FakeAccountService::error(413, full));
    ASSERT_EQ(puts_after(seconds(0)), 1u);
    EXPECT_EQ(here.status_of(there.id).last_error, kNoAddress + "; mailbox: part 1 of 1: " + full);
    EXPECT_EQ(account.mail_for(here.id).size(), 1u);
    EXPECT_EQ(puts_after(seconds(0)), 1u) << "tried again at once";
    EXPECT_EQ(here.status_of(there.id).last_error, kNoAddress + "; mailbox: " + full.substr(0, full.size() - 1) + "; the next try is in 30 s");
    EXPECT_TRUE(account.mail_for(here.id).empty()) << "the take-in waited for the pause";
    EXPECT_EQ(here.engine->sync_shared->copy_relay_note(), std::nullopt);

    // Each refusal after a pause doubles it, up to 30 minutes; a warning only while it grows.
    std::size_t puts = 1;
    for (int pause : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
        EXPECT_EQ(puts_after(seconds(pause - 1)), puts) << "before a pause of " << pause << " s";
        EXPECT_TRUE(here.status_of(there.id).last_error->ends_with("; the next try is in 1 s")) << pause;
        EXPECT_EQ(puts_after(seconds(1)), ++puts) << "after a pause of " << pause << " s";
    }
    EXPECT_EQ(log.messages_with("refused").size(), 7u);

    // A put taken ends the pause: the next refusal, here one that had no answer, pauses 30 s again.
    account.clear("mail_put");
    EXPECT_EQ(puts_after(seconds(1800)), ++puts);
    EXPECT_EQ(here.status_of(there.id).last_error, "not reachable directly (" + kNoAddress + "); left in the mailbox");
    here.add_chat("Later", "one more");
    account.answer("mail_put", FakeAccountService::dropped());
    puts = puts_after(seconds(0));
    EXPECT_EQ(puts_after(seconds(29)), puts);
    account.clear("mail_put");
    EXPECT_EQ(puts_after(seconds(1)), ++puts);
    EXPECT_EQ(account.mail_for(there.id).size(), 2u);
    EXPECT_EQ(log.messages_with("refused").size(), 8u);
}

// What pauses the mailbox: a refusal of any kind, or no answer; a refused token does not (the sign-in
// handles that).
TEST_F(AccountMailbox, ARefusalPausesTheMailboxButARefusedTokenDoesNot) {
    const std::pair<FakeReply, bool> cases[] = {
        {FakeAccountService::error(413, "full"), true},     {FakeAccountService::error(429, "slow down"), true},
        {FakeAccountService::oops(), true},                 {FakeAccountService::dropped(), true},
        {FakeAccountService::error(401, "bad token"), false},
    };
    for (const auto& [reply, pauses] : cases) {
        const std::string name = reply.drop ? "no answer" : std::to_string(reply.status);
        here.add_chat("Plans", "hello there");
        account.answer("mail_put", reply);
        pass(here, {there.as_peer()});
        const std::size_t puts = account.calls("mail_put").size();
        pass(here, {there.as_peer()});
        EXPECT_EQ(account.calls("mail_put").size() > puts, !pauses) << name;
        // Past any pause, the bundle goes in and the pause ends.
        account.clear("mail_put");
        later(std::chrono::hours(1));
        pass(here, {there.as_peer()});
        EXPECT_EQ(here.status_of(there.id).route, "mailbox") << name;
        EXPECT_EQ(here.status_of(there.id).last_error,
                  "not reachable directly (" + kNoAddress + "); left in the mailbox")
            << name;
    }
}

// The parts of one chat may be taken in in any order: the part with the chat's first message cannot
// be fetched on the first pass, the next part is taken in, and once the first comes every message
// is here.
TEST_F(AccountMailbox, PartsTakenInOutOfOrderLoseNoMessage) {
    const Session chat = here.store().create_session("assistant", std::nullopt, "Big", ModelRef{});
    for (char fill : {'a', 'b'})
        here.store().add_message(chat.id, Role::user, std::string(7 << 19, fill), std::nullopt, "text", std::nullopt);
    pass(here, {there.as_peer()});
    ASSERT_EQ(account.mail_for(there.id).size(), 2u);
    account.answer_once("mail_get", FakeAccountService::oops());

    pass(there, {});
    EXPECT_EQ(there.engine->sync_shared->copy_relay_note(), "oops");
    ASSERT_EQ(account.mail_for(there.id).size(), 1u);
    pass(there, {});

    EXPECT_TRUE(account.mail_for(there.id).empty());
    EXPECT_EQ(there.engine->sync_shared->copy_relay_note(), std::nullopt);
    const std::vector<ChatMessage> messages = there.store().list_messages(chat.id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content[0], 'a');
    EXPECT_EQ(messages[1].content[0], 'b');
}

// An item too large for a mailbox part is held back and stays counted by later hand-outs, which
// start after it; a direct meeting of the two computers carries it and forgets it.
TEST_F(AccountMailbox, AnItemHeldBackStaysCountedUntilTheComputersMeet) {
    const Session chat = here.store().create_session("assistant", std::nullopt, "Big", ModelRef{});
    const ChatMessage big =
        here.store().add_message(chat.id, Role::user, std::string(7 << 20, 'x'), std::nullopt, "text", std::nullopt);

    pass(here, {there.as_peer()});
    EXPECT_EQ(here.status_of(there.id).waiting_large, 1u);
    EXPECT_EQ(json::parse(here.kv(mailbox_held_back_key(there.id)).value_or("null")),
              json::array({"message " + big.id}));

    pass(here, {there.as_peer()});  // nothing new since the mark: the held-back message still waits
    EXPECT_EQ(here.status_of(there.id).waiting_large, 1u);

    run_async(note_direct_meeting(here.engine, *blocking, there.id, "2030-01-01T00:00:00Z"));
    EXPECT_EQ(here.kv(mailbox_held_back_key(there.id)), "[]");
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), "2030-01-01T00:00:00Z");
    // An earlier mark does not take back a later one.
    run_async(note_direct_meeting(here.engine, *blocking, there.id, "2029-01-01T00:00:00Z"));
    EXPECT_EQ(here.kv(sent_mark_key(there.id)), "2030-01-01T00:00:00Z");
}

// An item that cannot be fetched stays, with its error as the note, and does not hold up the item
// after it.
TEST_F(AccountMailbox, AnItemThatCannotBeFetchedStaysAndTheNextIsTaken) {
    account.put_mail(there.id, "early.bundle", base64_encode(seal_body(key, bundle_to_json(Bundle{}))));
    const std::string chat = here.add_chat("Plans", "hello there");
    pass(here, {there.as_peer()});
    ASSERT_EQ(account.mail_for(there.id).size(), 2u);
    account.answer_once("mail_get", FakeAccountService::oops());

    pass(there, {});

    EXPECT_TRUE(there.has_chat(chat));
    const auto left = account.mail_for(there.id);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "early.bundle");
    EXPECT_EQ(there.engine->sync_shared->copy_relay_note(), "oops");
}

}  // namespace
}  // namespace corvane::test

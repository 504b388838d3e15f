/*
 * Checks how a service's answers become chats and messages, how chats are shown to the owner, and
 * how hidden message numbers are kept. The path starts with the account's private key, which opens
 * the wrapped chat keys in a listing; those keys, stored by version, then open titles and message
 * bodies. What does not open or does not fit is left out, and the rest of the answer is still
 * read. Hidden numbers live in the chat store and join the service's deleted ones when messages
 * are read. Hiding is a read, change and write, so the callers share one mutex.
 */
#include "core/people/shared_chats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/sync/team_key.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// This account's key pair and a listing answer built with it.
struct SharedChats : ::testing::Test {
    Key32 mine = new_chat_key();  // any 32 bytes make a private key
    // Computed from the private key, so it has to be declared after it: members are set in the
    // order they are declared.
    std::string my_public = people_public_text(mine);
    Key32 other_private = new_chat_key();
    Key32 v1 = new_chat_key();
    Key32 v2 = new_chat_key();

    // Makes one entry of a chat's "wraps" list. Passing another account's public key gives a wrap
    // that this account cannot open.
    json wrap(int64_t version, const Key32& key, const std::string& for_public) {
        return json{{"key_version", version}, {"wrapped", wrap_chat_key(key, for_public)}};
    }
};

TEST_F(SharedChats, ListingOpensTheWrapsAndTitlesThatAreThisAccounts) {
    const json answer = {
        {"me", "acc-me"},
        {"chats",
         {{{"id", "c1"},
           {"owner", "acc-o"},
           {"members", {{{"account", "acc-o"}, {"name", "Olga"}}}},
           {"former", json::array()},
           {"key_version", 2},
           // v1 was wrapped for someone else: skipped. A second wrap of v2 replaces the first.
           {"wraps",
            {wrap(1, v1, people_public_text(other_private)), json{{"key_version", 2}, {"wrapped", "garbage"}},
             wrap(2, v2, my_public), json{{"key_version", "3"}, {"wrapped", "x"}}}},
           {"title_sealed", seal_with_chat_key(v2, json{{"title", "Plans"}})},
           {"last_seq", 9}},
          // Nothing given: every default.
          json::object(),
          // The first key that opens the title decides, even when it holds no title text.
          {{"id", "c3"},
           {"wraps", {wrap(1, v1, my_public), wrap(2, v2, my_public)}},
           {"title_sealed", seal_with_chat_key(v1, json::array({"Plans"}))},
           {"key_version", 18446744073709551615u},
           {"last_seq", 1.5}}}}};
    // The three chats are a full one, an empty object, and one whose title opens but holds no
    // title.
    const SharedListing listing = shared_listing_from_answer(answer, mine);
    EXPECT_EQ(listing.me, "acc-me");
    ASSERT_EQ(listing.chats.size(), 3u);

    const SharedChat& c1 = listing.chats[0];
    EXPECT_EQ(c1.id, "c1");
    EXPECT_EQ(c1.owner, "acc-o");
    EXPECT_EQ(c1.title, "Plans");
    EXPECT_EQ(c1.key_version, 2);
    EXPECT_EQ(c1.last_seq, 9);
    // Of the four wraps only one counts: the first is for another key, the second is not a wrap,
    // and the last gives its version as text, not a number.
    ASSERT_EQ(c1.keys.size(), 1u);
    EXPECT_EQ(c1.keys.at(2), v2);

    const SharedChat& c2 = listing.chats[1];
    EXPECT_EQ(c2.id, "");
    EXPECT_EQ(c2.title, "Shared chat");
    EXPECT_EQ(c2.members, json::array());
    EXPECT_EQ(c2.key_version, 1);
    EXPECT_TRUE(c2.keys.empty());

    const SharedChat& c3 = listing.chats[2];
    // Both keys are held, but the title is sealed under v1 and holds a list. Since it opened, the
    // search ends there and the default title is used.
    EXPECT_EQ(c3.title, "Shared chat");
    EXPECT_EQ(c3.key_version, 1) << "a number beyond 64 signed bits counts as not given";
    // A fraction is not taken as a whole number, so 1.5 gives the default 0 and is not rounded.
    EXPECT_EQ(c3.last_seq, 0);
    EXPECT_EQ(c3.keys.size(), 2u);

    // An answer that is not an object gives an empty listing, not an error.
    EXPECT_TRUE(shared_listing_from_answer(json::array(), mine).chats.empty());
}

TEST_F(SharedChats, MessagesWalkLeavesOutWhatCannotBeShownAndNamesSenders) {
    SharedChat chat;
    chat.id = "c1";
    // Only the key of version 2 is held, so a message sealed under version 1 cannot be opened.
    chat.keys[2] = v2;
    chat.members = json::parse(R"([{"account":"me","name":"Me"},{"account":"bo","name":"Bo"},{"account":"nn"}])");
    // "bo" is in both lists under different names, and the current member's name must win over
    // "Old Bo".
    chat.former = json::parse(R"([{"account":"ex","name":"Ex"},{"account":"bo","name":"Old Bo"}])");
    // Seals the body with the key of its version: v2 for 2, and v1, which the chat does not hold,
    // for any other.
    auto item = [&](int64_t seq, const std::string& kind, const std::string& sender, const json& body, int64_t version = 2) {
        return json{{"seq", seq}, {"kind", kind}, {"key_version", version}, {"sender", sender},
                    {"body", seal_with_chat_key(version == 2 ? v2 : v1, body)}, {"created", "t" + std::to_string(seq)}};
    };
    const json agent_body = {{"text", "answer"}, {"agent", "ada"}, {"agent_name", "Ada"}, {"model", nullptr}};
    const json answer = {
        {"messages",
         {item(1, "human", "me", {{"text", "hello"}}),
          item(2, "agent", "bo", agent_body),
          item(3, "deleted", "bo", {{"text", "gone"}}),
          item(4, "human", "bo", {{"text", "hidden here"}}),
          item(5, "human", "bo", {{"text", "old key"}}, 1),
          json{{"seq", 6}, {"kind", "human"}, {"sender", "bo"}, {"key_version", 2}, {"body", "not sealed"}},
          item(7, "human", "ex", {{"text", "from a former member"}}),
          item(8, "human", "zz", {{"text", "never one of the chat"}}),
          item(9, "human", "nn", {{"text", "a member without a name"}}),
          "not an object"}},
        {"deleted", {3, "x", 11}}};
    // The last argument is the list of numbers hidden on this side. Message 4 is readable and is
    // left out only because it is in that list.
    const json out = shared_messages_from_answer(chat, "me", answer, {4, 20});

    // The service's numbers come first without the text "x", then the hidden ones in the order
    // given.
    EXPECT_EQ(out["deleted"], json::parse("[3,11,4,20]"));
    const json& messages = out["messages"];
    // Messages 1, 2, 7 and 9 remain. Number 3 is deleted, 4 hidden, 5 under a key not held, 6 not
    // sealed, and 8 from someone in neither list of people.
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[0], json::parse(R"({"seq":1,"sender":"me","sender_name":"Me","mine":true,"kind":"human",
        "text":"hello","agent":null,"agent_name":null,"model":null,"at":"t1"})"));
    EXPECT_EQ(messages[1], json::parse(R"({"seq":2,"sender":"bo","sender_name":"Bo","mine":false,"kind":"agent",
        "text":"answer","agent":"ada","agent_name":"Ada","model":null,"at":"t2"})"));
    EXPECT_EQ(messages[2]["sender_name"], "Ex");
    EXPECT_EQ(messages[3]["text"], "a member without a name");
    EXPECT_EQ(messages[3]["sender_name"], "Someone");

    // Even when the answer cannot be read, the hidden numbers are reported, so hidden messages do
    // not come back.
    EXPECT_EQ(shared_messages_from_answer(chat, "me", json("x"), {5}), json::parse(R"({"messages":[],"deleted":[5]})"));
}

// The service keeps the messages but cannot seal one: whatever it lists again, under another number
// or another sender, or from another chat, is left out.
TEST_F(SharedChats, AMessageIsTakenOnceFromItsOwnChatAndSender) {
    SharedChat chat;
    chat.id = "c1";
    chat.keys[1] = v1;
    chat.members = json::parse(R"([{"account":"ann","name":"Ann"},{"account":"bo","name":"Bo"}])");
    chat.former = json::parse(R"([{"account":"ex","name":"Ex"}])");
    // Takes a body that is already sealed, so that the very same sealed text can be listed more
    // than once under other numbers and senders.
    auto item = [](int64_t seq, const std::string& sender, const std::string& body) {
        return json{{"seq", seq}, {"kind", "human"}, {"key_version", 1}, {"sender", sender}, {"body", body}};
    };
    auto sealed = [&](json body) { return seal_with_chat_key(v1, body); };
    const std::string anns = sealed({{"text", "ann's"}, {"chat", "c1"}, {"sender", "ann"}});
    const json answer = {
        {"messages",
         {item(1, "ann", anns),
          item(2, "zed", anns),  // listed again as from someone never in the chat
          item(3, "ann", anns),  // and again as a new one of hers
          item(4, "bo", anns),   // and as a member's
          item(1, "bo", sealed({{"text", "a number met before"}, {"sender", "bo"}})),
          item(5, "bo", sealed({{"text", "written for another chat"}, {"chat", "c2"}, {"sender", "bo"}})),
          item(6, "bo", sealed({{"text", "written by ann"}, {"chat", "c1"}, {"sender", "ann"}})),
          item(7, "bo", sealed({{"text", "sender not a text"}, {"sender", 7}})),
          item(8, "bo", sealed({{"text", "an older writer's"}})),
          item(9, "ex", sealed({{"text", "a former member's"}, {"chat", "c1"}, {"sender", "ex"}}))}}};
    const json out = shared_messages_from_answer(chat, "bo", answer, {});
    std::vector<std::string> texts;
    for (const json& m : out["messages"]) texts.push_back(m["text"]);
    // Messages 1, 8 and 9 remain. A body that names a chat or sender must match the chat it is
    // listed in and the listed sender. One that names neither, as in 8, is accepted. The second
    // message numbered 1 fits its sender and is refused for its number alone.
    EXPECT_EQ(texts, (std::vector<std::string>{"ann's", "an older writer's", "a former member's"}));
}

// Bodies and titles are read by the strict reader: a value nested deeper than it takes is left out
// like one that does not open, and the walk goes on.
TEST_F(SharedChats, ADeeplyNestedBodyOrTitleIsLeftOut) {
    // The brackets are balanced below, so the text is well-formed JSON and only its depth can
    // refuse it. It is sealed directly with seal_body, since seal_with_chat_key takes a JSON
    // value, not raw text.
    const std::string deep(200'000, '[');
    const std::string raw = base64_encode(seal_body(v1.bytes, deep + std::string(200'000, ']')));
    EXPECT_THROW(open_with_chat_key(v1, raw), Error);

    SharedChat chat;
    chat.id = "c1";
    chat.keys[1] = v1;
    chat.members = json::parse(R"([{"account":"ann"}])");
    // These messages give no key_version, and the second still opens with the key held as version
    // 1.
    const json answer = {{"messages",
                          {{{"seq", 1}, {"kind", "human"}, {"sender", "ann"}, {"body", raw}},
                           {{"seq", 2}, {"kind", "human"}, {"sender", "ann"}, {"body", seal_with_chat_key(v1, {{"text", "after"}})}}}}};
    const json messages = shared_messages_from_answer(chat, "ann", answer, {})["messages"];
    ASSERT_EQ(messages.size(), 1u) << messages.dump().substr(0, 200);
    EXPECT_EQ(messages[0]["text"], "after");

    const json listing = {{"chats", {{{"id", "c1"}, {"wraps", {wrap(1, v1, my_public)}}, {"title_sealed", raw}}}}};
    // The wrap itself is good, so only the title falls back to its default and the chat stays in
    // the listing.
    EXPECT_EQ(shared_listing_from_answer(listing, mine).chats.at(0).title, "Shared chat");
}

TEST(SharedChatItem, NamesTheOwnerAndCopiesMembersAsListed) {
    SharedChat chat;
    chat.id = "c";
    chat.title = "T";
    chat.owner = "o";
    chat.last_seq = 4;
    // The owner is listed twice. The first entry decides, and since its name is the number 5,
    // owner_name becomes "Someone" and not "Second".
    chat.members = json::parse(R"([7, {"account":"o","name":5,"handle":"oh","public":"k"},
                                   {"account":"o","name":"Second"}, {"account":"me"}])");
    const json item = shared_chat_item(chat, "me", false);
    // Each listed member gives one item, even the bare 7, with null for what is missing. Names are
    // copied as they are, so 5 stays a number here. The "public" field is not passed on.
    EXPECT_EQ(item, json::parse(R"({"id":"c","title":"T","mine":false,"owner":"o","owner_name":"Someone","last_seq":4,"full_send":false,
        "members":[{"account":null,"name":null,"handle":null,"me":false},
                   {"account":"o","name":5,"handle":"oh","me":false},
                   {"account":"o","name":"Second","handle":null,"me":false},
                   {"account":"me","name":null,"handle":null,"me":true}]})"));
    EXPECT_TRUE(shared_chat_item(chat, "o", false)["mine"].get<bool>());
    EXPECT_TRUE(shared_chat_item(chat, "me", true)["full_send"].get<bool>());
}

// One bad element empties the whole result: `[1,"2"]` gives nothing, not 1. A number written as
// 1.0 is a fraction to the JSON reader, and one beyond the signed range is refused, not wrapped
// round to a negative.
TEST(SharedHidden, ReadsOnlyAListOfSigned64BitIntegers) {
    const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
        {"[3,7]", {3, 7}},  {"[]", {}},        {"[-1]", {-1}},  {"[1.0]", {}}, {"[1,\"2\"]", {}},
        {"{}", {}},         {"not json", {}},  {"[18446744073709551615]", {}}, {"", {}},
    };
    for (const auto& [text, hidden] : cases) EXPECT_EQ(parse_shared_hidden(text), hidden) << text;
}

// Hides from two threads at once each keep their number: none is lost to the other's write. A list
// the store cannot read fails the hide and is left as it was.
TEST(SharedHidden, HidesAtOnceAllKeepTheirNumbersAndAnUnreadableListStays) {
    test::TempDir dir;
    ChatStore store = open_chat_store(dir.path() / "chats.db", "node-a");
    std::mutex drafts;
    constexpr int kEach = 50;
    auto hide_from = [&](int64_t first) {
        // One thread hides the even numbers 0 to 98 and the other the odd ones 1 to 99, so they
        // write the same entry without sharing a number.
        for (int64_t i = 0; i < kEach; ++i) hide_shared_message(drafts, store, "c", first + 2 * i);
    };
    std::thread even(hide_from, 0);
    std::thread odd(hide_from, 1);
    even.join();
    odd.join();
    std::vector<int64_t> hidden = load_shared_hidden(store, "c");
    // The threads may interleave in any order, so the list is sorted before it is compared with 0
    // to 99.
    std::sort(hidden.begin(), hidden.end());
    std::vector<int64_t> all(2 * kEach);
    for (int64_t i = 0; i < 2 * kEach; ++i) all[static_cast<size_t>(i)] = i;
    EXPECT_EQ(hidden, all);

    // Bytes stored as a blob do not read as text: the read fails, the write would not.
    sql::Database db = sql::Database::open(dir.path() / "chats.db");
    db.exec("INSERT INTO kv(k, v) VALUES ('shared_hidden.d', X'5B315D')");
    // The failure has to reach the caller. If it were taken as an empty list, the write would
    // replace the stored value with 7 alone.
    EXPECT_THROW(hide_shared_message(drafts, store, "d", 7), std::exception);
    // A write by the hide would have stored text, so a type that is still "blob" shows the entry
    // was not touched.
    auto kept = db.prepare("SELECT typeof(v) FROM kv WHERE k='shared_hidden.d'");
    ASSERT_TRUE(kept.step());
    EXPECT_EQ(kept.text(0), "blob");
}

}  // namespace
}  // namespace corvane

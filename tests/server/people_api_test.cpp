// Two accounts, each with its own computer on loopback, signed in to the fake account service: people,
// safety codes and a chat shared end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/account/service/account_memory.hpp"
#include "core/common/text.hpp"
#include "core/people/people_keys.hpp"
#include "core/sync/team_key.hpp"
#include "server/people_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class PeopleApi : public ::testing::Test {
protected:
    void TearDown() override {
        for (PersonComputer* p : {ann.get(), bob.get(), cy.get()})
            if (p) p->computer.node.reset();
    }
    std::unique_ptr<PersonComputer> person(const std::string& id, const std::string& name) {
        return std::make_unique<PersonComputer>(account, id, name);
    }
    // Each lists their people once, which makes and publishes their key pair; then the lists cached
    // before the others' keys existed are forgotten.
    void publish_keys(const std::vector<PersonComputer*>& people) {
        for (PersonComputer* p : people) p->ok("GET", "/api/people");
        for (PersonComputer* p : people) p->forget_answers();
    }

    // A refusal the service answers to the operation `op` behind the node's route `target`.
    struct Refusal {
        const char* op;
        std::string target;
        json body;
        int service_status;
        const char* text;
        int status;  // what the node answers
        const char* method = "POST";
    };
    // Ann calls each route once, the service refusing it: the node asks the service and answers
    // with `status` and the service's text. The listings the node keeps for a while are forgotten
    // first, so that the service is asked.
    void expect_refusals(const std::vector<Refusal>& cases) {
        for (const Refusal& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::to_string(c.service_status));
            ann->forget_answers();
            const size_t calls_before = account.calls(c.op).size();
            account.answer_once(c.op, FakeAccountService::error(c.service_status, c.text));
            const Answer answer = ann->call(c.method, c.target, c.body);
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.body, json({{"error", c.text}}));
            EXPECT_EQ(account.calls(c.op).size(), calls_before + 1) << "the service was asked";
        }
    }

    FakeAccountService account;  // made first, gone last
    std::unique_ptr<PersonComputer> ann;
    std::unique_ptr<PersonComputer> bob;
    std::unique_ptr<PersonComputer> cy;
};

std::vector<std::string> texts_of(const json& messages) {
    std::vector<std::string> out;
    for (const json& m : messages) out.push_back(m["text"].get<std::string>());
    return out;
}

TEST_F(PeopleApi, TwoPeopleCheckCodesShareAChatAndWriteBack) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    account.connect_people("acc-ann", "acc-bob");

    // Listing people makes each account's key pair and publishes its public half.
    publish_keys({ann.get(), bob.get()});
    ASSERT_TRUE(account.people_keys_of("acc-ann").is_object());
    const json listed = ann->ok("GET", "/api/people");
    ASSERT_EQ(listed["people"].size(), 1u);
    EXPECT_EQ(listed["people"][0]["verified"], false);
    EXPECT_EQ(listed["people"][0]["public"], account.people_keys_of("acc-bob")["public"]);

    // Each reads out their code; the other types it in. One's own code does not check.
    const json ann_shows = ann->ok("GET", "/api/people/verify?account=acc-bob");
    EXPECT_EQ(ann_shows["verified"], false);
    EXPECT_EQ(ann_shows["name"], "Bob");
    EXPECT_EQ(ann->refusal("POST", "/api/people/verify", json{{"account", "acc-bob"}, {"code", ann_shows["code"]}}),
              "That is not Bob's code. Ask them to read the code shown on their screen for you, or scan it.");
    std::string typed = ann_shows["code"].get<std::string>();
    std::replace(typed.begin(), typed.end(), ' ', '-');
    bob->ok("POST", "/api/people/verify", json{{"account", "acc-ann"}, {"code", typed}});
    ann->verify(*bob);
    EXPECT_EQ(ann->ok("GET", "/api/people/verify?account=acc-bob")["verified"], true);
    EXPECT_EQ(ann->ok("GET", "/api/people")["people"][0]["verified"], true);

    // Ann shares a chat with its history; only the person's and the agent's text messages go.
    const std::string local = ann->local_chat(
        "Trip", {{Role::system, "sys"}, {Role::user, "Where to?"}, {Role::assistant, "Lisbon."},
                 {Role::tool, "tool out"}, {Role::user, "   "}});
    const json shared = ann->ok("POST", "/api/shared/from-session",
                                json{{"session", local}, {"people", {"acc-bob"}}, {"history", true}});
    const std::string chat = shared["id"].get<std::string>();
    EXPECT_EQ(ann->computer.store().kv_get("shared_of." + local), chat);

    const json bob_chats = bob->ok("GET", "/api/shared");
    ASSERT_EQ(bob_chats.size(), 1u);
    EXPECT_EQ(bob_chats[0]["title"], "Trip");
    EXPECT_EQ(bob_chats[0]["mine"], false);
    EXPECT_EQ(bob_chats[0]["owner_name"], "Ann");
    EXPECT_EQ(bob_chats[0]["last_seq"], 2);

    json read = bob->ok("GET", "/api/shared/messages?chat=" + chat);
    ASSERT_EQ(texts_of(read["messages"]), (std::vector<std::string>{"Where to?", "Lisbon."}));
    EXPECT_EQ(read["messages"][0]["kind"], "human");
    EXPECT_EQ(read["messages"][0]["sender_name"], "Ann");
    EXPECT_EQ(read["messages"][1]["kind"], "agent");
    EXPECT_EQ(read["messages"][1]["agent"], "nobody");
    EXPECT_EQ(read["messages"][1]["agent_name"], "") << "the chat's agent does not exist";
    EXPECT_EQ(read["messages"][1]["model"], nullptr);

    // Bob writes back; Ann reads it as his.
    const json sent_ok = {{"ok", true}};
    EXPECT_EQ(bob->ok("POST", "/api/shared/send", json{{"chat", chat}, {"text", "  Sounds good!\n"}}), sent_ok);
    EXPECT_EQ(bob->ok("POST", "/api/shared/send", json{{"chat", chat}, {"text", " "}}), sent_ok);
    read = ann->ok("GET", "/api/shared/messages?chat=" + chat + "&after=2");
    ASSERT_EQ(read["messages"].size(), 1u);
    EXPECT_EQ(read["messages"][0]["text"], "Sounds good!");
    EXPECT_EQ(read["messages"][0]["mine"], false);
    EXPECT_EQ(read["messages"][0]["sender_name"], "Bob");

    // Hidden on Bob's computer only; deleted for everyone.
    bob->ok("POST", "/api/shared/delete", json{{"chat", chat}, {"seq", 1}});
    bob->ok("POST", "/api/shared/delete", json{{"chat", chat}, {"seq", 1}});
    EXPECT_EQ(bob->computer.store().kv_get("shared_hidden." + chat), "[1]");
    ann->ok("POST", "/api/shared/delete", json{{"chat", chat}, {"seq", 2}, {"for_all", true}});
    read = bob->ok("GET", "/api/shared/messages?chat=" + chat);
    EXPECT_EQ(texts_of(read["messages"]), (std::vector<std::string>{"Sounds good!"}));
    EXPECT_EQ(read["deleted"], json::parse("[2,1]"));
    EXPECT_EQ(texts_of(ann->ok("GET", "/api/shared/messages?chat=" + chat)["messages"]),
              (std::vector<std::string>{"Where to?", "Sounds good!"}));

    // Sharing the same local chat again adds to the shared chat made before.
    const json again = ann->ok("POST", "/api/shared/from-session", json{{"session", local}, {"people", json::array()}});
    EXPECT_EQ(again["id"], chat);
    EXPECT_EQ(account.calls("shared_create").size(), 1u);
}

TEST_F(PeopleApi, NobodyUncheckedGetsAChatKey) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    cy = person("acc-cy", "Cy");
    account.connect_people("acc-ann", "acc-bob");
    account.connect_people("acc-ann", "acc-cy");
    publish_keys({ann.get(), bob.get(), cy.get()});
    const std::string local = ann->local_chat("Plans", {{Role::user, "hi"}});

    // Refused before anything is sent to the service.
    EXPECT_EQ(ann->refusal("POST", "/api/shared/from-session", json{{"session", local}, {"people", {"acc-bob"}}}),
              "Check Bob's safety code first (People \u203A Verify).");
    EXPECT_EQ(ann->refusal("POST", "/api/shared/from-session", json{{"session", local}, {"people", {"acc-zed"}}}),
              "You can only add people who have accepted your invitation.");
    EXPECT_EQ(ann->refusal("POST", "/api/shared/from-session", json{{"session", "no-such-chat"}, {"people", json::array()}}),
              "That chat was not found.");
    EXPECT_TRUE(account.calls("shared_create").empty());

    ann->verify(*bob);
    ann->verify(*cy);
    const std::string chat =
        ann->ok("POST", "/api/shared/from-session", json{{"session", local}, {"people", {"acc-bob", "acc-cy"}}})["id"];
    // Cy's mark goes stale (as when Cy's key changed): taking Bob out gives the new key to Ann alone.
    ann->computer.store().kv_set("people_verified.acc-cy", "an older key");
    ann->ok("POST", "/api/shared/remove", json{{"chat", chat}, {"account", "acc-bob"}});
    const json wraps = account.last_body("shared_remove")["wraps"];
    ASSERT_EQ(wraps.size(), 1u) << wraps.dump();
    EXPECT_EQ(wraps[0]["account"], "acc-ann");
    // Ann's own wrap opens here: she can still write, Cy cannot (no key of the current version).
    ann->ok("POST", "/api/shared/send", json{{"chat", chat}, {"text", "after"}});
    EXPECT_EQ(cy->refusal("POST", "/api/shared/send", json{{"chat", chat}, {"text", "me too"}}),
              "This chat's newest key did not open on this device.");
    EXPECT_EQ(bob->refusal("GET", "/api/shared/messages?chat=" + chat), "You are not in that chat.");
    EXPECT_EQ(ann->refusal("POST", "/api/shared/add", json{{"chat", chat}, {"people", {"acc-cy"}}}),
              "Check Cy's safety code first (People \u203A Verify).");
}

// A member who leaves leaves the chat's key to those who stay, whoever's code they checked: first
// Bob has checked nobody's, then Ann's alone (not Cy's).
TEST_F(PeopleApi, AMemberWhoLeavesLocksNobodyOut) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    cy = person("acc-cy", "Cy");
    account.connect_people("acc-ann", "acc-bob");
    account.connect_people("acc-ann", "acc-cy");
    account.connect_people("acc-bob", "acc-cy");
    publish_keys({ann.get(), bob.get(), cy.get()});
    ann->verify(*bob);
    ann->verify(*cy);

    for (const bool bob_checked_ann : {false, true}) {
        SCOPED_TRACE(bob_checked_ann ? "Bob checked Ann's code" : "Bob checked nobody's code");
        if (bob_checked_ann) bob->verify(*ann);
        for (PersonComputer* p : {ann.get(), bob.get(), cy.get()}) p->forget_answers();
        const std::string chat =
            ann->ok("POST", "/api/shared/from-session",
                    json{{"session", ann->local_chat("Plans", {{Role::user, "hi"}})}, {"people", {"acc-bob", "acc-cy"}}})["id"];
        bob->ok("POST", "/api/shared/remove", json{{"chat", chat}, {"account", "acc-bob"}});
        EXPECT_EQ(account.shared_chat(chat)["key_version"], 1);

        ann->ok("POST", "/api/shared/send", json{{"chat", chat}, {"text", "still here"}});
        cy->ok("POST", "/api/shared/send", json{{"chat", chat}, {"text", "me too"}});
        EXPECT_EQ(texts_of(ann->ok("GET", "/api/shared/messages?chat=" + chat)["messages"]),
                  (std::vector<std::string>{"hi", "still here", "me too"}));
        EXPECT_EQ(bob->refusal("GET", "/api/shared/messages?chat=" + chat), "You are not in that chat.");
        ann->forget_answers();
        const json listed = ann->ok("GET", "/api/shared");
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const json& c) { return c["id"] == chat; });
        ASSERT_NE(entry, listed.end());
        EXPECT_EQ((*entry)["members"].size(), 2u) << entry->dump();
    }
}

// Full send is this computer's own setting of each chat: the listing the page draws its switch from
// gives it as set, and another chat, or another member's computer, keeps its own.
TEST_F(PeopleApi, TheListingGivesEachChatsFullSend) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    account.connect_people("acc-ann", "acc-bob");
    publish_keys({ann.get(), bob.get()});
    ann->verify(*bob);
    auto share = [&](const std::string& title) {
        return ann->ok("POST", "/api/shared/from-session",
                       json{{"session", ann->local_chat(title, {})}, {"people", {"acc-bob"}}})["id"]
            .get<std::string>();
    };
    const std::string first = share("First");
    const std::string second = share("Second");
    auto full_send_of = [](PersonComputer& p) {
        std::map<std::string, json> out;
        for (const json& c : p.ok("GET", "/api/shared")) out[c["id"].get<std::string>()] = c.value("full_send", json());
        return out;
    };
    using Seen = std::map<std::string, json>;
    EXPECT_EQ(full_send_of(*ann), (Seen{{first, false}, {second, false}}));
    ann->ok("POST", "/api/shared/full-send", json{{"chat", first}, {"on", true}});
    EXPECT_EQ(full_send_of(*ann), (Seen{{first, true}, {second, false}}));
    EXPECT_EQ(full_send_of(*bob), (Seen{{first, false}, {second, false}}));
    ann->ok("POST", "/api/shared/full-send", json{{"chat", first}, {"on", false}});
    EXPECT_EQ(full_send_of(*ann), (Seen{{first, false}, {second, false}}));
}

TEST_F(PeopleApi, RefusalsAnswerTheirTexts) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    account.connect_people("acc-ann", "acc-bob");
    ann->ok("GET", "/api/people");

    // Bob never opened the program: no public key on the service.
    EXPECT_EQ(ann->refusal("GET", "/api/people/verify?account=acc-bob"),
              "Bob needs to open Corvane once (version 1.0 or newer) first.");
    EXPECT_EQ(ann->refusal("GET", "/api/people/verify?account=acc-zed"), "That person has not accepted yet.");
    publish_keys({bob.get(), ann.get()});
    ann->verify(*bob);
    const std::string chat = ann->ok("POST", "/api/shared/from-session",
                                     json{{"session", ann->local_chat("x", {})}, {"people", {"acc-bob"}}})["id"];

    EXPECT_EQ(ann->refusal("GET", "/api/shared/messages?chat=nope"), "You are not in that chat.");
    EXPECT_EQ(ann->refusal("POST", "/api/shared/send", json{{"chat", "nope"}, {"text", "x"}}), "You are not in that chat.");
    // The text goes first; the agent that is not one of Ann's is refused after.
    for (const char* agent : {"ghost", "../ghost", "a/b"})
        EXPECT_EQ(ann->refusal("POST", "/api/shared/send", json{{"chat", chat}, {"text", "hi"}, {"agent", agent}}),
                  "That agent is not one of yours.");
    EXPECT_EQ(account.calls("shared_post").size(), 3u);
    account.rekey_next_post();
    EXPECT_EQ(ann->refusal("POST", "/api/shared/send", json{{"chat", chat}, {"text", "x"}}),
              "This chat's key changed a moment ago. Send it again.");

    // A computer of Ann's that never had the password lists people but cannot open chats.
    {
        Secrets s = load_secrets(ann->computer.paths);
        s.erase(kPeoplePrivateKeySecret);
        s.erase(kWrapKeySecret);
        save_secrets(s, ann->computer.paths);
    }
    EXPECT_EQ(ann->call("GET", "/api/people").status, 200);
    EXPECT_EQ(ann->refusal("GET", "/api/shared"),
              "Sign in on this device first (it needs your password once to open your keys).");

    // Bodies that do not fit their records never reach the route.
    const std::vector<std::pair<std::string, json>> unfit = {
        {"/api/people/answer", json{{"account", "a"}}},
        {"/api/people/answer", json{{"account", "a"}, {"accept", "yes"}}},
        {"/api/people/verify", json{{"account", "a"}}},
        {"/api/shared/from-session", json{{"session", "s"}, {"people", {1}}}},
        {"/api/shared/delete", json{{"chat", "c"}, {"seq", 1.0}}},
        {"/api/shared/delete", json{{"chat", "c"}, {"seq", "1"}}},
    };
    const size_t calls_before = account.requests().size();
    for (const auto& [target, body] : unfit) EXPECT_EQ(ann->call("POST", target, body).status, 422) << target << body;
    EXPECT_EQ(account.requests().size(), calls_before);
}

// The people operations passed through to the service answer its refusals with the service's own
// status and text (the page reads the text); a 401 of the service is not passed on, since the page
// takes a 401 of the node for this computer asking for its access key.
TEST_F(PeopleApi, PassedThroughRefusalsKeepTheServicesStatus) {
    ann = person("acc-ann", "Ann");
    expect_refusals({
        {"people_handle", "/api/people/handle", {{"handle", "bob"}}, 409, "That username is taken.", 409},
        {"people_handle", "/api/people/handle", {{"handle", "b"}}, 400,
         "A username is 3 to 30 letters, digits, \".\", \"_\" or \"-\".", 400},
        {"people_invite", "/api/people/invite", {{"to", "zed"}, {"email", "zed@example.test"}}, 404,
         "Nobody has that username with that email.", 404},
        {"people_answer", "/api/people/answer", {{"account", "acc-zed"}, {"accept", true}}, 404,
         "That invitation is not waiting any more.", 404},
        {"people_remove", "/api/people/remove", {{"account", "acc-zed"}, {"email", ""}}, 401,
         "This sign-in was turned down.", 400},
    });
}

// So do the shared-chat routes that change a chat on the service, as the service refuses them to a
// member who may not, and the listings of people and shared chats and the reading of a chat's new
// messages: the page shows the text whatever the status.
TEST_F(PeopleApi, SharedChatRefusalsKeepTheServicesStatus) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    account.connect_people("acc-ann", "acc-bob");
    publish_keys({ann.get(), bob.get()});
    ann->verify(*bob);
    const std::string chat = ann->ok("POST", "/api/shared/from-session",
                                     json{{"session", ann->local_chat("x", {})}, {"people", {"acc-bob"}}})["id"];
    expect_refusals({
        {"shared_delete", "/api/shared/delete", {{"chat", chat}, {"seq", 1}, {"for_all", true}}, 403,
         "Only its sender or the chat's owner can delete that message for everyone.", 403},
        {"shared_delete", "/api/shared/delete", {{"chat", chat}, {"seq", 9}, {"for_all", true}}, 404,
         "There is no such message.", 404},
        {"shared_delete", "/api/shared/delete", {{"chat", chat}, {"seq", 1}, {"for_all", true}}, 401,
         "This sign-in was turned down.", 400},
        {"shared_remove", "/api/shared/remove", {{"chat", chat}, {"account", "acc-bob"}}, 403,
         "Only the chat's owner can take someone else out.", 403},
        {"shared_add", "/api/shared/add", {{"chat", chat}, {"people", json::array()}}, 403,
         "You can only add people who have accepted your invitation.", 403},
        {"shared_post", "/api/shared/send", {{"chat", chat}, {"text", "hi"}}, 404, "You are not in that chat.", 404},
        {"shared_create", "/api/shared/from-session", {{"session", ann->local_chat("y", {})}, {"people", json::array()}},
         409, "There is a shared chat with that id already.", 409},
        // The listings and the reading of new messages, which the page shows as the service words them.
        {"people_list", "/api/people", nullptr, 403, "This sign-in waits for approval on another device.", 403, "GET"},
        {"people_list", "/api/people", nullptr, 401, "This sign-in was turned down.", 400, "GET"},
        {"shared_list", "/api/shared", nullptr, 403, "This sign-in waits for approval on another device.", 403, "GET"},
        {"shared_list", "/api/shared/messages?chat=" + chat, nullptr, 403,
         "This sign-in waits for approval on another device.", 403, "GET"},
        {"shared_since", "/api/shared/messages?chat=" + chat, nullptr, 404, "You are not in that chat.", 404, "GET"},
        {"shared_since", "/api/shared/messages?chat=" + chat, nullptr, 401, "This sign-in was turned down.", 400, "GET"},
        // So do the listings a share and an addition read first.
        {"people_list", "/api/shared/from-session", {{"session", ann->local_chat("z", {})}, {"people", {"acc-bob"}}}, 403,
         "This sign-in waits for approval on another device.", 403},
        {"shared_list", "/api/shared/from-session", {{"session", ann->local_chat("w", {})}, {"people", {"acc-bob"}}}, 403,
         "This sign-in waits for approval on another device.", 403},
        {"people_list", "/api/shared/add", {{"chat", chat}, {"people", {"acc-bob"}}}, 403,
         "This sign-in waits for approval on another device.", 403},
    });
    // Nothing was changed: Bob is still in the chat and reads it.
    EXPECT_EQ(bob->ok("GET", "/api/shared/messages?chat=" + chat)["messages"], json::array());
}

// The service keeps the sealed messages but cannot seal one: what it lists again, as a stranger's
// or as a new one, is shown once, and a body nested deeper than the reader takes is left out while
// the node goes on answering.
TEST_F(PeopleApi, TheServiceCannotPassOffOrRepeatAMessage) {
    ann = person("acc-ann", "Ann");
    bob = person("acc-bob", "Bob");
    account.connect_people("acc-ann", "acc-bob");
    publish_keys({ann.get(), bob.get()});
    ann->verify(*bob);
    const std::string chat =
        ann->ok("POST", "/api/shared/from-session",
                json{{"session", ann->local_chat("Trip", {{Role::user, "Where to?"}})}, {"people", {"acc-bob"}}, {"history", true}})["id"];

    // Bob's copy of the chat key, as his computer unwraps it.
    const Key32 bobs_private = decode_key32(load_secrets(bob->computer.paths).at(kPeoplePrivateKeySecret));
    const json kept = account.shared_chat(chat);
    const Key32 key = unwrap_chat_key(kept["wraps"]["acc-bob"]["1"].get<std::string>(), bobs_private);
    const json original = kept["messages"][0];
    EXPECT_EQ(open_with_chat_key(key, original["body"].get<std::string>()),
              (json{{"text", "Where to?"}, {"chat", chat}, {"sender", "acc-ann"}}));

    auto listed = [&](int64_t seq, const std::string& sender, std::string body) {
        json item = original;
        item["seq"] = seq;
        item["sender"] = sender;
        item["body"] = std::move(body);
        return item;
    };
    const std::string sealed = original["body"];
    const std::string deep(200'000, '[');
    const json answer = {
        {"messages",
         {original, listed(2, "acc-zed", sealed), listed(3, "acc-ann", sealed),
          listed(4, "acc-ann", base64_encode(seal_body(key.bytes, deep + std::string(200'000, ']')))),
          listed(5, "acc-bob", seal_with_chat_key(key, json{{"text", "Lisbon?"}, {"chat", chat}, {"sender", "acc-bob"}}))}},
        {"deleted", json::array()}};
    account.answer_once("shared_since", FakeReply::json(200, answer.dump()));
    const json read = bob->ok("GET", "/api/shared/messages?chat=" + chat);
    EXPECT_EQ(texts_of(read["messages"]), (std::vector<std::string>{"Where to?", "Lisbon?"}));
    EXPECT_EQ(read["messages"][0]["sender_name"], "Ann");
    EXPECT_EQ(texts_of(bob->ok("GET", "/api/shared/messages?chat=" + chat)["messages"]),
              (std::vector<std::string>{"Where to?"}));
}

TEST_F(PeopleApi, AnotherComputerOfTheAccountAdoptsThePublishedPair) {
    ann = person("acc-ann", "Ann");
    // Another computer published first: the put is answered `exists`, and the stored pair is taken.
    const Key32 stored = new_chat_key();
    const std::string wrap_hex = load_secrets(ann->computer.paths).at(kWrapKeySecret);
    const json pair = {{"public", people_public_text(stored)},
                       {"sealed_private", seal_data(wrap_key_from_hex(wrap_hex),
                                                    std::string_view(reinterpret_cast<const char*>(stored.bytes.data()), 32))}};
    account.answer_once("people_keys_get", FakeReply::json(200, "{}"));
    account.set_people_keys("acc-ann", pair);
    ann->ok("GET", "/api/people");
    EXPECT_EQ(account.calls("people_keys_put").size(), 1u);
    EXPECT_EQ(account.calls("people_keys_get").size(), 2u);
    EXPECT_EQ(load_secrets(ann->computer.paths).at(kPeoplePrivateKeySecret),
              base64_encode(std::string_view(reinterpret_cast<const char*>(stored.bytes.data()), 32)));
    // From then on the secret store answers.
    ann->ok("GET", "/api/people");
    EXPECT_EQ(account.calls("people_keys_get").size(), 2u);
}

}  // namespace
}  // namespace corvane::test

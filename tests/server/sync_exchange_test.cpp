// The direct exchange between real nodes on loopback: what crosses in one exchange, what never does,
// and how the peer's addresses are tried; and what whole sync rounds leave of a deleted chat.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/common/files.hpp"
#include "core/people/held_replies.hpp"
#include "core/store/store.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/bundles.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/team/agents.hpp"
#include "core/turn/chat_event.hpp"
#include "core/turn/turn.hpp"
#include "server/two_computers.hpp"
#include "support/edit_config.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_services.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileTimeMs = 1'700'000'000'000;  // a fixed file time, 2023-11-14

void put_file(const ComputerNode& c, const std::string& relative, const std::string& bytes, int64_t mtime_ms = kFileTimeMs) {
    const fs::path path = c.paths.account_dir / relative;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    const auto when = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(mtime_ms));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

std::optional<std::string> file_at(const ComputerNode& c, const std::string& relative) {
    return read_file_if_exists(c.paths.account_dir / relative);
}

// The files at or below a path of the account folder, by their path below it.
std::vector<std::string> files_below(const ComputerNode& c, const std::string& relative) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(c.paths.account_dir / relative, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), c.paths.account_dir).generic_string());
    return out;
}

int64_t mtime_ms_of(const ComputerNode& c, const std::string& relative) {
    const auto when = std::chrono::file_clock::to_sys(fs::last_write_time(c.paths.account_dir / relative));
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string chat_with_messages(const ComputerNode& c, const std::string& title, int messages) {
    const Session chat = c.store().create_session("assistant", std::nullopt, title, ModelRef{"p", "m"});
    for (int i = 0; i < messages; ++i)
        c.store().add_message(chat.id, i % 2 ? Role::assistant : Role::user, title + " #" + std::to_string(i),
                              std::nullopt, "text", std::nullopt);
    return chat.id;
}

// A chat of `messages` messages of `bytes` each, the n-th all of letter 'a' + n.
std::string chat_of_size(const ComputerNode& c, const std::string& title, int messages, size_t bytes) {
    const Session chat = c.store().create_session("assistant", std::nullopt, title, ModelRef{"p", "m"});
    for (int i = 0; i < messages; ++i)
        c.store().add_message(chat.id, Role::tool, std::string(bytes, static_cast<char>('a' + i)), std::nullopt, "text",
                              std::nullopt);
    return chat.id;
}

class SyncExchange : public TwoComputers {
protected:
    void SetUp() override {
        team_hex = one_team_key({&here, &there});
        for (ComputerNode* c : {&here, &there}) no_background_sync(*c);
        start_both();
    }

    // Only the test's own exchanges run: the nodes' sync loops leave their peers alone, and their own
    // addresses are what the test sets.
    static void no_background_sync(ComputerNode& c) {
        c.edit_config([](AppConfig& config) { config.sync.enabled = false; });
        c.timings.sync_first_wait = std::chrono::hours(1);
    }

    // One exchange of `from` with `peer`, run on `from`'s node, reading at most `answer_limit` bytes
    // of any answer.
    static ExchangeOutcome exchange(ComputerNode& from, PeerConfig peer, uint64_t answer_limit = kPeerBodyLimit) {
        return from.on_node(sync_with_peer(from.engine, from.node->context()->blocking, from.team_key(),
                                           std::move(peer), answer_limit));
    }
    static std::string exchange_error(ComputerNode& from, PeerConfig peer, uint64_t answer_limit = kPeerBodyLimit) {
        try {
            exchange(from, std::move(peer), answer_limit);
        } catch (const Error& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::string team_hex;
};

TEST_F(SyncExchange, ChatsFilesAndTeamMemoryMoveBothWaysInOneExchange) {
    const std::string mine = chat_with_messages(here, "from here", 3);
    const std::string theirs = chat_with_messages(there, "from there", 2);
    put_file(here, "agents/scout/notes.md", "scout's notes\n", kFileTimeMs);
    put_file(there, "skills/review/SKILL.md", "review skill\n", kFileTimeMs + 5000);
    put_file(here, "team-memory.md", "shared fact\nlearned here\n");
    put_file(there, "team-memory.md", "learned there\nshared fact\n", kFileTimeMs + 1);
    std::string big(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    put_file(there, "agents/scout/big.bin", big);

    const ExchangeOutcome outcome = exchange(here, there.as_peer());
    EXPECT_EQ(outcome.route, "manual " + there.address());
    EXPECT_EQ(outcome.pulled.sessions, 1u);
    EXPECT_EQ(outcome.pulled.messages, 2u);
    EXPECT_EQ(outcome.pushed.sessions, 1u);
    EXPECT_EQ(outcome.pushed.messages, 3u);

    for (const auto& [c, chat, count] : {std::tuple{&there, mine, 3}, std::tuple{&here, theirs, 2}}) {
        ASSERT_TRUE(c->store().get_session(chat).has_value()) << c->name;
        EXPECT_EQ(c->store().list_messages(chat).size(), static_cast<size_t>(count)) << c->name;
    }
    EXPECT_EQ(file_at(there, "agents/scout/notes.md"), "scout's notes\n");
    EXPECT_EQ(mtime_ms_of(there, "agents/scout/notes.md"), kFileTimeMs);
    EXPECT_EQ(file_at(here, "skills/review/SKILL.md"), "review skill\n");
    EXPECT_EQ(mtime_ms_of(here, "skills/review/SKILL.md"), kFileTimeMs + 5000);
    EXPECT_EQ(file_at(here, "agents/scout/big.bin"), big);
    // Memory is merged by lines on both sides, whichever copy is newer.
    EXPECT_EQ(file_at(here, "team-memory.md"), "shared fact\nlearned here\nlearned there\n");
    EXPECT_EQ(file_at(there, "team-memory.md"), "learned there\nshared fact\nlearned here\n");

    // Now alike: the next exchange still pulls and pushes, and nothing moves.
    const ExchangeOutcome again = exchange(there, here.as_peer());
    EXPECT_EQ(again.pulled, ApplyReport{});
    EXPECT_EQ(again.pushed, ApplyReport{});
}

// The exchange's answering side counts what the caller pulled as reached: its next hand-out to the
// caller's mailbox starts after the manifest it gave, and carries only what changed since.
TEST_F(SyncExchange, TheAnsweringSideKeepsItsSentMark) {
    const std::string old_chat = chat_with_messages(there, "had it all", 2);
    put_file(there, "agents/scout/notes.md", "notes\n");
    ASSERT_EQ(there.store().kv_get(sent_mark_key(here.id)), std::nullopt);

    exchange(here, there.as_peer());  // here asks, there answers

    const std::optional<std::string> mark = there.store().kv_get(sent_mark_key(here.id));
    ASSERT_TRUE(mark.has_value());
    auto since = [&](const std::string& from) {
        return there.on_node(bundle_since(there.engine, there.node->context()->blocking, from, UINT64_MAX)).bundle;
    };
    const Bundle nothing_new = since(*mark);
    EXPECT_TRUE(nothing_new.sessions.empty() && nothing_new.messages.empty() && nothing_new.files.empty())
        << bundle_to_json(nothing_new).size() << " bytes";
    const std::string new_chat = chat_with_messages(there, "after the exchange", 1);
    const Bundle after = since(*mark);
    ASSERT_EQ(after.sessions.size(), 1u);
    EXPECT_EQ(after.sessions[0].id, new_chat);
    EXPECT_NE(old_chat, new_chat);
}

// A chat in which an agent answers a shared chat (its mirror, linked by an entry of this computer's
// own) stays a mirror on the other computer: left out of its chat list, and every tool asks first.
TEST_F(SyncExchange, AMirrorChatStaysAMirrorOnTheOtherComputer) {
    FakeOpenAi openai;
    openai.models({"gpt-test"});
    add_keyed_provider(there.paths, "fake", openai.base_url());
    there.on_node(reload_engine_settings(there.engine, *there.node->context()->blocking));
    AgentSpec spec;
    spec.name = "Scout";
    spec.tools = {"builtin:time"};
    create_agent(here.paths, "scout", spec);
    const Session mirror =
        here.store().create_session("scout", std::nullopt, "Shared: Trip", ModelRef{"fake", "gpt-test"});
    here.store().kv_set(shared_mirror_of_key(mirror.id), "shared-1");
    const std::string plain = chat_with_messages(here, "Plans", 1);

    exchange(there, here.as_peer());

    ASSERT_TRUE(there.store().get_session(mirror.id).has_value());
    EXPECT_EQ(there.store().kv_get(shared_mirror_of_key(mirror.id)), "shared-1");
    std::vector<std::string> listed;
    for (const auto& chat : nlohmann::json::parse(there.call("GET", "/api/sessions").body))
        listed.push_back(chat["id"]);
    EXPECT_EQ(listed, std::vector<std::string>{plain});

    // A tool the chat's agent has asks the person first there too (refused here for want of an answer).
    there.engine->approval_wait = std::chrono::milliseconds(20);
    openai.chat(openai_answer({}, {FakeCall{"call-1", "builtin__time__now"}}));
    openai.chat(openai_answer({"Done."}));
    auto turn = [](std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                   std::string chat) -> boost::asio::awaitable<std::vector<std::string>> {
        EventReceiver events = co_await run_agent_on_chat(engine, blocking, chat, "What time is it?", {});
        std::vector<std::string> types;
        while (auto event = co_await events.next())
            types.push_back(nlohmann::json::parse(chat_event_json(*event))["type"]);
        co_return types;
    };
    const std::vector<std::string> types =
        there.on_node(turn(there.engine, there.node->context()->blocking, mirror.id));
    EXPECT_NE(std::find(types.begin(), types.end(), "approval"), types.end()) << nlohmann::json(types).dump();

    // The other way round too: a mirror made there reaches here as one, and a link here stays.
    const Session theirs = there.store().create_session("scout", std::nullopt, "Shared: Other", ModelRef{"p", "m"});
    there.store().kv_set(shared_mirror_of_key(theirs.id), "shared-2");
    exchange(there, here.as_peer());
    EXPECT_EQ(here.store().kv_get(shared_mirror_of_key(theirs.id)), "shared-2");
    EXPECT_EQ(here.store().kv_get(shared_mirror_of_key(mirror.id)), "shared-1");
}

// Only what sits in the synced folders as a plain file travels: each side's secrets, settings,
// database, stray files, hidden and backup files and links stay where they are, and a link in the
// receiver's folders is never written through.
TEST_F(SyncExchange, NothingOutsideThePlainSyncedFilesTravels) {
    TempDir outside;
    for (ComputerNode* c : {&here, &there}) {
        const std::string tag = c == &here ? "a" : "b";
        c->set_secret("only_" + tag, "s3cret");
        put_file(*c, "notes-" + tag + ".txt", "not synced");
        put_file(*c, "agents/scout/.hidden-" + tag, "hidden");
        put_file(*c, "agents/scout/plan-" + tag + ".md~", "backup");
        put_file(*c, "agents/scout/kept-" + tag + ".md", "kept");
        fs::create_symlink(c->paths.account_dir / "secrets.toml", c->paths.account_dir / ("agents/scout/link-" + tag));
    }
    fs::create_directories(there.paths.account_dir / "agents");
    fs::create_symlink(outside.path(), there.paths.account_dir / "agents/drop");
    put_file(here, "agents/drop/payload.md", "through a link");

    exchange(here, there.as_peer());
    for (auto [c, tag] : {std::pair{&here, "b"}, std::pair{&there, "a"}}) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(file_at(*c, std::string("agents/scout/kept-") + tag + ".md"), "kept");
        EXPECT_EQ(load_secrets(c->paths).count(std::string("only_") + tag), 0u);
        EXPECT_EQ(load_app_config(c->paths).node.id, c->id);
        for (const std::string& name : {std::string("notes-") + tag + ".txt", std::string("agents/scout/.hidden-") + tag,
                                       std::string("agents/scout/plan-") + tag + ".md~",
                                       std::string("agents/scout/link-") + tag})
            EXPECT_FALSE(fs::exists(fs::symlink_status(c->paths.account_dir / name))) << name;
    }
    EXPECT_FALSE(fs::exists(outside.path() / "payload.md"));
    EXPECT_TRUE(fs::is_symlink(there.paths.account_dir / "agents/drop"));
}

TEST_F(SyncExchange, TriesThePeersAddressesInTurn) {
    ComputerNode& stranger = third();
    no_background_sync(stranger);
    stranger.use_team_key(new_team_key());
    stranger.start();
    const std::string refused = "127.0.0.1:1";

    // No address at all: nothing to try.
    EXPECT_EQ(exchange_error(here, PeerConfig{there.id, "Desk", {}}), "no address known for Desk");

    // The first address refuses, the second answers: the second is the route.
    PeerConfig desk{there.id, "Desk", {refused, there.address()}};
    EXPECT_EQ(exchange(here, desk).route, "manual " + there.address());

    // Another team key answers 401; another computer is named; only the last failure is told.
    const std::string wrong_key = stranger.address() + ": peer answered 401 Unauthorized";
    EXPECT_EQ(exchange_error(here, PeerConfig{there.id, "Desk", {refused, stranger.address()}}), wrong_key);
    EXPECT_EQ(exchange_error(here, PeerConfig{there.id, "Desk", {stranger.address(), refused}}).rfind(refused + ": ", 0),
              0u);

    // With this computer's key, the stranger answers as the node it is.
    stranger.node.reset();
    stranger.use_team_key(team_hex);
    stranger.start();
    EXPECT_EQ(exchange_error(here, PeerConfig{there.id, "Desk", {stranger.address()}}),
              stranger.address() + " is node " + stranger.name + " not Desk");
}

// A push is cut so that no request takes more than a node holds of a body it has not checked yet:
// many messages go in several requests, and a file too large for any is left for the peer's own pull.
TEST_F(SyncExchange, WhatIsTooLargeForOnePushStillGoesThrough) {
    struct Case {
        const char* what;
        std::function<void()> make;   // on `here`
        std::vector<std::string> left_for_pull;
        std::function<void()> check;  // on `there`, after its own exchange with `here`
    };
    std::string big(13 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    std::string chat;
    const Case cases[] = {
        {"a 13 MiB file", [&] { put_file(here, "agents/scout/big.bin", big); }, {"agents/scout/big.bin"},
         [&] { EXPECT_EQ(file_at(there, "agents/scout/big.bin"), big); }},
        {"20 MiB of messages",
         [&] {
             chat = here.store().create_session("assistant", std::nullopt, "Long", ModelRef{"p", "m"}).id;
             for (int i = 0; i < 20; ++i)
                 here.store().add_message(chat, Role::user, std::string(1 << 20, static_cast<char>('a' + i)),
                                          std::nullopt, "text", std::nullopt);
         },
         {},
         [&] {
             const std::vector<ChatMessage> messages = there.store().list_messages(chat);
             ASSERT_EQ(messages.size(), 20u);
             for (int i = 0; i < 20; ++i) EXPECT_EQ(messages[i].content[0], static_cast<char>('a' + i));
         }},
    };
    // The peer asks every caller for an access key, as a node open to its network does: a peer
    // carries none, so until its signature is checked, its body counts against that budget.
    there.node.reset();
    there.edit_config([](AppConfig& config) {
        ServerConfig server;
        server.bind = "127.0.0.1";
        server.require_auth = true;
        config.server = server;
    });
    there.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        try {
            EXPECT_EQ(exchange(here, there.as_peer()).left_for_pull, c.left_for_pull);
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
        }
        exchange(there, here.as_peer());
        c.check();
    }
}

// A peer's answer is held whole: one larger than this node would take from a peer is not read.
TEST_F(SyncExchange, AnAnswerLargerThanAPeerMaySendIsNotRead) {
    FakeHttpServer huge;
    huge.on("POST", kPeerManifestPath, FakeReply::of_size(kPeerBodyLimit + 1));
    const std::string address = "127.0.0.1:" + std::to_string(huge.port());
    EXPECT_EQ(exchange_error(here, PeerConfig{there.id, "Desk", {address}}),
              address + ": peer answered with more than 100663296 bytes");
}

// Answers are held to 1 MiB in these tests, in place of kPeerBodyLimit.
constexpr uint64_t kSmallAnswers = 1024 * 1024;

// Chats whose messages together are more than one answer may hold come in several: their counts cut
// the pull, and a portion whose answer is still too large is asked again in halves.
TEST_F(SyncExchange, ChatsLargerTogetherThanAnAnswerComeInSeveral) {
    // 10 of 3 x 100 KiB: the 5 or more on one side of "many" in the order of ids are over the limit.
    std::vector<std::string> large;
    for (int i = 0; i < 10; ++i) large.push_back(chat_of_size(there, "large " + std::to_string(i), 3, 100 * 1024));
    const std::string many = chat_with_messages(there, "many", 200);  // more messages than one request asks for
    put_file(there, "agents/scout/notes.md", "notes\n");
    const std::string mine = chat_with_messages(here, "from here", 2);

    const ExchangeOutcome outcome = exchange(here, there.as_peer(), kSmallAnswers);
    EXPECT_EQ(outcome.left_out, std::vector<std::string>{});
    EXPECT_EQ(outcome.pulled.sessions, 11u);
    EXPECT_EQ(outcome.pulled.messages, 10u * 3 + 200);
    for (const std::string& chat : large) {
        const std::vector<ChatMessage> messages = here.store().list_messages(chat);
        ASSERT_EQ(messages.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(messages[i].content, std::string(100 * 1024, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(here.store().list_messages(many).size(), 200u);
    EXPECT_EQ(file_at(here, "agents/scout/notes.md"), "notes\n");
    EXPECT_EQ(there.store().list_messages(mine).size(), 2u);
    // All it had came here, and the peer counts it so.
    EXPECT_TRUE(there.store().kv_get(sent_mark_key(here.id)).has_value());
}

// A chat whose answer alone is more than an answer may hold is left out of the exchange; the rest of
// the pull and the push go through, and the peer does not count the chat as come here. It comes with
// the peer's own exchange, whose push cuts its messages.
TEST_F(SyncExchange, AChatTooLargeForOneAnswerIsLeftOutAndTheRestGoesThrough) {
    const std::string huge = chat_of_size(there, "huge", 2, 700 * 1024);
    const std::string small = chat_with_messages(there, "small", 2);
    put_file(there, "agents/scout/notes.md", "notes\n");
    const std::string mine = chat_with_messages(here, "from here", 2);

    const ExchangeOutcome outcome = exchange(here, there.as_peer(), kSmallAnswers);
    EXPECT_EQ(outcome.left_out, std::vector<std::string>{huge});
    EXPECT_FALSE(here.store().get_session(huge).has_value());
    EXPECT_EQ(here.store().list_messages(small).size(), 2u);
    EXPECT_EQ(file_at(here, "agents/scout/notes.md"), "notes\n");
    EXPECT_EQ(there.store().list_messages(mine).size(), 2u);
    EXPECT_EQ(there.store().kv_get(sent_mark_key(here.id)), std::nullopt);
    PeerSyncStatus status;
    note_direct_success(status, outcome);
    EXPECT_EQ(status.waiting_large, 1u);

    exchange(there, here.as_peer(), kSmallAnswers);
    EXPECT_EQ(here.store().list_messages(huge).size(), 2u);
}

// A file is asked for whole: one whose answer alone is more than an answer may hold is left out like
// such a chat, and the files asked for with it, the chats and the push still go through, at this
// exchange and the next.
TEST_F(SyncExchange, AFileTooLargeForOneAnswerIsLeftOutAndTheRestGoesThrough) {
    put_file(there, "agents/scout/a.md", "a\n");
    put_file(there, "agents/scout/big.bin", std::string(900 * 1024, 'x'));  // 1.2 MB once in base64
    put_file(there, "skills/review/SKILL.md", "review skill\n");
    const std::string theirs = chat_with_messages(there, "from there", 2);
    const std::string mine = chat_with_messages(here, "from here", 2);
    put_file(here, "agents/scout/notes.md", "notes\n");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ExchangeOutcome outcome;
        try {
            outcome = exchange(here, there.as_peer(), kSmallAnswers);
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(outcome.left_out, std::vector<std::string>{"agents/scout/big.bin"});
        PeerSyncStatus status;
        note_direct_success(status, outcome);
        EXPECT_EQ(status.waiting_large, 1u);
    }
    EXPECT_EQ(file_at(here, "agents/scout/big.bin"), std::nullopt);
    EXPECT_EQ(file_at(here, "agents/scout/a.md"), "a\n");
    EXPECT_EQ(file_at(here, "skills/review/SKILL.md"), "review skill\n");
    EXPECT_EQ(here.store().list_messages(theirs).size(), 2u);
    EXPECT_EQ(there.store().list_messages(mine).size(), 2u);
    EXPECT_EQ(file_at(there, "agents/scout/notes.md"), "notes\n");
    // Not all it had came here: the peer does not count it so.
    EXPECT_EQ(there.store().kv_get(sent_mark_key(here.id)), std::nullopt);
}

// The peer that answered becomes a configured peer here, and the addresses it announces are tried
// first next time, with their kinds.
TEST_F(SyncExchange, TakesNoteOfThePeerThatAnswered) {
    there.engine->sync_shared->set_self_addresses({there.address()});
    exchange(here, there.as_peer());
    const std::vector<PeerConfig> peers = here.on_node([](std::shared_ptr<EngineState> engine) -> boost::asio::awaitable<std::vector<PeerConfig>> {
        auto config = co_await engine->config.read();
        co_return config->sync.peers;
    }(here.engine));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, there.id);
    EXPECT_EQ(peers[0].name, there.name);
    EXPECT_EQ(here.engine->sync_shared->learned_for(there.id), std::vector<std::string>{there.address()});
    EXPECT_EQ(exchange(here, PeerConfig{there.id, "Desk", {}}).route, "lan " + there.address());
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// Whole sync rounds, as POST /api/sync/now runs them, between the two computers, each the other's
// configured peer. No round runs but those the test asks for: neither the loop nor a change starts one.
class SyncRounds : public TwoComputers {
protected:
    void SetUp() override {
        one_team_key({&here, &there});
        for (ComputerNode* c : {&here, &there}) {
            c->timings.sync_first_wait = std::chrono::hours(1);
            c->timings.sync_soon_delay = std::chrono::hours(1);
        }
        start_both();
        // Not signed in to an account: each syncs with its configured peer.
        for (ComputerNode* c : {&here, &there}) c->others->set_list_failure("not signed in to an account");
        here.configure_peers({there.as_peer()});
        there.configure_peers({here.as_peer()});
    }

    // One round of `c` with its peer, which must go through.
    static void sync_round(ComputerNode& c, const ComputerNode& peer) {
        const HttpReply reply = c.call("POST", "/api/sync/now");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const PeerSyncStatus status = c.engine->sync_shared->status_of(peer.id);
        ASSERT_EQ(status.last_error, std::nullopt);
        ASSERT_TRUE(status.last_ok.has_value());
    }
};

// A chat deleted through its route on one computer stays deleted on both, and so do its files: the
// computer that still has them neither sends them back nor keeps them in the chat's folder. They stay
// in the trash item that keeps the chat, which both computers hold.
TEST_F(SyncRounds, ADeletedChatAndItsFilesStayGoneOnBoth) {
    const std::string chat = chat_with_messages(here, "Plans", 2);
    const std::string folder = "sessions/" + chat;
    std::string big(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    put_file(here, folder + "/files/notes.txt", "notes\n");
    put_file(here, folder + "/files/big.bin", big);
    sync_round(there, here);
    ASSERT_TRUE(there.store().get_session(chat).has_value());
    ASSERT_EQ(file_at(there, folder + "/files/big.bin"), big);

    const HttpReply deleted = here.call("DELETE", "/api/sessions/" + chat);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    sync_round(there, here);
    sync_round(here, there);

    std::vector<std::string> items;
    for (const auto& entry : fs::directory_iterator(here.paths.account_dir / "trash")) items.push_back(entry.path().filename());
    ASSERT_EQ(items.size(), 1u);
    for (ComputerNode* c : {&here, &there}) {
        SCOPED_TRACE(c == &here ? "where it was deleted" : "the other computer");
        EXPECT_FALSE(c->store().get_session(chat).has_value());
        EXPECT_EQ(files_below(*c, folder), std::vector<std::string>{});
        EXPECT_EQ(file_at(*c, "trash/" + items[0] + "/chat-files/" + chat + "/files/big.bin"), big);
        EXPECT_EQ(file_at(*c, "trash/" + items[0] + "/chat-files/" + chat + "/files/notes.txt"), "notes\n");
    }
}

}  // namespace
}  // namespace corvane::test

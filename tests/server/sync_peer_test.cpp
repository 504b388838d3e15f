// The peer routes on a real node: another computer of the team, holding the team key, reads the
// manifest, pulls and pushes; every other caller is refused with nothing changed.
#include <gtest/gtest.h>

#include <functional>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/secrets.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/store/store.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/node_context.hpp"
#include "support/eventually.hpp"
#include "support/peer_client.hpp"
#include "server/node_fixture.hpp"

namespace corvane::test {
namespace {

// Runs the manifest, pull and push routes over HTTP and then looks at what the node kept: its peer
// list, chat store, files and the budget for request bodies. The fixture writes the team key and
// config before the node starts, and each test then builds a PeerClient that seals a JSON body and
// signs it under the id laptop-1. Refusals are told apart by status and text, which shows how far
// a call got: pairing, signature, seal, sender, then content. Checks after a refusal matter as
// much as the reply, since a refused call must leave no peer or chat behind.
TeamKey peer_key_of(char fill) {
    TeamKey key;
    key.fill(static_cast<uint8_t>(fill));
    return key;
}

Hello hello_of(const std::string& id, const std::string& name) {
    return Hello{id, name, {"192.0.2.9:7788"}, "2026-01-01T00:00:00+00:00"};
}

SessionRow peer_chat_row(const std::string& id) {
    return SessionRow{id, "main", std::nullopt, "From the laptop", "openai", "gpt", "2026-01-01T00:00:00+00:00",
                      "2026-01-01T00:00:01+00:00", "laptop-1"};
}

// The text is taken by value and moved into the row, so the 3 MB message of one test is not copied
// again here.
MessageRow peer_message_row(const std::string& id, const std::string& chat, std::string content) {
    return MessageRow{id, chat, "user", std::move(content), std::nullopt, "text", std::nullopt,
                      "2026-01-01T00:00:02+00:00", "laptop-1"};
}

class SyncPeerRoutes : public NodeFixture {
protected:
    // The node is started last, so it comes up with the team key and the network config already on
    // disk.
    void SetUp() override {
        NodeFixture::SetUp();
        // The secrets hold the key as hex text, not raw bytes: 't' is 0x74, so the stored value is
        // "74" repeated once for each byte of the key.
        save_secrets(Secrets{{"sync_team_key", hex_encode(std::string(team.begin(), team.end()))}}, paths);
        // Callers from elsewhere need an access key, as on a node listening on the network.
        edit_config([](AppConfig& c) { c.server = ServerConfig{"0.0.0.0", 7788, true}; });
        NodeOptions options;
        options.window_key = kWindowKey;  // the rule asks this computer's own callers too
        start(std::move(options));
    }

    static constexpr const char* kWindowKey = "cvn_key-of-the-window";
    // For calls to the node's own API, such as stamp(), which need a key here even from this
    // computer.
    static HeaderList own_key() { return {{"authorization", std::string("Bearer ") + kWindowKey}}; }

    // Returns a copy. What read_blocking() hands out lives until the end of the return expression,
    // so the copy is finished before it is let go.
    std::vector<PeerConfig> peers() { return current()->config.read_blocking()->sync.peers; }
    std::string own_id() { return current()->config.read_blocking()->node.id; }
    // An empty result is how the tests see that a chat was not stored.
    std::vector<SessionRow> chats(const std::string& id) { return current()->chat_store.export_session({id}); }

    // Initialised when the fixture is constructed, which is before SetUp() runs, so SetUp() can
    // write this same key into the secrets.
    const TeamKey team = peer_key_of('t');
    const std::string laptop = "laptop-1";
    // Reads the port of the running node, so call it after start(), and again after a restart
    // rather than keeping an old client.
    PeerClient client() { return PeerClient(node->port(), team, laptop); }
};

TEST_F(SyncPeerRoutes, ManifestRemembersTheCallerAndAnswersSealed) {
    PeerClient peer = client();
    HttpReply reply = peer.post(kPeerManifestPath, hello_to_json(hello_of(laptop, "Laptop")));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    Manifest manifest = manifest_from_json(peer.open(reply));
    EXPECT_EQ(manifest.node.id, own_id());

    // An assertion rather than an expectation, because the next lines index the first peer.
    ASSERT_EQ(peers().size(), 1u);
    EXPECT_EQ(peers()[0].id, laptop);
    EXPECT_EQ(peers()[0].name, "Laptop");
    // The address from the Hello is found under the caller's id, the same id the client signs
    // with.
    EXPECT_EQ(current()->sync_shared->learned_for(laptop), std::vector<std::string>{"192.0.2.9:7788"});
}

// Every refused call answers with the route's text, remembers nobody and applies nothing; the
// push's bundle would bring a chat if it were taken.
TEST_F(SyncPeerRoutes, RefusedCallsChangeNothing) {
    PeerClient peer = client();
    // Same node id as the real peer but another key, so a refusal can come from the key alone.
    PeerClient stranger(node->port(), peer_key_of('x'), laptop);
    Bundle bundle{hello_of(laptop, "Laptop"), {}, {peer_chat_row("c-1")}, {}, {}};
    const std::string push_json = bundle_to_json(bundle);
    // Sealed once and shared by the signature cases, so what differs between them is the signature
    // and not the body.
    const std::string sealed = peer.seal(push_json);
    const int64_t now = unix_seconds_now();

    struct Case {
        const char* what;
        // Held as a function so that the request goes out inside the loop, under the trace that
        // names its case.
        std::function<HttpReply()> call;
        int status;
        std::string error;
    };
    const std::string rejected = "peer signature rejected";
    // Takes the headers by value and changes that copy, leaving the other headers of a good
    // signature as they were.
    auto with_sig = [&](HeaderList headers, std::function<void(std::string&)> change) {
        for (auto& [name, value] : headers)
            if (name == "x-cvn-sig") change(value);
        return headers;
    };
    // The stamps are offsets from one reading of the clock. A stamp 301 s old only gets older
    // while earlier cases run, but one from the future comes nearer, so 310 leaves a few seconds
    // of slack before it could become acceptable.
    const std::vector<Case> cases = {
        {"unsigned", [&] { return peer.send(kPeerPushPath, sealed, {}); }, 401, rejected},
        {"301 s old", [&] { return peer.send(kPeerPushPath, sealed, peer.signature(kPeerPushPath, sealed, now - 301)); },
         401, rejected},
        {"from the future", [&] { return peer.send(kPeerPushPath, sealed, peer.signature(kPeerPushPath, sealed, now + 310)); },
         401, rejected},
        {"signature in upper case",
         [&] {
             // "ab" and "AB" spell the same byte in hex, yet the node must refuse the second: one
             // signature has one accepted spelling.
             auto headers = with_sig(peer.signature(kPeerPushPath, sealed), [](std::string& sig) {
                 // The cast to unsigned char is needed because toupper is undefined for negative
                 // values other than EOF, and char may be signed.
                 for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             });
             return peer.send(kPeerPushPath, sealed, headers);
         },
         401, rejected},
        {"signed for another route", [&] { return peer.send(kPeerPushPath, sealed, peer.signature(kPeerPullPath, sealed)); },
         401, rejected},
        {"signed for another body",
         [&] { return peer.send(kPeerPushPath, sealed, peer.signature(kPeerPushPath, peer.seal(push_json))); }, 401,
         rejected},
        {"signed with another key", [&] { return stranger.send(kPeerPushPath, sealed, stranger.signature(kPeerPushPath, sealed)); },
         401, rejected},
        {"sealed under another key",
         [&] {
             // Sealed with the wrong key but signed with the right one over those very bytes, so
             // the call passes the signature check and fails at opening, with a text of its own.
             std::string body = stranger.seal(push_json);
             return peer.send(kPeerPushPath, body, peer.signature(kPeerPushPath, body));
         },
         401, "sealed body did not open: wrong team key or tampered"},
        {"shorter than a seal",
         [&] { return peer.send(kPeerPushPath, "short", peer.signature(kPeerPushPath, "short")); }, 401,
         "sealed body too short"},
        {"a bundle from another node",
         [&] {
             // A copy is changed, so the bundle keeps its own sender. The seal and signature are
             // good here; what fails is that the client signs as laptop-1 while the body says
             // desktop-2.
             Bundle other = bundle;
             other.from = hello_of("desktop-2", "Desktop");
             return peer.post(kPeerPushPath, bundle_to_json(other));
         },
         401, "peer body names another node"},
        {"a Hello of another node",
         [&] { return peer.post(kPeerManifestPath, hello_to_json(hello_of("desktop-2", "Desktop"))); }, 401,
         "peer body names another node"},
        {"a pull naming another node",
         [&] {
             // The same rule for a pull: the sender in the body must match the signing id before
             // any chat is given out.
             PullRequest request{hello_of("desktop-2", "Desktop"), {}, {"c-1"}, {}};
             return peer.post(kPeerPullPath, pull_request_to_json(request));
         },
         401, "peer body names another node"},
        {"not a bundle", [&] { return peer.post(kPeerPushPath, R"({"files":7})"); }, 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = c.call();
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A case without a text is checked on its status alone.
        if (!c.error.empty()) {
            EXPECT_EQ(json_of(reply).at("error"), c.error);
        }
    }
    // Looked at once after the whole table: a single accepted call would have left a peer or the
    // chat c-1 behind.
    EXPECT_TRUE(peers().empty());
    EXPECT_TRUE(chats("c-1").empty());
}

TEST_F(SyncPeerRoutes, ARecordTheRouteCannotReadNamesTheReadersFault) {
    // Sealed and signed correctly with a readable sender, but without messages_for. The answer is
    // therefore 400 and names the missing field, and the caller is still not remembered, so a
    // readable Hello is not enough by itself.
    HttpReply reply = client().post(kPeerPullPath, R"({"from":{"id":"laptop-1","name":"","addresses":[]},"files":[],"sessions":[]})");
    ASSERT_EQ(reply.status, 400) << reply.body;
    const std::string error = json_of(reply).at("error");
    EXPECT_TRUE(error.starts_with("peer body: ")) << error;
    EXPECT_NE(error.find("messages_for"), std::string::npos) << error;
    EXPECT_TRUE(peers().empty());
}

TEST_F(SyncPeerRoutes, ASignatureIsTakenOnce) {
    PeerClient peer = client();
    const std::string body = peer.seal(hello_to_json(hello_of(laptop, "Laptop")));
    const HeaderList headers = peer.signature(kPeerManifestPath, body);
    // The replay below proves something only if the first use was accepted, hence the assertion.
    ASSERT_EQ(peer.send(kPeerManifestPath, body, headers).status, 200);
    // Exactly the same bytes and headers again, still fresh by the clock, so the refusal comes
    // from the signature having been used.
    HttpReply again = peer.send(kPeerManifestPath, body, headers);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(json_of(again).at("error"), "peer signature rejected");
}

TEST_F(SyncPeerRoutes, WithoutATeamKeyEveryRouteSaysSo) {
    // The secrets are emptied while the node runs, so the refusal must follow without a restart.
    save_secrets(Secrets{}, paths);
    PeerClient peer = client();
    for (const char* path : {kPeerManifestPath, kPeerPullPath, kPeerPushPath}) {
        // Unsigned and empty on purpose: the pairing text must come before the signature check,
        // which would otherwise answer "peer signature rejected".
        HttpReply reply = peer.send(path, "", {});
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(json_of(reply).at("error"), "this node is not paired with a team yet") << path;
    }
}

// What the head alone refuses is refused before a byte of the body is read: a caller from elsewhere
// that announces a large body and sends none still has its answer at once.
TEST_F(SyncPeerRoutes, TheHeadIsJudgedBeforeTheBody) {
    from_elsewhere();
    PeerClient peer = client();
    const std::string fifty_mib = std::to_string(50 * 1024 * 1024);
    // Announces 50 MiB and sends nothing after the head. A node that waited for the body first
    // would leave read_head() without its answer.
    auto head_only = [&](HeaderList headers) {
        headers.emplace_back("content-length", fifty_mib);
        HttpTestClient raw(node->port());
        raw.send_request("POST", kPeerPushPath, headers);
        HttpReply reply = raw.read_head();
        raw.read_body(reply);
        return reply;
    };
    // The right length for a signature, 64 characters, but 'g' is not a hex digit, so it can be
    // refused by its form without the body.
    HeaderList not_hex = peer.signature(kPeerPushPath, "x");
    for (auto& [name, value] : not_hex)
        if (name == "x-cvn-sig") value = std::string(64, 'g');
    for (const HeaderList& headers : {HeaderList{}, peer.signature(kPeerPushPath, "x", unix_seconds_now() - 301), not_hex}) {
        const HttpReply reply = head_only(headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, R"({"error":"peer signature rejected"})");
    }
    save_secrets(Secrets{}, paths);
    const HttpReply unpaired = head_only(peer.signature(kPeerPushPath, "x"));
    EXPECT_EQ(unpaired.status, 401);
    EXPECT_EQ(unpaired.body, R"({"error":"this node is not paired with a team yet"})");
}

// Bodies of callers not yet proven are held within one budget for the whole node (16 MiB): beyond
// it a request is refused with 503 before its body is read, and a good push from the team still
// goes through beside them.
TEST_F(SyncPeerRoutes, KeylessBodiesAreHeldWithinOneBudget) {
    from_elsewhere();
    PeerClient peer = client();
    const http::HeldBodies& held = *node->context()->options->serve.unproven_bodies;
    // Pins the number the rest counts on: two bodies of 7 MiB make 14 and fit in 16, while a third
    // would make 21.
    ASSERT_EQ(held.most(), 16u * 1024 * 1024);
    const std::size_t seven_mib = 7 * 1024 * 1024;
    // Heads that pass every check but the body's own: each body would be held whole.
    auto announce = [&](HttpTestClient& raw) {
        HeaderList headers = peer.signature(kPeerPushPath, "never sent");
        headers.emplace_back("content-length", std::to_string(seven_mib));
        raw.send_request("POST", kPeerPushPath, headers);
    };
    // Keeps the connections open while the third caller tries; destroying the clients is what ends
    // them.
    std::vector<std::unique_ptr<HttpTestClient>> waiting;
    for (std::size_t i = 1; i <= 2; ++i) {
        waiting.push_back(std::make_unique<HttpTestClient>(node->port()));
        announce(*waiting.back());
        // Waits until each body is counted before going on, otherwise the third caller could
        // arrive while there is still room for it.
        ASSERT_TRUE(eventually([&] { return held.held() == i * seven_mib; })) << held.held();
    }
    HttpTestClient third(node->port());
    announce(third);
    HttpReply busy = third.read_head();
    third.read_body(busy);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"the node is busy receiving other request bodies; try again shortly"})");
    // Still 14 MiB: the refused request must not leave its own 7 MiB in the count.
    EXPECT_EQ(held.held(), 2 * seven_mib);

    // A small body, which fits in the 2 MiB still free.
    ApplyReport report = peer.push(Bundle{hello_of(laptop, "Laptop"), {}, {peer_chat_row("c-1")}, {}, {}});
    EXPECT_EQ(report.sessions, 1u);
    EXPECT_EQ(chats("c-1").size(), 1u);

    waiting.clear();  // the callers give up: what their bodies held is let go
    // Polled, because the node notices closed connections in its own time.
    EXPECT_TRUE(eventually([&] { return held.held() == 0; })) << held.held();
}

TEST_F(SyncPeerRoutes, APushWithoutSenderIsAppliedAndRemembersNobody) {
    // Over the default body limit of other routes: a 3 MB message.
    Bundle bundle{std::nullopt, {}, {peer_chat_row("c-1")}, {peer_message_row("m-1", "c-1", std::string(3'000'000, 'a'))}, {}};
    // Read before the push, so that the growth checked at the end can be put down to it.
    const uint64_t stamp_before = stamp(own_key());
    ApplyReport report = client().push(bundle);
    // The bundle carries no files, one chat and one message, and the report counts the same.
    EXPECT_EQ(report, (ApplyReport{0, 1, 1}));
    EXPECT_EQ(chats("c-1").size(), 1u);
    EXPECT_EQ(current()->chat_store.export_session_messages("c-1").at(0).content.size(), 3'000'000u);
    EXPECT_TRUE(peers().empty());
    EXPECT_GT(stamp(own_key()), stamp_before);
}

TEST_F(SyncPeerRoutes, APullAnswersTheChatsAskedFor) {
    // Pushed without a sender, so the peer list is still empty and the one peer found at the end
    // was remembered by the pull.
    client().push(Bundle{std::nullopt, {}, {peer_chat_row("c-1")}, {peer_message_row("m-1", "c-1", "hello")}, {}});
    // Asks for more than it may get: two paths to the secrets, one of them climbing out of the
    // folder, and c-9, which was never stored. These are left out of the answer without failing
    // the pull, so c-1 still arrives.
    PullRequest request{hello_of(laptop, "Laptop"), {"../secrets.toml", "secrets.toml"}, {"c-1", "c-9"}, {"c-1"}};
    Bundle bundle = client().pull(request);
    ASSERT_TRUE(bundle.from);
    EXPECT_EQ(bundle.from->id, own_id());
    EXPECT_TRUE(bundle.files.empty());
    ASSERT_EQ(bundle.sessions.size(), 1u);
    EXPECT_EQ(bundle.sessions[0].id, "c-1");
    ASSERT_EQ(bundle.messages.size(), 1u);
    EXPECT_EQ(bundle.messages[0].content, "hello");
    EXPECT_EQ(peers().size(), 1u);
}

// Tombstones a team computer pushes act only on what sync carries, and only with a time a clock may
// show: the chat database, its journal files and the settings stay whatever the tombstones say, and
// so do the files of a tombstone from far ahead.
TEST_F(SyncPeerRoutes, PushedTombstonesDeleteOnlySyncedFilesAndNothingFromAhead) {
    client().push(Bundle{std::nullopt, {}, {peer_chat_row("c-1")}, {peer_message_row("m-1", "c-1", "kept")}, {}});
    const fs::path account = paths.account_dir;
    for (const char* agent : {"ada", "bob"}) {
        create_dirs(account / "agents" / agent);
        write_file(account / "agents" / agent / "prompt.md", agent);
    }
    const std::vector<std::string> kept_files = {"mossgate.db", "mossgate.db-wal", "mossgate.db-shm", "config.toml",
                                                 "secrets.toml"};
    // Checked before the push, since finding a file afterwards proves nothing unless it was there
    // to be deleted.
    for (const std::string& name : kept_files) ASSERT_TRUE(fs::exists(account / name)) << name;

    const int64_t now = now_millis();
    std::vector<FileData> files;
    // Builds a tombstone as an ordinary synced file. The id comes from the count so far, t0, t1
    // and so on, so it must be taken before the file is added; otherwise names would clash or
    // skip.
    auto tomb = [&](const std::string& path, int64_t ts) {
        const std::string id = "t" + std::to_string(files.size());
        const std::string text = tomb_text(Tomb{id, path, "purged", ts, std::nullopt});
        files.push_back(FileData{"tombstones/" + id + ".json", now, base64_encode(text)});
    };
    // Each kept file gets two tombstones, one a minute ahead and one 1,000,000,000 ms ahead, about
    // 11.6 days, so neither time may delete it.
    for (const std::string& name : kept_files) {
        tomb(name, now + 60'000);
        tomb(name, now + 1'000'000'000);
    }
    // The two agents differ in the time alone: a minute ahead is accepted and ada goes, 11.6 days
    // ahead is not and bob stays.
    tomb("agents/ada", now + 60'000);
    tomb("agents/bob", now + 1'000'000'000);
    client().push(Bundle{std::nullopt, files, {}, {}, {}});

    for (const std::string& name : kept_files) EXPECT_TRUE(fs::exists(account / name)) << name;
    EXPECT_FALSE(fs::exists(account / "agents" / "ada"));
    EXPECT_EQ(read_file(account / "agents" / "bob" / "prompt.md"), "bob");

    // After a restart the chats are there, and the next clean-up still leaves everything in place.
    node.reset();
    start();
    EXPECT_EQ(chats("c-1").size(), 1u);
    // Brings no tombstones of its own, so a file lost now would be lost to what the earlier push
    // left behind.
    client().push(Bundle{std::nullopt, {}, {}, {}, {}});
    for (const std::string& name : kept_files) EXPECT_TRUE(fs::exists(account / name)) << name;
    EXPECT_EQ(read_file(account / "agents" / "bob" / "prompt.md"), "bob");
}

}  // namespace
}  // namespace corvane::test

// One direct exchange with another computer of the account over its node API: find an address where
// it answers, trade manifests, pull and apply what it has, push what it lacks. Every request is
// signed (core/common/signed_request, keyed by the team key) and its body sealed with the team key.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sync/sync_records.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"

namespace corvane {

struct EngineState;
struct PeerConfig;
class BlockingPool;

// The three routes a peer serves, and what a request to them may carry.
inline constexpr const char* kPeerManifestPath = "/api/sync/peer/manifest";
inline constexpr const char* kPeerPullPath = "/api/sync/peer/pull";
inline constexpr const char* kPeerPushPath = "/api/sync/peer/push";
inline constexpr std::size_t kPeerBodyLimit = 100'663'296;

// File content asked for or sent in one request of an exchange; a larger file goes alone.
inline constexpr uint64_t kPortionFileBytes = 8 * 1024 * 1024;

// The most a push's sealed body may take: a peer that carries no access key counts as not proven
// until its signature is checked, and a node holds at most 16 MiB of such bodies, counted before
// they are read; a larger one is refused with 503.
inline constexpr uint64_t kPeerPushBytes = 16 * 1024 * 1024;

struct ExchangeOutcome {
    std::string route;  // "<kind> <address>", such as "lan 10.0.0.7:7788"
    ApplyReport pulled;
    ApplyReport pushed;
    // What was not pushed because alone it is larger than a push may be, by split_bundle's names;
    // the peer takes it in with its own pull.
    std::vector<std::string> left_for_pull;
    // The chats (by id) and files (by path) not pulled because the peer's answer for one of them alone
    // is larger than an answer may be. A chat comes here with the peer's own exchange, whose push
    // cuts its messages; a file waits until it is smaller.
    std::vector<std::string> left_out;
};

// A direct exchange went through: `status` takes its route and reports, last_ok now, no last error,
// and as waiting because too large the chats and files it left out (what waited for the mailbox it
// carried).
void note_direct_success(PeerSyncStatus& status, const ExchangeOutcome& outcome);

// Exchanges with `peer` (its id and name; its addresses are the configured ones). What is pushed is
// cut by split_bundle into requests of at most kPeerPushBytes sealed; an item larger alone is not
// pushed but named in left_for_pull and logged. Both ways the requests are cut by pull_portions, the
// chats by a budget of messages that at 1 KiB each take 1/8 of `answer_limit` (the most read of any
// answer of the peer). A pull whose answer is over that limit is asked again in halves; a single chat
// or file whose answer alone is over it is named in left_out and logged, the exchange goes on, and the
// pushes then carry no `from`, so that the peer does not count all it had as come here. Throws Error with
// the text the person reads: "no address known for <name>", "<address>: <why>" for the last address
// tried, "<address> is node <name> not <name>", or the failing step's text after the manifest.
boost::asio::awaitable<ExchangeOutcome> sync_with_peer(std::shared_ptr<EngineState> engine,
                                                       std::shared_ptr<BlockingPool> blocking, TeamKey key,
                                                       PeerConfig peer, uint64_t answer_limit = kPeerBodyLimit);

// `whole` cut into requests of at most kPortionFileBytes of file content each (sizes by path; a path
// without one counts 0), files in their order, each portion with `whole.from`; and its chats, each
// with its `sessions` and `messages_for` entries, into requests of at most `chat_budget` by
// `message_counts`: a chat counts 1, and its count of messages (none when it has no count) when they
// are asked for; a chat larger alone goes alone. The first portions carry the chats and the files
// both, in their order; there is always at least one.
std::vector<PullRequest> pull_portions(const PullRequest& whole, const std::map<std::string, uint64_t>& sizes,
                                       const std::map<std::string, uint64_t>& message_counts, uint64_t chat_budget);

// The time one request of an exchange may take: a base and a second per MiB of the sealed body and
// of the answer expected (from the peer's own counts and sizes), the answer counting at most the
// kPeerBodyLimit any answer is held to, so that no count a peer gives makes the wait endless.
std::chrono::milliseconds peer_request_limit(uint64_t sealed_bytes, uint64_t expected_answer);

}  // namespace corvane

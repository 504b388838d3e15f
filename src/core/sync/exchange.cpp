#include "core/sync/exchange.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/bundles.hpp"
#include "core/sync/file_index.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Every request may take this long, plus kPerMiB for each started MiB it carries either way.
constexpr milliseconds kConnectLimit{3000};
constexpr milliseconds kBaseLimit{6000};
constexpr milliseconds kPerMiB{1000};
// What a pulled message is allowed in the answer's expected size: its row is not known in advance.
constexpr uint64_t kMessageAllowance = 1024;
// What the items of one push may take by split_bundle's measure: the rest of kPeerPushBytes is room
// for the bundle's `from`, the JSON around the items and the seal.
constexpr uint64_t kPushItemBytes = kPeerPushBytes - kMiB;


std::string_view key_bytes(const TeamKey& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

uint64_t base64_size(uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// One request of the exchange: `body_json` sealed and signed, POSTed to the peer at `address`; gives
// the opened answer. `expected_answer` (bytes) widens the time limit for an answer known to be large.
asio::awaitable<std::string> post_sealed(const HttpClient& client, const TeamKey& key, const std::string& node_id,
                                         const std::string& address, std::string path, std::string body_json,
                                         uint64_t expected_answer) {
    std::string sealed = seal_body(key, body_json);
    const RequestSignature signature = sign_request(key_bytes(key), "POST", path, node_id, sealed);
    HttpRequest request;
    request.method = "POST";
    request.url = "http://" + address + path;
    for (auto& [name, value] : signature.headers()) request.headers.push_back({name, value});
    request.headers.push_back({"content-type", "application/octet-stream"});
    request.timeout = peer_request_limit(sealed.size(), expected_answer);
    request.connect_timeout = kConnectLimit;
    request.body = std::move(sealed);
    HttpResponse response = co_await client.send(std::move(request));
    if (response.status < 200 || response.status > 299)
        throw Error(fmt::format("peer answered {}", http_status_text(response.status)));
    // An answer is held whole: one larger than any this node would take from a peer is not read.
    std::optional<std::string> answer = co_await read_at_most(*response.body, kPeerBodyLimit);
    if (!answer) throw Error(fmt::format("peer answered with more than {} bytes", kPeerBodyLimit));
    co_return open_sealed_body(key, *answer);
}

std::map<std::string, uint64_t> sizes_of(const std::vector<FileEntry>& files) {
    std::map<std::string, uint64_t> sizes;
    for (const FileEntry& f : files) sizes.emplace(f.path, f.size);
    return sizes;
}

void add(ApplyReport& sum, const ApplyReport& more) {
    sum.files += more.files;
    sum.sessions += more.sessions;
    sum.messages += more.messages;
}

}  // namespace

milliseconds peer_request_limit(uint64_t sealed_bytes, uint64_t expected_answer) {
    const uint64_t bytes = std::min<uint64_t>(sealed_bytes, kPeerBodyLimit) + std::min<uint64_t>(expected_answer, kPeerBodyLimit);
    return kBaseLimit + kPerMiB * static_cast<int64_t>((bytes + kMiB - 1) / kMiB);
}

std::vector<PullRequest> pull_portions(const PullRequest& whole, const std::map<std::string, uint64_t>& sizes) {
    std::vector<PullRequest> portions(1);
    portions[0].from = whole.from;
    portions[0].sessions = whole.sessions;
    portions[0].messages_for = whole.messages_for;
    uint64_t filled = 0;
    for (const std::string& path : whole.files) {
        const auto known = sizes.find(path);
        const uint64_t size = known == sizes.end() ? 0 : known->second;
        if (!portions.back().files.empty() && filled + size > kPortionFileBytes) {
            portions.emplace_back();
            portions.back().from = whole.from;
            filled = 0;
        }
        portions.back().files.push_back(path);
        filled += size;
    }
    return portions;
}

asio::awaitable<ExchangeOutcome> sync_with_peer(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking, TeamKey key, PeerConfig peer) {
    std::string node_id;
    {
        auto config = co_await engine->config.read();
        node_id = config->node.id;
    }
    const HttpClient& client = *engine->http_client;

    // Find an address where the peer answers for itself.
    std::string last_error = fmt::format("no address known for {}", peer.name);
    std::optional<PeerAddress> route;
    Manifest own;
    Manifest theirs;
    for (const PeerAddress& candidate : peer_address_kinds(*engine->sync_shared, peer)) {
        own = co_await own_manifest(engine, blocking);  // its failure ends the exchange here
        try {
            std::string answer = co_await post_sealed(client, key, node_id, candidate.address, kPeerManifestPath,
                                                      hello_to_json(own.node), 0);
            theirs = manifest_from_json(answer);
        } catch (const std::exception& e) {
            last_error = fmt::format("{}: {}", candidate.address, e.what());
            spdlog::debug("sync with {}: {}", peer.name, last_error);
            continue;
        }
        if (theirs.node.id != peer.id) {
            last_error = fmt::format("{} is node {} not {}", candidate.address, theirs.node.name, peer.name);
            continue;
        }
        route = candidate;
        break;
    }
    if (!route) throw Error(last_error);

    co_await remember_peer(engine, *blocking, theirs.node);

    // What was deleted here is neither pulled back nor compared.
    auto read_tombs = [account_dir = engine->app_paths.account_dir, shared = engine->sync_shared] {
        return shared->tombstones.read(account_dir);
    };
    const ActiveTombs tombs = co_await run_blocking(*blocking, std::move(read_tombs));
    std::erase_if(theirs.files, [&tombs](const FileEntry& f) { return is_tombstoned(f.path, f.mtime_ms, tombs); });

    auto [pull, push] = plan_pull_push(own, theirs);

    ExchangeOutcome outcome;
    outcome.route = fmt::format("{} {}", route->kind, route->address);

    const std::map<std::string, uint64_t> their_sizes = sizes_of(theirs.files);
    uint64_t pulled_messages = 0;
    for (const SessionDigest& d : theirs.sessions)
        if (std::find(pull.messages_for.begin(), pull.messages_for.end(), d.id) != pull.messages_for.end())
            pulled_messages += std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(d.msg_count, 0)), kPeerBodyLimit);
    bool first = true;
    for (PullRequest& portion : pull_portions(pull, their_sizes)) {
        uint64_t expected = first ? std::min<uint64_t>(pulled_messages, kPeerBodyLimit) * kMessageAllowance : 0;
        for (const std::string& path : portion.files)
            if (auto size = their_sizes.find(path); size != their_sizes.end())
                expected += base64_size(std::min<uint64_t>(size->second, kPeerBodyLimit));
        first = false;
        std::string answer = co_await post_sealed(client, key, node_id, route->address, kPeerPullPath,
                                                  pull_request_to_json(portion), expected);
        Bundle bundle = bundle_from_json(answer);
        const ApplyReport report = co_await apply_bundle(engine, blocking, std::move(bundle));
        add(outcome.pulled, report);
    }

    for (PullRequest& portion : pull_portions(push, sizes_of(own.files))) {
        const Bundle bundle = co_await bundle_for_pull(engine, blocking, std::move(portion));
        auto [parts, left_out] = split_bundle(bundle, kPushItemBytes);
        // Every portion is pushed, empty or not: the peer's first push after its manifest tells it
        // that everything up to that manifest has come here.
        if (parts.empty()) parts.push_back(Bundle{bundle.from, {}, {}, {}, {}});
        for (std::string& name : left_out) outcome.left_for_pull.push_back(std::move(name));
        for (const Bundle& part : parts) {
            std::string answer = co_await post_sealed(client, key, node_id, route->address, kPeerPushPath,
                                                      bundle_to_json(part), 0);
            add(outcome.pushed, apply_report_from_json(answer));
        }
    }
    if (!outcome.left_for_pull.empty())
        spdlog::warn("sync with {}: {} item(s) too large to push, left for its own pull: {}", peer.name,
                     outcome.left_for_pull.size(), fmt::join(outcome.left_for_pull, ", "));
    co_return outcome;
}

void note_direct_success(PeerSyncStatus& status, const ExchangeOutcome& outcome) {
    status.last_ok = rfc3339(now());
    status.route = outcome.route;
    status.last_error.reset();
    status.pulled = outcome.pulled;
    status.pushed = outcome.pushed;
    status.waiting_large = 0;
}

}  // namespace corvane

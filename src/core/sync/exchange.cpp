#include "core/sync/exchange.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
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
// the opened answer, or nothing when the answer holds more than `limit` bytes (it is not read).
// `expected_answer` (bytes) widens the time limit for an answer known to be large.
asio::awaitable<std::optional<std::string>> post_sealed_within(const HttpClient& client, const TeamKey& key,
                                                               const std::string& node_id, const std::string& address,
                                                               std::string path, std::string body_json,
                                                               uint64_t expected_answer, uint64_t limit) {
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
    std::optional<std::string> answer = co_await read_at_most(*response.body, limit);
    if (!answer) co_return std::nullopt;
    co_return open_sealed_body(key, *answer);
}

std::string too_large_text(uint64_t limit) { return fmt::format("peer answered with more than {} bytes", limit); }

// The same, where an answer over `limit` fails the request.
asio::awaitable<std::string> post_sealed(const HttpClient& client, const TeamKey& key, const std::string& node_id,
                                         const std::string& address, std::string path, std::string body_json,
                                         uint64_t expected_answer, uint64_t limit) {
    std::optional<std::string> answer = co_await post_sealed_within(client, key, node_id, address, std::move(path),
                                                                    std::move(body_json), expected_answer, limit);
    if (!answer) throw Error(too_large_text(limit));
    co_return std::move(*answer);
}

std::map<std::string, uint64_t> sizes_of(const std::vector<FileEntry>& files) {
    std::map<std::string, uint64_t> sizes;
    for (const FileEntry& f : files) sizes.emplace(f.path, f.size);
    return sizes;
}

// The count of messages of each chat a manifest names, none below 0 nor over kPeerBodyLimit.
std::map<std::string, uint64_t> counts_of(const std::vector<SessionDigest>& chats) {
    std::map<std::string, uint64_t> counts;
    for (const SessionDigest& d : chats)
        counts.emplace(d.id, std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(d.msg_count, 0)), kPeerBodyLimit));
    return counts;
}

// The chats `request` names, each once, in the order of `sessions` and then `messages_for`.
std::vector<std::string> chats_of(const PullRequest& request) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const std::vector<std::string>* list : {&request.sessions, &request.messages_for})
        for (const std::string& id : *list)
            if (seen.insert(id).second) ids.push_back(id);
    return ids;
}

// `request` with its `from` and the entries of `chats` only, no files.
PullRequest with_chats(const PullRequest& request, const std::set<std::string>& chats) {
    PullRequest part;
    part.from = request.from;
    for (const std::string& id : request.sessions)
        if (chats.contains(id)) part.sessions.push_back(id);
    for (const std::string& id : request.messages_for)
        if (chats.contains(id)) part.messages_for.push_back(id);
    return part;
}

// A portion whose answer was too large, as two: its chats in halves, the files with the first half,
// or a single chat apart from the files; without chats, its files in halves. Nothing for a single
// chat alone or a single file alone.
std::vector<PullRequest> halves_of(const PullRequest& portion) {
    const std::vector<std::string> chats = chats_of(portion);
    if (chats.empty()) {
        if (portion.files.size() < 2) return {};
        const auto cut = portion.files.begin() + static_cast<std::ptrdiff_t>(portion.files.size() / 2);
        std::vector<PullRequest> halves(2);
        for (PullRequest& half : halves) half.from = portion.from;
        halves[0].files.assign(portion.files.begin(), cut);
        halves[1].files.assign(cut, portion.files.end());
        return halves;
    }
    if (chats.size() == 1 && portion.files.empty()) return {};
    const auto cut = chats.begin() + static_cast<std::ptrdiff_t>(chats.size() / 2);
    std::vector<PullRequest> halves;
    halves.push_back(with_chats(portion, {chats.begin(), cut}));
    halves[0].files = portion.files;
    halves.push_back(with_chats(portion, {cut, chats.end()}));
    return halves;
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

std::vector<PullRequest> pull_portions(const PullRequest& whole, const std::map<std::string, uint64_t>& sizes,
                                       const std::map<std::string, uint64_t>& message_counts, uint64_t chat_budget) {
    std::vector<PullRequest> portions(1);
    portions[0].from = whole.from;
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

    // Each chat's portion by its place in the order of chats_of.
    const std::set<std::string> with_messages(whole.messages_for.begin(), whole.messages_for.end());
    std::map<std::string, size_t> portion_of;
    size_t current = 0;
    uint64_t counted = 0;
    for (const std::string& id : chats_of(whole)) {
        uint64_t weight = 1;
        if (const auto count = message_counts.find(id); count != message_counts.end() && with_messages.contains(id))
            weight += std::min(count->second, chat_budget);  // a chat over the budget goes alone however large
        if (counted > 0 && counted + weight > chat_budget) {
            ++current;
            counted = 0;
        }
        portion_of.emplace(id, current);
        counted += weight;
    }
    while (portions.size() <= current) {
        portions.emplace_back();
        portions.back().from = whole.from;
    }
    for (const std::string& id : whole.sessions) portions[portion_of.at(id)].sessions.push_back(id);
    for (const std::string& id : whole.messages_for) portions[portion_of.at(id)].messages_for.push_back(id);
    return portions;
}

asio::awaitable<ExchangeOutcome> sync_with_peer(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking, TeamKey key, PeerConfig peer,
                                                uint64_t answer_limit) {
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
                                                      hello_to_json(own.node), 0, answer_limit);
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
    const std::map<std::string, uint64_t> their_counts = counts_of(theirs.sessions);
    const uint64_t chat_budget = std::max<uint64_t>(answer_limit / kMessageAllowance / 8, 1);
    // Taken from the back: a portion whose answer is too large comes back as its halves, first first,
    // each expected as large as an answer may be (their messages are larger than allowed for).
    struct Waiting {
        PullRequest portion;
        uint64_t expected_at_least = 0;
    };
    std::vector<Waiting> waiting;
    for (PullRequest& portion : pull_portions(pull, their_sizes, their_counts, chat_budget))
        waiting.push_back(Waiting{std::move(portion), 0});
    std::reverse(waiting.begin(), waiting.end());
    while (!waiting.empty()) {
        PullRequest portion = std::move(waiting.back().portion);
        const uint64_t expected_at_least = waiting.back().expected_at_least;
        waiting.pop_back();
        uint64_t messages = 0;
        for (const std::string& id : portion.messages_for)
            if (auto count = their_counts.find(id); count != their_counts.end()) messages += count->second;
        uint64_t expected = std::min<uint64_t>(messages, kPeerBodyLimit) * kMessageAllowance;
        for (const std::string& path : portion.files)
            if (auto size = their_sizes.find(path); size != their_sizes.end())
                expected += base64_size(std::min<uint64_t>(size->second, kPeerBodyLimit));
        expected = std::max(expected, expected_at_least);
        std::optional<std::string> answer = co_await post_sealed_within(
            client, key, node_id, route->address, kPeerPullPath, pull_request_to_json(portion), expected, answer_limit);
        if (!answer) {
            std::vector<PullRequest> halves = halves_of(portion);
            if (!halves.empty()) {
                waiting.push_back(Waiting{std::move(halves[1]), answer_limit});
                waiting.push_back(Waiting{std::move(halves[0]), answer_limit});
                continue;
            }
            const std::vector<std::string> chats = chats_of(portion);
            if (!chats.empty()) {
                spdlog::warn("sync with {}: chat {} takes more than {} bytes in one answer, so it is not pulled this time",
                             peer.name, chats[0], answer_limit);
                outcome.left_out.push_back(chats[0]);
                continue;
            }
            // Nothing asked for, and still too large (the tombstones every answer carries): nothing to
            // leave out, and no smaller request to make.
            if (portion.files.empty()) throw Error(too_large_text(answer_limit));
            spdlog::warn("sync with {}: file {} takes more than {} bytes in one answer, so it is not pulled this time",
                         peer.name, portion.files[0], answer_limit);
            outcome.left_out.push_back(portion.files[0]);
            continue;
        }
        Bundle bundle = bundle_from_json(*answer);
        const ApplyReport report = co_await apply_bundle(engine, blocking, std::move(bundle));
        add(outcome.pulled, report);
    }

    for (PullRequest& portion : pull_portions(push, sizes_of(own.files), counts_of(own.sessions), chat_budget)) {
        const Bundle bundle = co_await bundle_for_pull(engine, blocking, std::move(portion));
        auto [parts, left_out] = split_bundle(bundle, kPushItemBytes);
        // Every portion is pushed, empty or not: the peer's first push after its manifest that names
        // this computer tells it that everything up to that manifest has come here. With a chat left
        // out that is not so, and no push names this computer.
        if (parts.empty()) parts.push_back(Bundle{bundle.from, {}, {}, {}, {}});
        for (std::string& name : left_out) outcome.left_for_pull.push_back(std::move(name));
        for (Bundle& part : parts) {
            if (!outcome.left_out.empty()) part.from.reset();
            std::string answer = co_await post_sealed(client, key, node_id, route->address, kPeerPushPath,
                                                      bundle_to_json(part), 0, answer_limit);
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
    status.waiting_large = outcome.left_out.size();
}

}  // namespace corvane

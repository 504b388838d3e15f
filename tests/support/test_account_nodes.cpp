/*
 * Plays the account's other computers from a table that tests fill, with one mutex over the table,
 * the set answers and the counters. Listing calls answer from that table, while reach_node first
 * copies the computer into the engine's computer cache and then hands the call to the node's own
 * reach code. answer_as_computer is the other end: it makes a fake server check such a call's
 * signature and sign its reply, so both sides must be given the same access key.
 */
#include "support/test_account_nodes.hpp"

#include "core/account/service/account_memory.hpp"
#include "core/account/reach/reach.hpp"
#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"

namespace corvane::test {

void answer_as_computer(FakeHttpServer& server, const std::string& key) {
    // The layer captures this pointer, so what one request leaves in the cache is there for the
    // next.
    auto seen = std::make_shared<ReplayCache>(unix_seconds_now());  // as a computer that just started
    server.set_layer([key, seen](const RecordedRequest& request, const std::function<FakeReply()>& route) {
        const auto node = request.header(kSignedNodeHeader);
        const auto ts = request.header(kSignedTimeHeader);
        const auto sig = request.header(kSignatureHeader);
        SignedRequestView view{request.method, request.target, {}, {}, {}, request.body};
        if (node) view.node = *node;
        if (ts) view.ts = *ts;
        if (sig) view.sig = *sig;
        // The check comes before route(), so a refused call never runs the route and gets no reply
        // signature.
        if (verify_signed_request(key, view, unix_seconds_now(), *seen) != SignatureVerdict::good)
            return FakeReply::json(401, R"({"error":"access key required"})");
        FakeReply reply = route();
        // The reply signature is made from the request's own signature, which ties the answer to
        // this one call.
        reply.headers.emplace_back(std::string(kReplySignatureHeader), reply_signature(key, *sig));
        return reply;
    });
}

TestAccountNodes::TestAccountNodes(std::weak_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking)
    : engine_(std::move(engine)), blocking_(std::move(blocking)) {}

void TestAccountNodes::set_blocking(std::shared_ptr<BlockingPool> blocking) {
    std::lock_guard lock(mutex_);
    blocking_ = std::move(blocking);
}

// The caller holds mutex_, which is not recursive, so it must not be locked here again. A computer
// without its key gets no entry, and an earlier entry is left alone.
void TestAccountNodes::keep_entry(const std::string& node_id, const TestComputer& computer,
                                  const std::shared_ptr<EngineState>& engine) {
    if (!computer.holds_key) return;
    AccountMemory& memory = *engine->account_memory;
    CachedComputer entry;
    entry.name = computer.name.empty() ? std::string(kThatComputer) : computer.name;
    if (!computer.url.empty()) {
        std::string address = computer.url;
        // Only the scheme goes: its seven characters are cut, leaving host and port, and a url
        // without it is kept whole.
        if (address.starts_with("http://")) address.erase(0, 7);
        entry.addresses.push_back(std::move(address));
    }
    entry.access_key = computer.access_key;
    entry.online = computer.online;
    entry.fetched_at = memory.clock();
    memory.computers.store_computer(node_id, std::move(entry));
}

void TestAccountNodes::set(const std::string& node_id, TestComputer computer) {
    std::lock_guard lock(mutex_);
    if (computer.access_key.empty()) {
        auto it = computers_.find(node_id);
        // An empty key means keep the old one, so setting a computer again, say to turn it
        // offline, still matches a server that was given that key. Only a first set makes a new
        // key.
        computer.access_key = it != computers_.end() ? it->second.access_key : new_uuid_v4_hex();
    }
    if (auto engine = engine_.lock()) {
        // Removal comes first because keep_entry stores nothing for a computer without its key,
        // and the old entry would otherwise stay. The computer is moved into the table last, after
        // keep_entry has read it.
        engine->account_memory->computers.remove_computer(node_id);
        keep_entry(node_id, computer, engine);
    }
    computers_[node_id] = std::move(computer);
}

TestComputer TestAccountNodes::computer(const std::string& node_id) const {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    if (it == computers_.end()) throw Error("no computer " + node_id + " was set");
    return it->second;
}

void TestAccountNodes::set_models_elsewhere(std::vector<nlohmann::json> models) {
    std::lock_guard lock(mutex_);
    // An empty list counts as set too: list_models_elsewhere then answers with no models instead
    // of asking the computers.
    models_ = std::move(models);
}

void TestAccountNodes::set_account_status(nlohmann::json status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

void TestAccountNodes::set_list_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    list_failure_ = std::move(text);
}

int TestAccountNodes::peer_lists() const {
    std::lock_guard lock(mutex_);
    return peer_lists_;
}

int TestAccountNodes::forgets() const {
    std::lock_guard lock(mutex_);
    return forgets_;
}

std::vector<std::string> TestAccountNodes::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The lock is taken when the coroutine runs, not when it is called, and no co_await happens while
// it is held, so it is released on the thread that took it.
boost::asio::awaitable<bool> TestAccountNodes::is_account_node(std::string node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    co_return it != computers_.end() && it->second.online;
}

boost::asio::awaitable<std::string> TestAccountNodes::account_node_names(std::string node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    co_return it == computers_.end() || it->second.name.empty() ? std::string(kUnnamedComputer) : it->second.name;
}

boost::asio::awaitable<std::vector<PeerNode>> TestAccountNodes::list_peer_nodes() {
    std::vector<PeerNode> out;
    {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so a listing that fails still shows in peer_lists().
        ++peer_lists_;
        if (list_failure_) throw Error(*list_failure_);
        for (const auto& [id, computer] : computers_)
            if (computer.holds_key)
                out.push_back(PeerNode{id, computer.name, computer.url.empty() ? std::vector<std::string>{}
                                                                           : std::vector<std::string>{computer.url}});
    }
    co_return out;
}

boost::asio::awaitable<bool> TestAccountNodes::node_is_phone(std::string node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    co_return it != computers_.end() && it->second.kind == "phone";
}

bool TestAccountNodes::is_phone_node(const std::string& node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    return it != computers_.end() && it->second.kind == "phone";
}

boost::asio::awaitable<nlohmann::json> TestAccountNodes::list_account_nodes() {
    nlohmann::json nodes = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        if (list_failure_) throw Error(*list_failure_);
        // Computers without their key are listed here too, with an empty wrapped_key, whereas
        // list_peer_nodes leaves them out.
        for (const auto& [id, computer] : computers_)
            nodes.push_back({{"node_id", id},
                             {"name", computer.name},
                             {"kind", computer.kind.empty() ? "desktop" : computer.kind},
                             {"wrapped_key", computer.holds_key ? "wrapped" : ""},
                             {"addresses", nlohmann::json::array()},
                             {"online", computer.online}});
    }
    co_return nlohmann::json{{"nodes", std::move(nodes)}};
}

boost::asio::awaitable<nlohmann::json> TestAccountNodes::check_signed_out_elsewhere() {
    std::lock_guard lock(mutex_);
    co_return status_;
}

void TestAccountNodes::forget_peer_reach_caches() {
    std::lock_guard lock(mutex_);
    ++forgets_;
}

boost::asio::awaitable<std::vector<nlohmann::json>> TestAccountNodes::list_models_elsewhere(
    std::shared_ptr<EngineState> engine) {
    std::optional<std::vector<nlohmann::json>> models;
    {
        // Copied out so that the lock is gone before the co_await below, which may suspend.
        std::lock_guard lock(mutex_);
        models = models_;
    }
    if (models) co_return std::move(*models);
    auto gathering = AccountNodes::list_models_elsewhere(std::move(engine));
    co_return co_await std::move(gathering);
}

boost::asio::awaitable<HttpResponse> TestAccountNodes::reach_node(NodeCall call) {
    std::shared_ptr<EngineState> engine = engine_.lock();
    std::shared_ptr<BlockingPool> blocking;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the checks, so a call that then throws is in calls() as well.
        calls_.push_back(call.node_id + " " + call.method + " " + call.path);
        if (!engine) throw Error("the node is gone");
        if (!blocking_) throw Error("the node has not started");
        blocking = blocking_;
        // As a listing of the account's computers would keep it, for as long as the test leaves it so.
        if (auto it = computers_.find(call.node_id); it != computers_.end()) keep_entry(call.node_id, it->second, engine);
    }
    // The qualified name reaches the free function; plain reach_node would find this member. The
    // lock is already released, and the call has its own pointer to the pool, whatever
    // set_blocking does meanwhile.
    auto reaching = corvane::reach_node(std::move(engine), std::move(blocking), std::move(call));
    co_return co_await std::move(reaching);
}

}  // namespace corvane::test

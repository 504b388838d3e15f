// What the account service client keeps for the whole process: the answer cache of the signed-in
// reads, the sign-in state, the four HTTP clients (the account service, the relay tunnel, direct
// calls to the account's other computers, the relayed calls to this node) and the reaction to this
// device being signed out from elsewhere. One object, made with the first engine state and handed
// from state to state at an account switch (as the models of other computers are), so that a switch
// neither empties the cache nor forgets the sign-in state, while a test's node starts clean.
//
// The account's computers and their reach texts are here; the sign-in tables of later account modules
// join here.
//
// Locks: the cache's mutex and the sign-in state's mutex are each held only to copy, store or empty,
// never across a wait and never one inside the other. The hook's mutex is held only to copy or
// replace the hook.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/service/account_computers.hpp"
#include "core/account/service/sign_in_state.hpp"
#include "core/common/http_client.hpp"
#include "core/common/signed_request.hpp"

namespace corvane {

struct EngineState;

// One stored answer of a signed-in read.
struct CachedAnswer {
    std::chrono::steady_clock::time_point fetched_at;  // when it was stored (monotonic clock)
    std::shared_ptr<const nlohmann::json> answer;      // never null; never changed once stored
};

// The answers of signed-in reads by cache key (account_cache_key). No size limit; an entry is only
// replaced by a newer answer for its key or dropped by clear().
//
// A read notes generation() before it asks the service and stores its answer with it: an answer
// the service gave before a write went through is then not kept once the write has emptied the
// cache (it would be given for 20 s as the state after the write).
class AccountAnswerCache {
public:
    std::optional<CachedAnswer> find(const std::string& key) const;
    // How many times the cache has been emptied.
    uint64_t generation() const;
    // Keeps the entry unless the cache was emptied after `generation` was noted.
    void store(const std::string& key, CachedAnswer entry, uint64_t generation);
    void clear();
    size_t size() const;

private:
    mutable std::mutex mutex_;  // guards entries_ and generation_
    std::unordered_map<std::string, CachedAnswer> entries_;
    uint64_t generation_ = 0;
};

// The settings of the four clients, each differing from the HTTP client's defaults only where
// named: the account service 30 s for a whole request, the relay tunnel 40 s (both with keep-alive
// probes after 30 s and pooled connections dropped after 90 s idle); direct calls 1.5 s to connect,
// 60 s of silence at most and no overall limit, never through a proxy and never to where a redirect
// points (a signed call goes only to the address it was signed for; a redirect is no answer of that
// computer); the requests relayed to this node 600 s of silence at most (kRelayedCallIdleLimit: a
// relayed call may be a streamed answer that pauses long).
inline constexpr std::chrono::seconds kRelayedCallIdleLimit{600};
struct AccountClientOptions {
    HttpClientOptions account;
    HttpClientOptions tunnel;
    HttpClientOptions direct;
    HttpClientOptions relayed;
};
AccountClientOptions default_account_client_options();

// The reaction to a 401 that reports this device signed out from elsewhere (the sign-in module
// installs it); awaited by the account service call before it answers its error.
using SignedOutHook = std::function<boost::asio::awaitable<void>(std::shared_ptr<EngineState>)>;

class AccountMemory {
public:
    explicit AccountMemory(AccountClientOptions options = default_account_client_options());
    AccountMemory(const AccountMemory&) = delete;
    AccountMemory& operator=(const AccountMemory&) = delete;

    // The monotonic clock the cache's ages are taken on. Set it (tests) before the first call.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

    AccountAnswerCache answers;
    SignInState sign_in;
    // The ts of each signed call to another computer, so that identical calls never sign alike.
    SignatureTimes signature_times;
    // Wall-clock Unix seconds of the last token check behind GET /api/account; 0 at start.
    std::atomic<int64_t> last_token_check{0};
    // How many publications of the people key pair under the current wrap key are under way
    // (core/people/people_keys.hpp); the account loop's retry waits for a pass with none.
    std::atomic<int> people_reseals{0};
    // The account's computers: the computer cache, the peer list, the node kinds and names, the
    // reach texts (core/account/service/account_computers.hpp).
    AccountComputers computers;

    // Each client is made at its first use and kept for the life of this object. Throws the HTTP
    // client's Error when it cannot be set up.
    std::shared_ptr<HttpClient> account_client();
    std::shared_ptr<HttpClient> tunnel_client();
    std::shared_ptr<HttpClient> direct_client();
    std::shared_ptr<HttpClient> relayed_client();

    void set_signed_out_hook(SignedOutHook hook);
    SignedOutHook signed_out_hook() const;  // empty until one is set

    // The carrier hook box's address once fetched (core/account/service/status_refresh.hpp), kept
    // with the account and service it was fetched from (`whose`), and given only for those: a box
    // belongs to one account's computer, and its address holds that box's key.
    std::optional<std::string> hook_box_url(const std::string& whose) const;
    void set_hook_box_url(std::string whose, std::string url);

    // How this computer presents itself, which peer sync knows and the engine state's maker hands in
    // (core/assembly): the port the node API listens on (node_api_port) and this computer's own
    // addresses at a port (own_addresses). Set before the first state is shared and never changed
    // after; read without a lock.
    std::function<uint16_t(const EngineState&)> node_port;
    std::function<std::vector<std::string>(uint16_t port)> own_addresses;

private:
    AccountClientOptions options_;
    std::mutex clients_mutex_;  // guards the four clients while one is made
    std::shared_ptr<HttpClient> account_;
    std::shared_ptr<HttpClient> tunnel_;
    std::shared_ptr<HttpClient> direct_;
    std::shared_ptr<HttpClient> relayed_;
    mutable std::mutex hook_mutex_;  // guards hook_
    SignedOutHook hook_;
    mutable std::mutex hook_box_mutex_;  // guards hook_box_whose_ and hook_box_url_
    std::string hook_box_whose_;
    std::optional<std::string> hook_box_url_;
};

// The port the node API listens on, through the account memory's node_port; the configured server
// port when none was handed in.
uint16_t own_node_port(const EngineState& engine);

// This computer's own addresses at `port`, through the account memory's own_addresses; none when
// none was handed in.
std::vector<std::string> own_node_addresses(const EngineState& engine, uint16_t port);

}  // namespace corvane

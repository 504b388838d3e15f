/*
 * Signs requests with HMAC-SHA256 over a fixed text and checks such signatures on arrival.
 * sign_request and verify_signed_request both build that text with signing_text, so a change there
 * must reach both ends at once. Verification goes from cheap to costly: header form and time
 * window, then the MAC, then the node id, and last the ReplayCache, which remembers accepted
 * signatures until their window has passed. SignatureTimes serves the signing side by giving
 * repeated identical calls different times, so their signatures differ. Both stateful classes
 * guard their containers with a mutex.
 */
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/common/error.hpp"

namespace corvane {

namespace {

// 32 bytes of HMAC-SHA256 at two hex digits each.
constexpr std::size_t kSigHexLength = 64;

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

// Gathers the differences of all bytes before deciding, so the time taken doesn't show how many
// leading characters matched. Only a difference in length returns early.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    // Keep the loop from being cut short by the optimiser.
    volatile unsigned char result = diff;
    return result == 0;
}

// Uppercase digits are refused, so a signature in the wrong case is reported as malformed and
// never reaches the MAC comparison.
bool is_lower_hex_sig(std::string_view s) {
    if (s.size() != kSigHexLength) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<int64_t> parse_unix_seconds(std::string_view s) {
    // Eighteen digits are at most 999999999999999999, which fits in int64_t, so the loop below
    // can't overflow. Signs and spaces are refused as non-digits.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 is not available");
    return lower_hex(digest, length);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw Error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Must run before the first add, and again after hex(), which finishes the digest. The same
// context is reused for each round.
void Sha256::begin() {
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
}

void Sha256::add(std::string_view part) { EVP_DigestUpdate(ctx_, part.data(), part.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw Error("SHA-256 is not available");
    return lower_hex(digest, length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), mac, &length))
        throw Error("HMAC-SHA256 is not available");
    return lower_hex(mac, length);
}

// Wall-clock time, so it can step backwards; SignatureTimes::next still moves forward when that
// happens.
int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::pair<std::string, std::string>> RequestSignature::headers() const {
    return {{std::string(kSignedNodeHeader), node}, {std::string(kSignedTimeHeader), ts}, {std::string(kSignatureHeader), sig}};
}

// Five fields joined by four line feeds, the last being the body's hash rather than the body. The
// separators keep fields apart: without them ts "12" with node "3x" would give the same text as ts
// "123" with node "x".
std::string signing_text(std::string_view method, std::string_view path_with_query, std::string_view ts,
                         std::string_view node_id, std::string_view body_sha256_hex) {
    std::string text;
    text.reserve(method.size() + path_with_query.size() + ts.size() + node_id.size() + body_sha256_hex.size() + 4);
    text.append(method).append("\n").append(path_with_query).append("\n").append(ts).append("\n");
    text.append(node_id).append("\n").append(body_sha256_hex);
    return text;
}

RequestSignature sign_request(std::string_view key, std::string_view method, std::string_view path_with_query,
                              std::string_view node_id, std::string_view body, int64_t ts) {
    if (key.empty()) throw Error("no key to sign the request with");
    RequestSignature out;
    out.node = std::string(node_id);
    out.ts = std::to_string(ts);
    // Signs out.ts, the very text that headers() sends, because the receiver rebuilds the signing
    // text from the header as received, not from the parsed number.
    out.sig = hmac_sha256_hex(key, signing_text(method, path_with_query, out.ts, node_id, sha256_hex(body)));
    return out;
}

// Ties a reply to one request by signing that request's signature. The "reply" line keeps the text
// different from the five-line one a request signs, so the two kinds of signature can't stand in
// for each other.
std::string reply_signature(std::string_view key, std::string_view request_sig) {
    std::string text = "reply\n";
    text.append(request_sig);
    return hmac_sha256_hex(key, text);
}

bool reply_signature_matches(std::string_view key, std::string_view request_sig, std::string_view reply_sig) {
    // HMAC would compute a value for an empty key too, one that needs no secret to produce, so
    // that case is refused first.
    if (key.empty()) return false;
    return same_bytes(reply_signature(key, request_sig), reply_sig);
}

// ---- the replay cache ---------------------------------------------------------------------------

struct ReplayCache::State {
    using Entry = std::pair<int64_t, std::string>;  // (expiry, signature)
    // capacity and started are set in the constructor and not changed afterwards, which is why
    // take may read `started` before locking.
    std::size_t capacity;
    std::optional<int64_t> started;
    mutable std::mutex mutex;  // guards everything below
    // held and by_expiry carry the same signatures: the set answers "seen before?", the queue
    // tells which to drop next. They must be changed together.
    std::unordered_set<std::string> held;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> by_expiry;  // soonest expiry on top

    void drop_expired(int64_t now) {
        // An entry whose expiry equals `now` stays, because check_signature_headers still accepts
        // a ts exactly one window old. Dropping it a second sooner would let that signature be
        // taken twice.
        while (!by_expiry.empty() && by_expiry.top().first < now) {
            held.erase(by_expiry.top().second);
            by_expiry.pop();
        }
    }
};

ReplayCache::ReplayCache(std::optional<int64_t> started, std::size_t capacity) : state_(std::make_unique<State>()) {
    state_->capacity = capacity;
    state_->started = started;
}

ReplayCache::~ReplayCache() = default;

bool ReplayCache::take(std::string_view sig, int64_t ts, int64_t now) {
    // A new cache can't know what was accepted before it began, so signatures older than `started`
    // are refused. A ts equal to it passes, and with no `started` the check is skipped.
    if (state_->started && ts < *state_->started) return false;
    std::lock_guard lock(state_->mutex);
    state_->drop_expired(now);
    std::string key(sig);
    if (state_->held.contains(key)) return false;
    // When full, new signatures are refused rather than old ones evicted, since an evicted one
    // could be taken again. Expired entries were dropped above, so they don't use up room.
    if (state_->held.size() >= state_->capacity) return false;
    state_->held.insert(key);
    state_->by_expiry.emplace(ts + kSignatureWindowSeconds, std::move(key));
    return true;
}

std::size_t ReplayCache::size() const {
    // Counts entries that have expired but not yet been dropped, as only take removes them.
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
}

// ---- verification -------------------------------------------------------------------------------

std::string_view verdict_name(SignatureVerdict verdict) {
    // There is no default label, so a compiler can warn when a new verdict has no case here.
    switch (verdict) {
        case SignatureVerdict::good: return "good";
        case SignatureVerdict::malformed: return "malformed";
        case SignatureVerdict::no_key: return "no key";
        case SignatureVerdict::stale: return "stale";
        case SignatureVerdict::bad: return "bad signature";
        case SignatureVerdict::node_mismatch: return "node id mismatch";
        case SignatureVerdict::replayed: return "replayed";
    }
    return "unknown";
}

// Looks only at the headers, the key's presence and the clock, not at the method, path or body.
// Here `good` means that the request is worth verifying, not that its signature matches.
SignatureVerdict check_signature_headers(std::string_view key, const SignedRequestView& request, int64_t now) {
    if (!request.node || !request.ts || !request.sig || request.node->empty()) return SignatureVerdict::malformed;
    if (!is_lower_hex_sig(*request.sig)) return SignatureVerdict::malformed;
    auto ts = parse_unix_seconds(*request.ts);
    if (!ts) return SignatureVerdict::malformed;
    if (key.empty()) return SignatureVerdict::no_key;
    // Both edges are inclusive, and times ahead of `now` are allowed by the same margin, so clocks
    // may differ by up to the window.
    if (*ts > now + kSignatureWindowSeconds || *ts < now - kSignatureWindowSeconds) return SignatureVerdict::stale;
    return SignatureVerdict::good;
}

SignatureVerdict verify_signed_request(std::string_view key, const SignedRequestView& request, int64_t now,
                                       ReplayCache& seen, std::optional<std::string_view> body_node_id) {
    if (auto first = check_signature_headers(key, request, now); first != SignatureVerdict::good) return first;
    // Parsing can't fail here, as the header check above has already accepted the same text; hence
    // *ts below without a test.
    auto ts = parse_unix_seconds(*request.ts);
    auto expected = hmac_sha256_hex(
        key, signing_text(request.method, request.path_with_query, *request.ts, *request.node, sha256_hex(request.body)));
    if (!same_bytes(expected, *request.sig)) return SignatureVerdict::bad;
    if (body_node_id && *body_node_id != *request.node) return SignatureVerdict::node_mismatch;
    // Comes last because take records the signature. Were it earlier, requests with a wrong MAC or
    // node id would fill the cache too. Verifying the same request a second time therefore gives
    // `replayed`.
    if (!seen.take(*request.sig, *ts, now)) return SignatureVerdict::replayed;
    return SignatureVerdict::good;
}

}  // namespace corvane

namespace corvane {

struct SignatureTimes::State {
    std::mutex mutex;  // guards the members below
    std::unordered_map<std::string, int64_t> last;  // call digest -> the ts last given
    std::size_t prune_at = 4096;
};

SignatureTimes::SignatureTimes() : state_(std::make_unique<State>()) {}
SignatureTimes::~SignatureTimes() = default;

// Gives a ts that grows with every identical call, because equal inputs would yield an equal
// signature and the receiver's ReplayCache would refuse it. Three such calls at 1000 get 1000,
// 1001 and 1002; one at 1010 then gets 1010. A burst thus runs ahead of the clock, and the
// receiver accepts that only within its window.
int64_t SignatureTimes::next(std::string_view key, std::string_view method, std::string_view path_with_query,
                             std::string_view body, int64_t now) {
    const std::string body_hash = sha256_hex(body);
    std::string call(key);
    for (std::string_view part : {method, path_with_query, std::string_view(body_hash)}) {
        call += '\n';
        call += part;
    }
    // The map is keyed by this digest, so it holds neither the signing key nor the body. Hashing
    // is done before the lock to keep the locked part short.
    const std::string digest = sha256_hex(call);
    std::lock_guard lock(state_->mutex);
    auto& last = state_->last;
    if (last.size() >= state_->prune_at) {
        // An entry older than the window can be forgotten: `now` is already past its last ts, so a
        // fresh start can't repeat it.
        std::erase_if(last, [now](const auto& entry) { return entry.second < now - kSignatureWindowSeconds; });
        // The next sweep waits until the map has doubled, so its cost is spread over many calls:
        // 3000 survivors give 6000, 1000 give 4096.
        state_->prune_at = std::max<std::size_t>(4096, last.size() * 2);
    }
    auto [it, fresh] = last.try_emplace(digest, now);
    if (!fresh) it->second = std::max(now, it->second + 1);
    return it->second;
}

}  // namespace corvane

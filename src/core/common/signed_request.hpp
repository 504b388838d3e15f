// Signed calls between computers: how one computer proves to another that it holds the other's key
// without ever sending the key.
//
// The caller adds three headers: `x-cvn-node` (its own node id), `x-cvn-ts` (Unix seconds, decimal)
// and `x-cvn-sig`, the lower-case hex HMAC-SHA256, keyed by the target's key, of
//
//     METHOD "\n" path-with-query "\n" ts "\n" node id "\n" lower-case hex SHA-256 of the body
//
// The receiver takes a signature only when its ts lies within 300 s of its own clock, the HMAC
// matches (compared in constant time), the signature was never taken before (a ReplayCache keeps each
// one until its ts is 300 s past) and the signed node id equals any node id the body names. An
// answer to a verified request carries `x-cvn-reply`, the hex HMAC-SHA256 (same key) of "reply\n"
// followed by the request's x-cvn-sig, so that the caller knows the answer came from the holder of
// the key and not from another host at the same address.
//
// Never: an empty key signs or verifies nothing; a signature is recorded as seen only once every
// other check has passed, so a forged or stale request never fills the replay cache.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_md_ctx_st;  // libcrypto's digest context

namespace corvane {

inline constexpr std::string_view kSignedNodeHeader = "x-cvn-node";
inline constexpr std::string_view kSignedTimeHeader = "x-cvn-ts";
inline constexpr std::string_view kSignatureHeader = "x-cvn-sig";
inline constexpr std::string_view kReplySignatureHeader = "x-cvn-reply";
// Borne by a call that the relay runs on behalf of another computer: it only ever lowers rights.
inline constexpr std::string_view kRelayedHeader = "x-cvn-relayed";

// How far a signature's ts may lie from the receiver's clock, either way, in seconds.
inline constexpr int64_t kSignatureWindowSeconds = 300;

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// SHA-256 of bytes that come in parts (libcrypto, which uses the processor's SHA instructions where
// there are any). One value may hash many texts in turn: begin(), add() each part, then hex().
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void begin();
    void add(std::string_view part);
    // Lower-case hex of what was added since begin().
    std::string hex();

private:
    ::evp_md_ctx_st* ctx_;
};

// Lower-case hex HMAC-SHA256 of the data under the key.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// The current Unix time in whole seconds (the system clock).
int64_t unix_seconds_now();

// A time stamp of whole Unix seconds as sent: decimal digits only, at most 18 of them (so the value
// fits with room to spare); nothing for anything else (a sign, a blank, a fraction).
std::optional<int64_t> parse_unix_seconds(std::string_view s);

// The three headers of a signed request.
struct RequestSignature {
    std::string node;  // x-cvn-node
    std::string ts;    // x-cvn-ts
    std::string sig;   // x-cvn-sig

    // (name, value) pairs in the order node, ts, sig: ready to add to a request's headers.
    std::vector<std::pair<std::string, std::string>> headers() const;
};

// The text that is signed (see the top of the file); `body_sha256_hex` is sha256_hex of the body.
std::string signing_text(std::string_view method, std::string_view path_with_query, std::string_view ts,
                         std::string_view node_id, std::string_view body_sha256_hex);

// Signs a request for the computer whose key is `key`. `path_with_query` is the request target as
// sent ("/api/models?fresh=1"). Throws Error when the key is empty.
RequestSignature sign_request(std::string_view key, std::string_view method, std::string_view path_with_query,
                              std::string_view node_id, std::string_view body, int64_t ts = unix_seconds_now());

// x-cvn-reply for an answer to a request that carried `request_sig`.
std::string reply_signature(std::string_view key, std::string_view request_sig);

// Whether `reply_sig` is the reply signature for `request_sig` under the key (constant time); never
// with an empty key.
bool reply_signature_matches(std::string_view key, std::string_view request_sig, std::string_view reply_sig);

// The signatures taken so far, each kept until its ts is kSignatureWindowSeconds past. Expired
// entries are dropped as new ones come (O(log n) each); at most `capacity` are held, and a signature
// that finds the cache full of unexpired ones is refused rather than an older one forgotten (a
// forgotten one could be replayed). Thread-safe: one mutex guards all members.
//
// The cache is kept in memory only, so it knows nothing of what was taken before it began (before
// the process started again): a cache that began at `started` (Unix seconds) refuses every signature
// whose ts lies before that. A signature an earlier process took was made before this one began, as
// long as the callers' clocks agree with this one's and a restart takes a second or more; a caller
// whose clock is behind is refused for that many seconds after a start, and its next call goes
// through. No start (std::nullopt) for a cache whose callers may send again, with its first ts, a call
// this process never took (a carrier's delivery tried again while the node was down).
class ReplayCache {
public:
    // Over 300 signed calls a second, held for the longest time a signature can stay (600 s).
    static constexpr std::size_t kDefaultCapacity = 200'000;

    explicit ReplayCache(std::optional<int64_t> started, std::size_t capacity = kDefaultCapacity);
    ~ReplayCache();
    ReplayCache(const ReplayCache&) = delete;
    ReplayCache& operator=(const ReplayCache&) = delete;

    // True, and the signature kept, when it is not held yet, its ts is not before the cache began and
    // there is room; false otherwise.
    bool take(std::string_view sig, int64_t ts, int64_t now);
    // How many signatures are held (expired ones not yet dropped included).
    std::size_t size() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The ts a caller signs with, so that no two of its requests share a signature: identical calls
// (same key, method, target, body) within one second would otherwise sign alike, and the receiver
// would refuse the second as a replay. Gives `now`, or one more than the ts last given for the same
// call when that is not behind `now` (a burst of identical calls runs a few seconds ahead, well
// inside the receiver's window). Entries older than the window are dropped as new ones come.
// Thread-safe: one mutex guards all members.
class SignatureTimes {
public:
    SignatureTimes();
    ~SignatureTimes();
    SignatureTimes(const SignatureTimes&) = delete;
    SignatureTimes& operator=(const SignatureTimes&) = delete;

    int64_t next(std::string_view key, std::string_view method, std::string_view path_with_query,
                 std::string_view body, int64_t now = unix_seconds_now());

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What became of a signed request.
enum class SignatureVerdict {
    good,
    malformed,     // a header missing or not of its form (ts not decimal digits, sig not 64 lower-case hex)
    no_key,        // the receiver has no key to check with
    stale,         // ts more than the window away from now, either way
    bad,           // the HMAC does not match
    node_mismatch, // the body names another node id than the signed one
    replayed,      // taken before (or made before the replay cache began), or the cache is full
};

// A short text naming the verdict ("good", "stale", ...), for log lines.
std::string_view verdict_name(SignatureVerdict verdict);

// What the receiver read of a request.
struct SignedRequestView {
    std::string_view method;
    std::string_view path_with_query;  // the request target as received
    std::optional<std::string_view> node;  // x-cvn-node, x-cvn-ts, x-cvn-sig as received
    std::optional<std::string_view> ts;
    std::optional<std::string_view> sig;
    std::string_view body;
};

// The checks that need no body: form, key and time; good when they all pass. A receiver that reads
// the body later can refuse a request early with this, then call verify_signed_request.
SignatureVerdict check_signature_headers(std::string_view key, const SignedRequestView& request, int64_t now);

// Checks a signed request against `key`, in this order: form, key, time, HMAC, the body's node id
// (`body_node_id`, when the body names one), replay. Only a good verdict records the signature in
// `seen`.
SignatureVerdict verify_signed_request(std::string_view key, const SignedRequestView& request, int64_t now,
                                       ReplayCache& seen,
                                       std::optional<std::string_view> body_node_id = std::nullopt);

}  // namespace corvane

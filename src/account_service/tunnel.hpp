// The relay tunnel of the account service, in memory: a request one computer posts for another
// computer of the same account (tunnel_request) waits until that computer's poll takes it
// (tunnel_poll); the parts of its answer (tunnel_respond) are handed back in seq order to the asker
// (tunnel_request, tunnel_more). A call with nothing to give is held for the hold time and then
// answers empty; a computer counts as online while a poll of its is held and for a while after one.
//
// A body too big for one call comes first in parts (tunnel_upload), kept here until the request that
// names it takes it; what the computer's poll gets is the same request as if the body had come whole.
// At most kBigBodiesAtOnce such bodies are held at once, from their first part until a poll takes
// their request, so that the service never holds more than that many times kTunnelBodyLimit; an
// account holds at most kBigBodiesPerAccount of them, so that another account still gets one.
//
// Beside those bodies, what the tunnels hold in memory (the requests no poll has taken yet, the
// parts of answers their asker has not read) is counted against the service's memory limit
// (limit_memory), and each account's against a quarter of it: a request or a part past either is
// refused, as when the account's tunnels are full, until some is read or dropped.
//
// Only the account that opened a tunnel reads it, and only the computer it names answers it: every
// call names its account and computer, which the caller's token proved. A held call waits on a timer
// of its own executor, which must run its handlers one at a time; it is woken from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account_service/service_records.hpp"

namespace corvane::account_service {

// The most base64 text a body sent in parts may come to: that of the biggest body a computer's route
// takes, a chat's attachment of 50 MB (52,428,800 bytes).
inline constexpr std::size_t kTunnelBodyLimit = (52'428'800 + 2) / 3 * 4;
// How many bodies sent in parts the service holds at once, across every account, and of one account.
inline constexpr std::size_t kBigBodiesAtOnce = 4;
inline constexpr std::size_t kBigBodiesPerAccount = 2;

inline constexpr const char* kTunnelBodyTooBig =
    "That file is larger than 50 MB, the most the web host passes on to your computer.";
inline constexpr const char* kTunnelBodiesBusy =
    "The web host is passing on other large files just now. Try again in a moment.";

class Tunnels {
public:
    using Clock = std::chrono::steady_clock;

    struct Ask {
        std::string id;
        std::string request;  // compact JSON {method, path, headers, body}
    };

    // The most bytes the tunnels hold in memory together (ServiceSettings::tunnel_max_bytes); an
    // account holds at most a quarter of it.
    void limit_memory(uint64_t bytes);

    // Opens a tunnel from the account to its computer `node` carrying `request`; gives its id. Refuses
    // with 429 when the account has too many tunnels open, or when the request does not fit in the
    // memory left to the account or to the service.
    std::string open(const std::string& account, const std::string& node, std::string request);

    // Adds `part` to the body the account sends in parts to its computer `node` (`upload` empty: a new
    // one); gives the upload's id. Refuses with 503 kTunnelBodiesBusy when a new one would hold more
    // than kBigBodiesAtOnce, or the account's more than kBigBodiesPerAccount, 413 kTunnelBodyTooBig
    // when the body would pass kTunnelBodyLimit (the upload is dropped), 404 when the account has no
    // such upload for that computer.
    std::string upload(const std::string& account, const std::string& node, const std::string& upload, std::string part);

    // Opens a tunnel as open() does, its request made by `request_with` from the upload's body, which
    // is taken. Refuses with 404 when the account has no such upload for that computer.
    template <class Make>
    std::string open_with_upload(const std::string& account, const std::string& node, const std::string& upload,
                                 Make request_with) {
        return open(account, node, request_with(take_upload(account, node, upload)), true);
    }

    // The requests waiting for the account's computer, taken; held up to `hold` while there are none.
    boost::asio::awaitable<std::vector<Ask>> poll(std::string account, std::string node, std::chrono::milliseconds hold);

    // The parts of the tunnel's answer after `after`, in seq order; held up to `hold` while there are
    // none and the answer is not done. Nothing when the account has no such tunnel.
    boost::asio::awaitable<std::optional<std::vector<TunnelChunk>>> chunks_after(std::string account, std::string id,
                                                                                int64_t after,
                                                                                std::chrono::milliseconds hold);

    // Takes one part of the answer from the computer the tunnel names. Refuses with 404 when there is
    // no such tunnel for that computer, 413 when the asker has left too much unread, or the part does
    // not fit in the memory left to the account or to the service (the computer offers it again).
    void respond(const std::string& account, const std::string& node, TunnelChunk chunk, const std::string& id);

    // Whether the account's computer polls now or did within `online_for`.
    bool online(const std::string& account, const std::string& node, std::chrono::seconds online_for) const;

    // Forgets the account's tunnels and polls (the account is gone).
    void forget_account(const std::string& account);

    // Wakes every held call; later calls are not held.
    void stop();

    struct Waiter;

private:
    struct Tunnel {
        std::string account;
        std::string node;
        std::string request;
        bool taken = false;
        bool big = false;  // its body came in parts: it counts among the big bodies until it is taken
        std::vector<TunnelChunk> chunks;  // in seq order, each seq once, those after `read_up_to`
        int64_t read_up_to = -1;          // the asker has every part up to this seq
        size_t unread_bytes = 0;
        bool done = false;
        int64_t done_seq = -1;  // the seq of the last part, once it came
        Clock::time_point touched;
    };

    std::string open(const std::string& account, const std::string& node, std::string request, bool big);
    // The lock is held for each of these.
    bool fits(const std::string& account, size_t bytes) const;  // within the account's and the service's
    void hold(const std::string& account, size_t bytes);
    void release(const std::string& account, size_t bytes);
    // Drops a tunnel, letting go of what it held.
    std::map<std::string, Tunnel>::iterator drop(std::map<std::string, Tunnel>::iterator it);
    std::string take_upload(const std::string& account, const std::string& node, const std::string& upload);
    void sweep(Clock::time_point now);  // the lock is held
    void wake(const std::string& key);  // the lock is held
    void forget_waiter(const std::string& key, const std::shared_ptr<Waiter>& waiter);
    std::vector<Ask> take_waiting(const std::string& account, const std::string& node);  // the lock is held

    struct Upload {
        std::string account;
        std::string node;
        std::string body;  // the base64 text so far
        Clock::time_point touched;
    };

    mutable std::mutex mutex_;  // guards everything below
    bool stopped_ = false;
    uint64_t memory_limit_ = ServiceSettings{}.tunnel_max_bytes;
    // What the tunnels hold now of that limit: requests not taken (but those of a body in parts,
    // bounded by kBigBodiesAtOnce) and parts of answers not read; in all and by account.
    size_t held_ = 0;
    std::map<std::string, size_t> held_by_account_;
    std::map<std::string, Tunnel> tunnels_;                     // by id
    std::map<std::string, Upload> uploads_;                     // by id, until a request takes them
    std::map<std::string, std::deque<std::string>> waiting_;   // "<account>\n<node>" -> tunnel ids not taken
    std::map<std::string, int> polling_;                        // "<account>\n<node>" -> polls held now
    std::map<std::string, Clock::time_point> last_poll_;        // "<account>\n<node>" -> when a poll last ended
    // By what they wait for; each held by its call's coroutine, so that a wake never reaches the
    // executor of a call that has gone.
    std::multimap<std::string, std::weak_ptr<Waiter>> waiters_;
};

}  // namespace corvane::account_service

/*
 * Passes requests and answers between computers of one account through maps in memory, guarded by
 * one mutex. A request goes from open to poll; its answer goes from respond to chunks_after, which
 * drops the tunnel once the asker confirms the last part. Both waiting calls look under the lock,
 * register a Waiter, let the lock go and suspend, then look again after a wake or the deadline.
 * Stale entries go only when a later call sweeps. Bytes counted by hold must be released exactly
 * once: when the request is taken, the part is confirmed, or the tunnel is dropped.
 */
#include "account_service/tunnel.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/error.hpp"
#include "core/common/uuid.hpp"

namespace corvane::account_service {

namespace asio = boost::asio;

namespace {

// Counts the account's open tunnels whether taken or not: with 64 open, the next one is refused.
constexpr size_t kTunnelsPerAccount = 64;
// Bounds the unread answer of one tunnel, on top of the account's and the service's memory limits.
constexpr size_t kUnreadLimit = 16 * 1024 * 1024;
// A request no poll took by then is dropped, so that a computer that comes back late does not run it.
constexpr auto kUntakenFor = std::chrono::minutes(2);
// A tunnel nobody touched for this long is dropped.
constexpr auto kIdleFor = std::chrono::minutes(10);

// The account comes first, so that forget_account can find all its entries by prefix.
std::string node_key(const std::string& account, const std::string& node) { return account + "\n" + node; }
// Waits for a tunnel's answer share the waiters_ map with waits for a computer's requests; the
// prefix marks them.
std::string tunnel_key(const std::string& id) { return "t\n" + id; }

// What a part holds in memory until the asker reads it: its body, its headers, and a little for the
// part itself, so that many empty parts after a gap (never handed out) count too.
size_t held_bytes(const TunnelChunk& chunk) {
    // Used both to count a part and to uncount it, so a stored part must not change in between. A
    // body of 100 bytes with one header of 4 and 6 bytes comes to 64 + 100 + 32 + 10 = 206.
    size_t bytes = 64 + chunk.body.size();
    for (const auto& [name, value] : chunk.headers) bytes += 32 + name.size() + value.size();
    return bytes;
}

}  // namespace

// One held call: its timer lives on the caller's executor; a wake is posted there, so that the timer
// is only ever touched by that executor.
struct Tunnels::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;  // touched on the timer's executor only
};

// A wake is used up at once: the entries are erased here, and a call that finds nothing on waking
// registers a new waiter.
void Tunnels::wake(const std::string& key) {
    auto [from, to] = waiters_.equal_range(key);
    for (auto it = from; it != to; ++it) {
        // A waiter whose call has gone (its coroutine, with its executor, ended) is passed over.
        std::shared_ptr<Waiter> w = it->second.lock();
        if (!w) continue;
        // The handler holds its own reference to the waiter, so the timer still exists when it
        // runs, even if the call has ended by then.
        asio::post(w->timer.get_executor(), [w] {
            w->woken = true;
            w->timer.cancel();
        });
    }
    waiters_.erase(from, to);
}

// Needed after a timeout, when the entry is still there; after a wake it is already gone and
// nothing happens. owner_before compares ownership, which tells apart several calls waiting under
// the same key. It takes the lock itself, so the caller must not hold it.
void Tunnels::forget_waiter(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto [from, to] = waiters_.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (!it->second.owner_before(waiter) && !waiter.owner_before(it->second)) {
            waiters_.erase(it);
            return;
        }
}

// Lowering the limit drops nothing already held; new requests and parts are refused until enough
// has been released.
void Tunnels::limit_memory(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    memory_limit_ = bytes;
}

bool Tunnels::fits(const std::string& account, size_t bytes) const {
    auto it = held_by_account_.find(account);
    const uint64_t of_account = it == held_by_account_.end() ? 0 : it->second;
    // With a limit of 400, an account holding 90 may add 10 more bytes but not 11, even if the
    // rest of the service holds nothing.
    return held_ + bytes <= memory_limit_ && of_account + bytes <= memory_limit_ / 4;
}

void Tunnels::hold(const std::string& account, size_t bytes) {
    held_ += bytes;
    held_by_account_[account] += bytes;
}

void Tunnels::release(const std::string& account, size_t bytes) {
    // The counts are unsigned, so each subtraction is capped at what is left rather than wrapping
    // to a huge number that would refuse everything.
    held_ -= std::min(held_, bytes);
    auto it = held_by_account_.find(account);
    if (it == held_by_account_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) held_by_account_.erase(it);
}

std::map<std::string, Tunnels::Tunnel>::iterator Tunnels::drop(std::map<std::string, Tunnel>::iterator it) {
    const Tunnel& t = it->second;
    // A big request was never counted, and a taken one has been emptied, so neither adds request
    // bytes here.
    release(t.account, t.unread_bytes + (t.big ? 0 : t.request.size()));
    return tunnels_.erase(it);
}

void Tunnels::sweep(Clock::time_point now) {
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        const Tunnel& t = it->second;
        // Both ages run from the last touch, which take_waiting, chunks_after and respond renew.
        const bool stale = (!t.taken && now - t.touched > kUntakenFor) || now - t.touched > kIdleFor;
        it = stale ? drop(it) : std::next(it);
    }
    std::erase_if(uploads_, [&](const auto& entry) { return now - entry.second.touched > kUntakenFor; });
    // The queues hold only ids, so those of tunnels just dropped are removed here.
    for (auto& [key, ids] : waiting_) std::erase_if(ids, [&](const std::string& id) { return !tunnels_.contains(id); });
}

std::string Tunnels::open(const std::string& account, const std::string& node, std::string request) {
    return open(account, node, std::move(request), false);
}

std::string Tunnels::upload(const std::string& account, const std::string& node, const std::string& upload,
                            std::string part) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    sweep(now);
    // Only a new upload is held to the limits on big bodies; one already begun has its place and
    // is checked for size alone.
    if (upload.empty()) {
        size_t held = 0;
        size_t of_account = 0;
        auto count = [&](const std::string& of) {
            ++held;
            of_account += of == account;
        };
        for (const auto& [id, u] : uploads_) count(u.account);
        // A body keeps its place after its upload becomes a tunnel, until a poll takes the
        // request.
        for (const auto& [id, t] : tunnels_)
            if (t.big && !t.taken) count(t.account);
        if (held >= kBigBodiesAtOnce || of_account >= kBigBodiesPerAccount) throw Error(kTunnelBodiesBusy, 503);
        if (part.size() > kTunnelBodyLimit) throw Error(kTunnelBodyTooBig, 413);
        std::string id = new_uuid_v4_hex();
        uploads_[id] = Upload{account, node, std::move(part), now};
        return id;
    }
    auto it = uploads_.find(upload);
    if (it == uploads_.end() || it->second.account != account || it->second.node != node)
        throw Error("That upload is over, or was never begun.", 404);
    if (it->second.body.size() + part.size() > kTunnelBodyLimit) {
        // A body past the limit is given up whole, so a further part under this id gets 404.
        uploads_.erase(it);
        throw Error(kTunnelBodyTooBig, 413);
    }
    it->second.body += part;
    it->second.touched = now;
    return upload;
}

// Moves the body out and ends the upload, so a second take of the same id gets 404. It locks
// mutex_ itself, which is not recursive: call it without the lock.
std::string Tunnels::take_upload(const std::string& account, const std::string& node, const std::string& upload) {
    std::lock_guard lock(mutex_);
    sweep(Clock::now());
    auto it = uploads_.find(upload);
    if (it == uploads_.end() || it->second.account != account || it->second.node != node)
        throw Error("That upload is over, or was never begun.", 404);
    std::string body = std::move(it->second.body);
    uploads_.erase(it);
    return body;
}

std::string Tunnels::open(const std::string& account, const std::string& node, std::string request, bool big) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    sweep(now);
    size_t open_now = 0;
    for (const auto& [id, t] : tunnels_) open_now += t.account == account;
    // A body sent in parts is bounded by kBigBodiesAtOnce instead; its answer counts as any does.
    const size_t bytes = big ? 0 : request.size();
    if (open_now >= kTunnelsPerAccount || !fits(account, bytes))
        throw Error("Too many relayed requests are waiting for this account. Try again in a moment.", 429);
    std::string id = new_uuid_v4_hex();
    Tunnel& t = tunnels_[id];
    t.account = account;
    t.node = node;
    t.request = std::move(request);
    t.big = big;
    hold(account, bytes);
    t.touched = now;
    waiting_[node_key(account, node)].push_back(id);
    // A poll already held for this computer is woken to take the request now rather than at its
    // deadline.
    wake(node_key(account, node));
    return id;
}

std::vector<Tunnels::Ask> Tunnels::take_waiting(const std::string& account, const std::string& node) {
    std::vector<Ask> out;
    auto it = waiting_.find(node_key(account, node));
    if (it == waiting_.end()) return out;
    for (const std::string& id : it->second) {
        auto t = tunnels_.find(id);
        if (t == tunnels_.end()) continue;
        t->second.taken = true;
        t->second.touched = Clock::now();
        // Must come before the move below, while the request still has its size.
        if (!t->second.big) release(account, t->second.request.size());
        // The computer has the request now; it is not handed out again.
        out.push_back(Ask{id, std::move(t->second.request)});
        // A moved-from string may hold anything, and drop measures this one; emptying it keeps the
        // bytes from being released twice.
        t->second.request = std::string();
    }
    waiting_.erase(it);
    return out;
}

asio::awaitable<std::vector<Tunnels::Ask>> Tunnels::poll(std::string account, std::string node,
                                                         std::chrono::milliseconds hold) {
    const std::string key = node_key(account, node);
    const auto deadline = Clock::now() + hold;
    auto executor = co_await asio::this_coro::executor;
    std::vector<Ask> asks;
    {
        std::lock_guard lock(mutex_);
        // A count rather than a flag, because polls of the same computer may overlap; online must
        // stay true until the last one ends.
        ++polling_[key];
    }
    for (;;) {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            sweep(Clock::now());
            asks = take_waiting(account, node);
            // The queue is looked at before the deadline, so even a hold of zero takes what is
            // waiting.
            if (!asks.empty() || stopped_ || Clock::now() >= deadline) break;
            waiter = std::make_shared<Waiter>(executor);
            waiter->timer.expires_at(deadline);
            // Registering under the same lock as the look leaves no gap: a request opened
            // afterwards finds this waiter. The map holds only a weak reference; the local pointer
            // keeps the waiter alive.
            waiters_.emplace(key, waiter);
        }
        boost::system::error_code ec;
        // A wake that arrives before the wait starts is queued behind this coroutine on its
        // executor, so its cancel still finds the wait begun. Cancelling lands in `ec` instead of
        // throwing, and the loop looks again either way.
        auto waiting = waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
        forget_waiter(key, waiter);
    }
    {
        std::lock_guard lock(mutex_);
        // The count goes down and the end time is set under one lock, so online sees no moment
        // between the two.
        if (--polling_[key] <= 0) polling_.erase(key);
        last_poll_[key] = Clock::now();
    }
    co_return asks;
}

asio::awaitable<std::optional<std::vector<TunnelChunk>>> Tunnels::chunks_after(std::string account, std::string id,
                                                                              int64_t after,
                                                                              std::chrono::milliseconds hold) {
    const auto deadline = Clock::now() + hold;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            auto it = tunnels_.find(id);
            // A tunnel of another account gets the same answer as one that does not exist.
            if (it == tunnels_.end() || it->second.account != account) co_return std::nullopt;
            Tunnel& t = it->second;
            t.touched = Clock::now();
            // What the asker says it has is gone from here.
            if (after > t.read_up_to) {
                // Parts are deleted only once a later call confirms them through `after`, so an
                // asker that lost a reply can repeat the call and get them again.
                t.read_up_to = after;
                std::erase_if(t.chunks, [&](const TunnelChunk& c) {
                    if (c.seq > after) return false;
                    const size_t bytes = std::min(t.unread_bytes, held_bytes(c));
                    t.unread_bytes -= bytes;
                    release(t.account, bytes);
                    return true;
                });
            }
            // The parts that follow `after` without a gap, in order: a part that came early waits for
            // the ones before it.
            std::vector<TunnelChunk> out;
            // With parts 3, 4 and 6 stored and `after` 2, the call gives 3 and 4; 6 stays until 5
            // has come. A first call passes -1 to begin at seq 0.
            int64_t next = after + 1;
            for (const TunnelChunk& c : t.chunks) {
                if (c.seq < next) continue;
                if (c.seq != next) break;
                out.push_back(c);
                ++next;
            }
            // Handing out the last part is not enough: the asker must call again with `after` at
            // done_seq. That call gets an empty list and drops the tunnel; a later one gets
            // nothing.
            const bool finished = t.done && out.empty() && after >= t.done_seq;
            if (finished) drop(it);
            if (!out.empty() || finished || stopped_ || Clock::now() >= deadline) co_return out;
            waiter = std::make_shared<Waiter>(executor);
            waiter->timer.expires_at(deadline);
            waiters_.emplace(tunnel_key(id), waiter);
        }
        boost::system::error_code ec;
        auto waiting = waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
        forget_waiter(tunnel_key(id), waiter);
    }
}

void Tunnels::respond(const std::string& account, const std::string& node, TunnelChunk chunk, const std::string& id) {
    std::lock_guard lock(mutex_);
    sweep(Clock::now());
    auto it = tunnels_.find(id);
    if (it == tunnels_.end() || it->second.account != account || it->second.node != node)
        throw Error("No such relayed request.", 404);
    Tunnel& t = it->second;
    t.touched = Clock::now();
    if (chunk.seq <= t.read_up_to) return;  // the asker has it already: a repeated part
    // Finds the place by seq, which keeps the parts sorted and each seq single even when they
    // arrive out of order; chunks_after relies on both.
    auto place = std::lower_bound(t.chunks.begin(), t.chunks.end(), chunk.seq,
                                  [](const TunnelChunk& c, int64_t seq) { return c.seq < seq; });
    if (place != t.chunks.end() && place->seq == chunk.seq) return;  // a repeated part
    const size_t bytes = held_bytes(chunk);
    // Checked after the repeats, so resending a stored part succeeds even when memory is full. A
    // refusal stores nothing, and the same part can be offered again.
    if (t.unread_bytes + bytes > kUnreadLimit || !fits(account, bytes))
        throw Error("The asking computer has not read the answer so far.", 413);
    t.unread_bytes += bytes;
    hold(account, bytes);
    if (chunk.done) {
        // The last part may arrive before earlier ones, so its seq is kept and the tunnel stays
        // open for the rest.
        t.done = true;
        t.done_seq = chunk.seq;
    }
    t.chunks.insert(place, std::move(chunk));
    // Wakes the asker even if this part leaves a gap; it then finds nothing to give and waits on
    // until the same deadline.
    wake(tunnel_key(id));
}

bool Tunnels::online(const std::string& account, const std::string& node, std::chrono::seconds online_for) const {
    std::lock_guard lock(mutex_);
    const std::string key = node_key(account, node);
    if (polling_.contains(key)) return true;
    auto it = last_poll_.find(key);
    // A computer that has never polled has no entry and is offline; one whose last poll ended
    // exactly `online_for` ago is too.
    return it != last_poll_.end() && Clock::now() - it->second < online_for;
}

void Tunnels::forget_account(const std::string& account) {
    std::lock_guard lock(mutex_);
    // Going through drop gives the bytes back to the service's total as well as the account's.
    for (auto it = tunnels_.begin(); it != tunnels_.end();) it = it->second.account == account ? drop(it) : std::next(it);
    std::erase_if(uploads_, [&](const auto& entry) { return entry.second.account == account; });
    // The line break ends the account id, so forgetting "ab" leaves the entries of "abc" alone.
    const std::string prefix = account + "\n";
    std::erase_if(waiting_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    std::erase_if(last_poll_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void Tunnels::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // wake erases from waiters_, so the keys are copied before any is woken. A key listed twice
    // does no harm: the second wake finds no entries.
    std::vector<std::string> keys;
    for (const auto& [key, w] : waiters_) keys.push_back(key);
    for (const std::string& key : keys) wake(key);
}

}  // namespace corvane::account_service

/*
 * Registers the office's routes in the constructor and keeps what they record and answer in
 * members guarded by mutex_. Tests change the answers through the setters and read back copies
 * through the getters, while the handlers run on the server's threads. The inbox route is the one
 * that blocks: it waits on wake_ until queue_ask adds an ask, its time runs out, its caller leaves
 * or the destructor sets stopping_.
 */
#include "support/fake_office.hpp"

#include <algorithm>

namespace corvane::test {

using nlohmann::json;

FakeOffice::FakeOffice() {
    server.on("GET", "/line/desktop.jpg", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        if (key_ && !key_ok(request)) return FakeReply::text(401, "key");
        return FakeReply::text(probe_status_, "jpeg");
    });
    server.on("POST", "/line/hello", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        if (!key_ok(request)) return FakeReply::json(403, R"({"error":"key"})");
        // With exceptions turned off, a body that is not JSON is recorded as a discarded value
        // instead of throwing out of the handler.
        hellos_.push_back(json::parse(request.body, nullptr, false));
        return FakeReply::json(hello_status_, hello_body_.dump());
    });
    server.on("GET", "/line/inbox", [this](const RecordedRequest& request) {
        // A unique_lock, because wait_for has to release the mutex while the poll is held;
        // otherwise queue_ask and the getters would block for the whole hold.
        std::unique_lock lock(mutex_);
        // Counted before the key check, so refused polls count too.
        ++polls_;
        if (!key_ok(request)) return FakeReply::json(403, R"({"error":"key"})");
        // A failing status answers at once and leaves the queued asks for a later poll.
        if (inbox_status_ != 200) return FakeReply::json(inbox_status_, "{}");
        std::chrono::milliseconds wait = hold_limit;
        // With hold_limit at 300 ms, wait=25 gives min(300, 25000) = 300 ms, and wait=0 answers at
        // once with what is queued. The value must be a number, since stoi throws on other text.
        if (auto asked = query_value(request, "wait")) wait = std::min(wait, std::chrono::milliseconds(std::stoi(*asked) * 1000));
        // Held in short steps, so that a caller who goes away is seen.
        const auto until = std::chrono::steady_clock::now() + wait;
        ++held_;
        bool gone = false;
        while (!stopping_ && asks_.empty() && std::chrono::steady_clock::now() < until) {
            if (caller_gone(request)) {
                gone = true;
                break;
            }
            // Sleeps at most 20 ms, or less when the deadline is nearer, then the loop looks at
            // the caller again.
            wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                            until - std::chrono::steady_clock::now()));
        }
        --held_;
        if (gone) {
            // The caller was found gone while asks_ was empty, so no ask is lost with the dropped
            // reply.
            ++dropped_;
            FakeReply dropped;
            dropped.drop = true;
            return dropped;
        }
        // Takes the whole queue in one answer, oldest first; a hold that ran out gives an empty
        // array.
        json asks = json::array();
        while (!asks_.empty()) {
            asks.push_back(std::move(asks_.front()));
            asks_.pop_front();
        }
        return FakeReply::json(200, json{{"asks", std::move(asks)}}.dump());
    });
    server.on("POST", "/line/reply", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        if (!key_ok(request)) return FakeReply::json(403, "{}");
        replies_.push_back(json::parse(request.body, nullptr, false));
        int status = 200;
        // The reply is already recorded here, so a scripted failure still shows in replies().
        // After {500, 503}, the third reply gets 200.
        if (!reply_statuses_.empty()) {
            status = reply_statuses_.front();
            reply_statuses_.pop_front();
        }
        return FakeReply::json(status, "{}");
    });
}

FakeOffice::~FakeOffice() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Ends held polls at once, so that the server, destroyed first among the members, does not
    // wait for their deadlines.
    wake_.notify_all();
}

bool FakeOffice::key_ok(const RecordedRequest& request) const {
    // Without a key anything passes; with one, a missing header compares unequal and is refused.
    return !key_ || request.header("X-Line-Key") == key_;
}

void FakeOffice::require_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

void FakeOffice::probe_status(int status) {
    std::lock_guard lock(mutex_);
    probe_status_ = status;
}

void FakeOffice::hello_answer(int status, json body) {
    std::lock_guard lock(mutex_);
    hello_status_ = status;
    hello_body_ = std::move(body);
}

void FakeOffice::reply_statuses(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    // Replaces the statuses still unused from an earlier call.
    reply_statuses_.assign(statuses.begin(), statuses.end());
}

void FakeOffice::inbox_status(int status) {
    std::lock_guard lock(mutex_);
    inbox_status_ = status;
}

void FakeOffice::queue_ask(json ask) {
    {
        std::lock_guard lock(mutex_);
        asks_.push_back(std::move(ask));
    }
    wake_.notify_all();
}

std::vector<json> FakeOffice::hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
}

std::vector<json> FakeOffice::replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

size_t FakeOffice::polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

size_t FakeOffice::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

size_t FakeOffice::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace corvane::test

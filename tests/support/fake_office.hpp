// A local stand-in for the VR office server, on FakeHttpServer: the probe (/line/desktop.jpg), the
// hello (answering caps with a files folder), the inbox (held up to the asked wait, or `hold_limit`
// when shorter, answered as soon as an ask is queued, and dropped when its caller goes away) and the
// reply recorder. With a key set,
// every request must carry it in X-Line-Key: the probe without it gets 401, the others 403.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace corvane::test {

class FakeOffice {
public:
    FakeOffice();
    ~FakeOffice();
    FakeOffice(const FakeOffice&) = delete;
    FakeOffice& operator=(const FakeOffice&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const { return server.url(); }
    uint16_t port() const { return server.port(); }

    void require_key(std::optional<std::string> key);
    // The probe's status when the key is not asked for (200: an unprotected office).
    void probe_status(int status);
    void hello_answer(int status, nlohmann::json body);
    // The statuses of the next replies, in order; 200 after them.
    void reply_statuses(std::vector<int> statuses);
    // The status of every inbox poll from now on (200 answers the asks).
    void inbox_status(int status);
    void queue_ask(nlohmann::json ask);

    std::vector<nlohmann::json> hellos() const;
    std::vector<nlohmann::json> replies() const;
    size_t polls() const;
    // The polls held right now, and those whose caller closed the connection while it was held.
    size_t held() const;
    size_t dropped() const;
    // Every request as received.
    std::vector<RecordedRequest> requests() const { return server.requests(); }

    std::chrono::milliseconds hold_limit{300};

private:
    bool key_ok(const RecordedRequest& request) const;  // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<std::string> key_;
    int probe_status_ = 200;
    int hello_status_ = 200;
    nlohmann::json hello_body_ = nlohmann::json::object();
    int inbox_status_ = 200;
    std::deque<int> reply_statuses_;
    std::deque<nlohmann::json> asks_;
    std::vector<nlohmann::json> hellos_;
    std::vector<nlohmann::json> replies_;
    size_t polls_ = 0;
    size_t held_ = 0;
    size_t dropped_ = 0;
    FakeHttpServer server;  // last: its threads end before the rest goes
};

}  // namespace corvane::test

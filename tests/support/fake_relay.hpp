// A local stand-in for the relay web service, on FakeHttpServer: the address book (book.php) and the
// mailbox (relay.php), kept in memory per team (the x-cvn-team header), speaking the requests peer
// sync sends:
//
//   POST book.php?op=set&node=<id>       keeps the body (a sealed Hello) as that computer's entry
//   GET  book.php?op=get&node=<id>       the entry, or 404 when there is none
//   GET  relay.php?op=list&for=<id>      a JSON array of the names of the items waiting for <id>
//   GET  relay.php?op=get&for=&name=     the item's body, or 404
//   GET  relay.php?op=del&for=&name=     drops the item (200 also when there was none)
//   POST relay.php?op=put&to=&from=      keeps the body as a new item for <to>, "<from>-<n>.bundle"
//   GET  hook.php?op=drain&box=<box>     a JSON array {"body": <text>} of the requests posted to the box
//                                        (with "headers": {<name>: <value>} when they kept any), which
//                                        are given once and gone
//
// A request without x-cvn-team answers 400. Scripts win over the built-in answers, per request kind
// ("book.php?op=get", "relay.php?op=put", ...): a one-shot reply is used once, before any standing
// one. Items may be put in by hand (junk, odd names). Every request is recorded.
#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"

namespace corvane::test {

struct RelayItem {
    std::string name;
    std::string data;
};

class FakeRelay {
public:
    FakeRelay();
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const { return server.url(); }

    // ---- scripts, by request kind such as "relay.php?op=put" ----
    void answer(const std::string& kind, FakeReply reply);
    void answer_once(const std::string& kind, FakeReply reply);
    void clear(const std::string& kind);

    // ---- the stored state of one team ----
    void put_item(const std::string& team, const std::string& to, RelayItem item);
    std::vector<RelayItem> items(const std::string& team, const std::string& to) const;
    // A request posted to a hook box of the team, waiting for its drain, with the headers it kept.
    void post_to_hook_box(const std::string& team, const std::string& box, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {});
    std::optional<std::string> book_entry(const std::string& team, const std::string& node) const;
    void set_book_entry(const std::string& team, const std::string& node, std::string sealed);

    // ---- what was sent ----
    // Every request of that kind, in order.
    std::vector<RecordedRequest> calls(const std::string& kind) const;
    std::vector<RecordedRequest> requests() const { return server.requests(); }

private:
    struct Script {
        std::deque<FakeReply> once;
        std::optional<FakeReply> standing;
    };
    struct HookPost {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct Team {
        std::map<std::string, std::string> book;                 // node id -> sealed Hello
        std::map<std::string, std::vector<RelayItem>> mailbox;  // recipient -> items, oldest first
        std::map<std::string, std::vector<HookPost>> hook_boxes;  // box -> posted requests, oldest first
    };

    FakeReply serve(const std::string& script, const RecordedRequest& request);
    FakeReply built_in(const std::string& kind, const RecordedRequest& request);

    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, Script> scripts_;
    std::map<std::string, Team> teams_;
    uint64_t next_item_ = 1;

public:
    // Declared last, so destroyed first: no request it serves outlives the tables above.
    FakeHttpServer server;
};

}  // namespace corvane::test

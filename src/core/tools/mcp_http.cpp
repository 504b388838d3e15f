// The streamable-HTTP transport of the MCP client.
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/text.hpp"
#include "core/providers/sse.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_inbox.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr size_t kErrorBodyShown = 300;

class HttpTransport final : public McpTransport {
public:
    HttpTransport(std::string url, std::optional<std::string> bearer, std::shared_ptr<HttpClient> client,
                  asio::any_io_executor executor)
        : shared_(std::make_shared<Shared>()), executor_(std::move(executor)) {
        shared_->url = std::move(url);
        shared_->bearer = std::move(bearer);
        shared_->client = std::move(client);
    }

    void start(std::shared_ptr<McpInbox> inbox) override { shared_->inbox = std::move(inbox); }

    asio::awaitable<void> send(std::string message, std::function<bool()> answered) override {
        co_await post(shared_, std::move(message), std::move(answered));
    }

    bool answers_within_send() const override { return true; }

    void close(bool) override {
        // The server is told the session is over, once: the connection's close() and then its
        // destructor, which may run after the runtime is gone, both come here. Nobody waits for the
        // answer.
        if (closed_.exchange(true)) return;
        std::optional<std::string> session;
        {
            std::lock_guard lock(shared_->mu);
            session = shared_->session_id;
        }
        if (!session || !executor_) return;
        auto shared = shared_;
        asio::co_spawn(
            executor_,
            [shared]() -> asio::awaitable<void> {
                HttpRequest req;
                req.method = "DELETE";
                req.url = shared->url;
                add_headers(*shared, req);
                try {
                    HttpResponse resp = co_await shared->client->send(std::move(req));
                    co_await read_all_or_empty(*resp.body);
                } catch (const std::exception&) {
                    // A server that is gone already needs no goodbye.
                }
            },
            asio::detached);
    }

private:
    struct Shared {
        std::string url;
        std::optional<std::string> bearer;
        std::shared_ptr<HttpClient> client;
        std::shared_ptr<McpInbox> inbox;
        std::mutex mu;  // guards session_id and initialised
        std::optional<std::string> session_id;
        bool initialised = false;
    };

    static void add_headers(Shared& s, HttpRequest& req) {
        if (s.bearer) req.headers.push_back({"Authorization", "Bearer " + *s.bearer, true});
        std::lock_guard lock(s.mu);
        if (s.session_id) req.headers.push_back({"Mcp-Session-Id", *s.session_id, false});
        if (s.initialised) req.headers.push_back({"MCP-Protocol-Version", std::string(kMcpProtocolVersion), false});
    }

    // POSTs one message and hands every message of the answer to the inbox; replies the server asks
    // for go back in POSTs of their own.
    static asio::awaitable<void> post(std::shared_ptr<Shared> s, std::string message, std::function<bool()> answered) {
        HttpRequest req;
        req.method = "POST";
        req.url = s->url;
        req.headers.push_back({"Content-Type", "application/json", false});
        req.headers.push_back({"Accept", "application/json, text/event-stream", false});
        add_headers(*s, req);
        req.body = std::move(message);
        HttpResponse resp = co_await s->client->send(std::move(req));
        if (auto id = resp.header("Mcp-Session-Id")) {
            std::lock_guard lock(s->mu);
            if (!s->session_id) s->session_id = *id;
        }
        {
            std::lock_guard lock(s->mu);
            s->initialised = true;  // every message after the first goes with the protocol version
        }
        std::vector<std::string> replies = co_await read_mcp_http_answer(resp, *s->inbox, answered);
        for (auto& reply : replies) co_await post(s, std::move(reply), nullptr);
    }

    std::shared_ptr<Shared> shared_;
    asio::any_io_executor executor_;
    std::atomic<bool> closed_{false};
};

}  // namespace

asio::awaitable<std::vector<std::string>> read_mcp_http_answer(HttpResponse& resp, McpInbox& inbox,
                                                               const std::function<bool()>& answered) {
    if (resp.status < 200 || resp.status >= 300) {
        // The shown text is a view into the repaired body, which must outlive it.
        const std::string body = utf8_lossy(co_await read_all_or_empty(*resp.body));
        const std::string_view shown = utf8_cut(trim_whitespace(body), kErrorBodyShown);
        if (shown.empty()) throw Error(fmt::format("HTTP {}", http_status_text(resp.status)));
        throw Error(fmt::format("HTTP {}: {}", http_status_text(resp.status), shown));
    }
    std::vector<std::string> replies;
    if (resp.status == 202) co_return replies;
    std::string type = ascii_lower(resp.header("Content-Type").value_or(""));
    if (type.starts_with("text/event-stream")) {
        auto events = sse_events(std::move(resp.body));
        while (auto item = co_await events->next()) {
            if (item->read_error) throw Error(item->text);
            for (auto& r : inbox.deliver(item->text)) replies.push_back(std::move(r));
            // The answer is in: the rest of the stream is not waited for.
            if (answered && answered()) break;
        }
    } else {
        std::optional<std::string> body = co_await read_at_most(*resp.body, kMaxFramedItemBytes);
        if (!body) throw Error("the server's answer is over 64 MiB");
        replies = inbox.deliver(*body);
    }
    co_return replies;
}

std::unique_ptr<McpTransport> mcp_http_transport(std::string url, std::optional<std::string> bearer,
                                                 std::shared_ptr<HttpClient> client, asio::any_io_executor executor) {
    return std::make_unique<HttpTransport>(std::move(url), std::move(bearer), std::move(client), std::move(executor));
}

}  // namespace corvane

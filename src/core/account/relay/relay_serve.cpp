#include "core/account/relay/relay_serve.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/relay/tunnel_stream.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/state/state.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;

bool is_relayable_path(std::string_view path) {
    if (!path.starts_with("/api/") && !path.starts_with("/brand/")) return false;
    // The HTTP client resolves ".." segments before it sends the path ("/api/../x" goes as "/x"; newer
    // ones resolve "%2e%2e" too); the query and the fragment it leaves alone.
    return !has_parent_segment(path.substr(0, path.find_first_of("?#")));
}

asio::awaitable<void> send_tunnel_response(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                           std::string id, uint32_t seq, uint16_t status, nlohmann::json headers,
                                           std::string body, bool done) {
    nlohmann::json part{{"id", std::move(id)},         {"seq", seq},   {"status", status},
                        {"headers", std::move(headers)}, {"body", base64_encode(body)}, {"done", done}};
    co_await account_call(std::move(engine), std::move(blocking), "tunnel_respond", std::move(part), true);
}

namespace {

// What the reader of an event stream's body has handed over and the sender not yet taken: the
// pieces, then the end or a failure's text. Both run on one executor; the reader wakes the sender by
// cancelling its timer. `stopped` tells the reader that nobody takes more.
struct StreamBuffer {
    explicit StreamBuffer(asio::any_io_executor executor) : wake(std::move(executor)) {}
    std::string pieces;
    bool ended = false;
    std::optional<std::string> failure;
    bool stopped = false;
    asio::steady_timer wake;
};

// Reads the body into the buffer until it ends or the sender stops; the client is held so that the
// transfer outlives nothing it needs.
asio::awaitable<void> read_body_into(std::shared_ptr<HttpClient> client, std::shared_ptr<ByteStream> body,
                                     std::shared_ptr<StreamBuffer> buffer) {
    while (!buffer->stopped) {
        try {
            std::optional<std::string> piece = co_await body->next_chunk();
            if (piece) buffer->pieces += *piece;
            else buffer->ended = true;
        } catch (const std::exception& e) {
            buffer->failure = e.what();
        }
        buffer->wake.cancel();
        if (buffer->ended || buffer->failure) break;
    }
    (void)client;
}

// The local answer's headers that go back: content-type, content-disposition and cache-control by
// their lower-case names, values of visible ASCII and tabs only; the last of a repeated one wins.
nlohmann::json passed_answer_headers(const HttpResponse& answer) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : answer.headers)
        if (is_passed_header(name) && is_passable_header_value(value)) out[ascii_lower(name)] = value;
    return out;
}

// How a part the service cannot take yet (413: the asker has not read what came before) is offered
// again: every kUnreadPause, kUnreadTries times in all.
constexpr auto kUnreadPause = std::chrono::seconds(1);
constexpr int kUnreadTries = 180;

class Relay {
public:
    Relay(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking, std::string id)
        : engine_(std::move(engine)), blocking_(std::move(blocking)), id_(std::move(id)) {}

    // Sends one part. While the service holds as much of this answer as it keeps unread (the asker
    // reads slowly: a phone on a slow line fetching a big file), the part is offered again after a
    // pause, for about three minutes, so the answer goes on at the asker's pace instead of ending.
    asio::awaitable<void> part(uint32_t seq, int status, nlohmann::json headers, std::string body, bool done) {
        for (int tries = 1;; ++tries) {
            bool unread = false;
            try {
                co_await send_tunnel_response(engine_, blocking_, id_, seq, static_cast<uint16_t>(status), headers,
                                              body, done);
                co_return;
            } catch (const AccountServiceRefusal& e) {
                if (e.service_status() != 413 || tries >= kUnreadTries) throw;
                unread = true;
            }
            if (unread) {
                asio::steady_timer pause(co_await asio::this_coro::executor, kUnreadPause);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
    }

    asio::awaitable<void> serve(uint16_t port, const nlohmann::json& request) {
        const std::string method_text = json_str_field(request, "method").value_or("GET");
        const std::string path = json_str_field(request, "path").value_or("/");
        if (!is_relayable_path(path)) {
            std::string no_body;
            co_await part(0, 403, nlohmann::json::object(), std::move(no_body), true);
            co_return;
        }
        HttpRequest local;
        local.method = method_text == "POST" || method_text == "PUT" || method_text == "DELETE" ? method_text : "GET";
        local.url = "http://127.0.0.1:" + std::to_string(port) + path;
        const std::string body_text = member_text(request, "body");
        if (!body_text.empty()) {
            std::optional<std::string> bytes = base64_decode(body_text);
            if (!bytes) {
                nlohmann::json headers{{"content-type", "application/json"}};
                nlohmann::json answer{{"error", kRelayedBodyNotBase64}};
                co_await part(0, 400, std::move(headers), answer.dump(), true);
                co_return;
            }
            local.body = std::move(*bytes);
        }
        std::optional<std::string> bad_header;
        if (request.is_object() && request.contains("headers") && request["headers"].is_object()) {
            for (const auto& [name, value] : request["headers"].items()) {
                if (!value.is_string()) continue;
                if (ascii_iequals(name, "host") || ascii_iequals(name, "content-length") ||
                    ascii_iequals(name, kRelayedHeader))
                    continue;
                const std::string& text = value.get_ref<const std::string&>();
                if (!is_sendable_header(name, text)) bad_header = "the relayed request's header \"" + name + "\" is not valid";
                local.headers.push_back({name, text, true});
            }
        }
        local.headers.push_back({std::string(kRelayedHeader), "1"});

        const std::shared_ptr<HttpClient> client = engine_->account_memory->relayed_client();
        std::optional<HttpResponse> answer;
        std::string failure = bad_header.value_or("");
        if (!bad_header) {
            try {
                answer = co_await client->send(std::move(local));
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (!answer) {
            co_await part(0, 502, nlohmann::json::object(), failure, true);
            co_return;
        }
        co_await pass_answer(std::move(client), std::move(*answer));
    }

private:
    // An answer that is not an event stream: read in this task, a part sent whenever more than the
    // threshold waits, so nothing is left reading once a part fails.
    asio::awaitable<void> pass_whole(int status, const nlohmann::json& headers, ByteStream& body) {
        uint32_t seq = 0;
        std::string waiting;
        for (;;) {
            std::optional<std::string> piece;
            try {
                piece = co_await body.next_chunk();
            } catch (const std::exception& e) {
                spdlog::warn("tunnel request {}: {}", id_, e.what());
                co_return;
            }
            if (!piece) break;
            waiting += *piece;
            if (waiting.size() > kTunnelPartThreshold) {
                co_await part(seq++, status, headers, std::move(waiting), false);
                waiting.clear();
            }
        }
        co_await part(seq, status, headers, std::move(waiting), true);
    }

    asio::awaitable<void> pass_answer(std::shared_ptr<HttpClient> client, HttpResponse answer) {
        const int status = answer.status;
        const nlohmann::json headers = passed_answer_headers(answer);
        const auto type = headers.find("content-type");
        const bool streamed = type != headers.end() && type->get_ref<const std::string&>().find("event-stream") != std::string::npos;

        std::shared_ptr<ByteStream> body = std::move(answer.body);
        if (!streamed) {
            co_await pass_whole(status, headers, *body);
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        auto buffer = std::make_shared<StreamBuffer>(executor);
        asio::co_spawn(executor, read_body_into(client, body, buffer), asio::detached);

        // What has come is sent every interval, or at once past the threshold; the end goes as the
        // done part with whatever waits.
        uint32_t seq = 0;
        auto deadline = std::chrono::steady_clock::now() + kTunnelStreamInterval;
        try {
            for (;;) {
                if (buffer->failure) {
                    spdlog::warn("tunnel request {}: {}", id_, *buffer->failure);
                    break;
                }
                if (buffer->ended) {
                    std::string pieces = std::exchange(buffer->pieces, {});
                    co_await part(seq, status, headers, std::move(pieces), true);
                    break;
                }
                const auto now = std::chrono::steady_clock::now();
                if (buffer->pieces.size() > kTunnelPartThreshold || (now >= deadline && !buffer->pieces.empty())) {
                    std::string pieces = std::exchange(buffer->pieces, {});
                    co_await part(seq++, status, headers, std::move(pieces), false);
                    deadline = std::chrono::steady_clock::now() + kTunnelStreamInterval;
                    continue;
                }
                if (now >= deadline) deadline = now + kTunnelStreamInterval;
                buffer->wake.expires_at(deadline);
                co_await buffer->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        } catch (...) {
            buffer->stopped = true;
            throw;
        }
        buffer->stopped = true;
    }

    std::shared_ptr<EngineState> engine_;
    std::shared_ptr<BlockingPool> blocking_;
    std::string id_;
};

}  // namespace

asio::awaitable<void> serve_tunnel_request(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                           uint16_t port, std::string id, nlohmann::json request) {
    Relay relay(std::move(engine), std::move(blocking), id);
    try {
        co_await relay.serve(port, request);
    } catch (const std::exception& e) {
        // The task has nobody to answer: the asking computer's own limit ends its wait.
        spdlog::warn("tunnel request {}: {}", id, e.what());
    }
}

}  // namespace corvane

// A real node API server on 127.0.0.1 with a port of its own, for the server tests: the core
// router with a few stand-in routes, and knobs for the guard's settings, keys and peer address.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "server/api/answers.hpp"
#include "server/api/change_stamp.hpp"
#include "server/api/http_core.hpp"
#include "server/routes.hpp"
#include "server/api/stream_body.hpp"
#include "support/http_test_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

// Requests are served away from the test's own thread, so a field both sides touch is either
// atomic or read and written under mutex. The route handlers, the guard's callbacks and the peer
// hook all keep a pointer to this object, so the server must be gone before any other member is
// destroyed. A derived fixture that overrides SetUp has to call this one, since the server does
// not exist before that.
class TestNode : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = dir.path();

        // Mirrors what the router made of a request; with no parameters and no body, a GET gives
        // method GET, an empty params object and body_size 0. handler_runs goes up first, so a
        // test can tell a request stopped ahead of the handler from one that reached it. A
        // coroutine lambda reads its captures through the closure, so the copies given to the
        // router must outlive the calls in progress.
        auto echo = [this](http::Request& r) -> http::asio::awaitable<http::Response> {
            ++handler_runs;
            nlohmann::json params = nlohmann::json::object();
            for (const auto& [n, v] : r.params) params[n] = v;
            co_return http::json_response(
                nlohmann::json{{"method", r.method}, {"params", params}, {"body_size", r.body.size()}});
        };
        router.add("GET", "/api/agents", echo);
        router.add("POST", "/api/agents", echo);
        router.add("GET", "/api/agents/:slug", echo);
        router.add("PUT", "/api/agents/:slug", echo);
        router.add("POST", "/api/agents/import-team", echo);
        router.add("POST", "/api/skills/import", echo);
        router.add("GET", "/api/skills/:name", echo);
        router.add("DELETE", "/api/skills/:name", echo);
        router.add("GET", "/api/sessions/:id/files/:name", echo);
        router.add("POST", "/api/sessions/:id/files", echo, http::RouteOptions().body_up_to(50 * 1024 * 1024));
        router.add("POST", "/api/serve/v1/chat/completions", echo, http::RouteOptions().body_up_to(32 * 1024 * 1024));
        router.add("*", "/api/via/:node/*rest", echo, http::RouteOptions().body_up_to(64 * 1024 * 1024));
        router.add("POST", "/api/providers/test", echo);
        router.add("POST", "/api/providers/:id/test", echo);
        router.add("POST", "/api/hooks/:id", echo);
        router.add("POST", "/api/phone/events", echo);
        router.add("GET", "/api/oauth/google/callback", echo);
        router.add("POST", "/api/sync/peer/push", echo);
        router.add("GET", "/api/sync/status", echo);
        router.add("GET", "/api/auth/check", echo);
        router.add("POST", "/api/skills", echo);
        // The co_return after the throw is never reached, but it makes this lambda a coroutine.
        // Without it the lambda would be a plain function and would throw while being called, not
        // while its result is awaited.
        router.add("POST", "/api/fail", [this](http::Request&) -> http::asio::awaitable<http::Response> {
            ++handler_runs;
            throw Error("no such session", 400);
            co_return http::Response{};
        });
        // Gives Error no status, unlike the route above, and leaves handler_runs alone, so that
        // counter says nothing about this route.
        router.add("POST", "/api/broken", [](http::Request&) -> http::asio::awaitable<http::Response> {
            throw Error("the disk is full");
            co_return http::Response{};
        });
        // Hands the same body to the reply and to the test, which can then feed the open stream
        // from its own thread. Each request replaces the stored stream, so only the latest one can
        // be fetched.
        router.add("POST", "/api/sessions/:id/send", [this](http::Request&) -> http::asio::awaitable<http::Response> {
            ++handler_runs;
            auto body = http::StreamBody::create();
            {
                std::lock_guard lock(mutex);
                stream = body;
            }
            stream_ready.notify_all();
            co_return http::sse_response(body);
        });
        router.add("GET", "/api/changes", get_changes);

        RouterParts parts;
        // This callback and the two below return copies made under the lock. A test may therefore
        // change the values while the server runs, provided it holds mutex.
        parts.access.settings = [this] {
            std::lock_guard lock(mutex);
            return settings;
        };
        parts.access.keys = [this] {
            std::lock_guard lock(mutex);
            return keys;
        };
        parts.access.account_key = [this] {
            std::lock_guard lock(mutex);
            return account_key;
        };
        parts.access.now = [this] { return clock.load(); };
        // The router gets the address of this flag, not its value, so the flag must live as long
        // as the router; it is declared earlier and so destroyed later.
        parts.sync_soon_pending = &sync_pending;
        parts.start_sync_soon = [this] { ++sync_starts; };
        parts.web.blocking = blocking;
        parts.web.data_dir = [this] { return std::optional<fs::path>(data_dir); };
        parts.web.pack_file = [this](std::string_view name) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto it = pack_files.find(std::string(name));
            if (it == pack_files.end()) return std::nullopt;
            return it->second;
        };
        finish_router(router, std::move(parts));

        http::ServeOptions options;
        options.unproven_bodies = held_bodies;
        // Replaces the caller's real address while pretend_peer is set, which lets a loopback
        // connection count as one from another machine.
        options.peer_address = [this](const std::string& real) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            return pretend_peer ? pretend_peer : std::optional<std::string>(real);
        };
        // Comes last because requests can arrive as soon as the server exists, and by then the
        // routes and hooks must be in place. Port 0 makes the system pick a free port, so tests
        // running side by side do not collide; port() tells which one it is.
        server = std::make_unique<http::HttpServer>([this](http::Request& r) { return router.handle(r); },
                                                    "127.0.0.1", 0, 2, std::move(options));
    }

    // Runs before the destructors of derived fixtures, so their members still exist while the
    // server shuts down.
    void TearDown() override { server.reset(); }

    uint16_t port() const { return server->port(); }

    HttpReply call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                   std::string_view body = {}) {
        HttpTestClient client(port());
        return client.request(method, target, headers, body);
    }

    // Holds for the requests that follow, until it is called again; nullopt brings the real
    // address back.
    void from_elsewhere(std::optional<std::string> peer = "192.0.2.7") {
        std::lock_guard lock(mutex);
        pretend_peer = std::move(peer);
    }

    // The predicate covers a stream that was stored before the wait began as well as spurious
    // wakeups. After ten seconds without one the result is null, so check it before use. A stream
    // left by an earlier request satisfies the wait at once.
    std::shared_ptr<http::StreamBody> wait_for_stream() {
        std::unique_lock lock(mutex);
        stream_ready.wait_for(lock, std::chrono::seconds(10), [this] { return stream != nullptr; });
        return stream;
    }

    // Throws when the body is not JSON or has no stamp, which ends the test with an exception
    // instead of a made-up number.
    static uint64_t stamp_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body).at("stamp"); }

    std::mutex mutex;
    std::condition_variable stream_ready;
    std::shared_ptr<http::StreamBody> stream;
    std::optional<std::string> pretend_peer;
    GuardSettings settings;
    std::optional<std::vector<std::string>> keys = std::vector<std::string>{"k-123", "second-key"};
    std::map<std::string, std::string> pack_files;  // the active interface pack's files; none when empty
    std::optional<std::string> account_key;      // the guard's key for signed calls; none by default
    // Stands still until a test stores another value, so time limits can be tested to the exact
    // second.
    std::atomic<int64_t> clock{1'800'000'000};   // the guard's Unix seconds for signed calls
    // What unproven callers' bodies hold; a test may set a smaller one before SetUp.
    std::shared_ptr<http::HeldBodies> held_bodies = std::make_shared<http::HeldBodies>();
    std::atomic<int> handler_runs{0};
    std::atomic<int> sync_starts{0};
    std::atomic<bool> sync_pending{false};
    ScopedEnv no_web_dir{"MG_WEB_DIR", std::nullopt};
    TempDir dir;
    fs::path data_dir;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
    // Members are destroyed in reverse order, so the router and server, declared last, go before
    // the pool, the folder and the flags they use.
    http::Router router;
    std::unique_ptr<http::HttpServer> server;
};

}  // namespace corvane::test

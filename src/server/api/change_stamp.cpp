/*
 * Runs around each request that may change something and, once the handler has answered, judges
 * from method, path and status whether anything did change. A counted change raises the
 * process-wide stamp, which get_changes reports to the pages asking for it. Some changes also
 * start a sync, with the shared pending flag keeping a burst down to one start. The order is
 * fixed: filter, stamp, then sync.
 */
#include "server/api/change_stamp.hpp"

#include <memory>
#include <string>

#include "server/api/answers.hpp"

namespace corvane {

namespace {

bool reads_only(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

bool counts_as_change(std::string_view method, std::string_view path, int status) {
    if (reads_only(method)) return false;
    if (status < 200 || status > 299) return false;
    if (!path.starts_with("/api/")) return false;
    // These prefixes end in a slash, so "/api/sync/now" is exempt while a bare "/api/sync" would
    // still count.
    for (std::string_view prefix : {"/api/sync/", "/api/via/", "/api/auth/", "/api/serve/", "/api/hooks/"})
        if (path.starts_with(prefix)) return false;
    for (std::string_view exact : {"/api/changes", "/api/media/try", "/api/media/make", "/api/phone/events"})
        if (path == exact) return false;
    if (path.ends_with("/live") || path.ends_with("/test")) return false;
    return true;
}

bool change_schedules_sync(std::string_view path) {
    // Without a closing slash a prefix covers both the list and its items: "/api/sessions" and
    // "/api/sessions/7" both match.
    for (std::string_view prefix : {"/api/sessions", "/api/agents", "/api/projects", "/api/trash", "/api/defaults"})
        if (path.starts_with(prefix)) return true;
    return false;
}

void note_finished_request(std::string_view method, std::string_view path, int status, std::atomic<bool>& sync_pending,
                           const std::function<void()>& start_sync) {
    if (!counts_as_change(method, path, status)) return;
    raise_change_stamp();
    if (!change_schedules_sync(path)) return;
    // exchange sets the flag and gives its old value in one step, so of two requests finishing
    // together only one gets false and goes on.
    if (sync_pending.exchange(true)) return;
    if (start_sync) start_sync();
}

namespace {

http::asio::awaitable<http::Response> stamp_request(std::atomic<bool>* sync_pending,
                                                    std::shared_ptr<const std::function<void()>> start_sync,
                                                    http::Request& request, const http::Next& next) {
    // The path is copied first: a handler may change the request it was given.
    std::string method = request.method;
    std::string path = request.path;
    // If the handler throws, the exception leaves here and no stamp is raised.
    http::Response answer = co_await next(request);
    note_finished_request(method, path, answer.status, *sync_pending, *start_sync);
    co_return answer;
}

}  // namespace

http::Layer change_stamp_layer(std::atomic<bool>& sync_pending, std::function<void()> start_sync) {
    // Shared ownership lets a request still in flight keep the callback alive on its own.
    auto shared = std::make_shared<const std::function<void()>>(std::move(start_sync));
    return [pending = &sync_pending, shared](http::Request& r, const http::Next& n) {
        // A reading request never counts, whatever its answer: it goes on without a step of its own.
        if (reads_only(r.method)) return n(r);
        return stamp_request(pending, shared, r, n);
    };
}

http::asio::awaitable<http::Response> get_changes(http::Request&) {
    // The bytes a JSON writer gives for {"stamp": N}, without building the value.
    co_return http::json_text_response("{\"stamp\":" + std::to_string(change_stamp()) + "}");
}

}  // namespace corvane

#include "server/account_service_host.hpp"

#include <algorithm>

#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"
#include "server/api/answers.hpp"
#include "server/api/http_core.hpp"
#include "server/api/stream_body.hpp"

namespace corvane {

namespace {

namespace as = account_service;

constexpr std::string_view kMount = "/account/";

// The address this request reached the service at, for the addresses the service hands out.
std::string base_url_of(const http::Request& request) {
    std::string_view host = request.headers.get("host").value_or("");
    const bool usable = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
    const std::string authority = usable ? std::string(host) : "127.0.0.1:" + std::to_string(request.local_port);
    return "http://" + authority + std::string(kMount);
}

as::ServiceRequest service_request(http::Request& request) {
    as::ServiceRequest out;
    out.method = request.method == "HEAD" ? "GET" : request.method;
    out.path = request.path.substr(kMount.size());
    out.query = request.query;
    out.authorization = std::string(request.headers.get("authorization").value_or(""));
    out.content_type = std::string(request.headers.get("content-type").value_or(""));
    out.team = std::string(request.headers.get("x-cvn-team").value_or(""));
    out.base_url = base_url_of(request);
    out.peer = request.peer.value_or("");
    out.body = std::move(request.body);
    return out;
}

http::Answer serve_account(std::shared_ptr<as::AccountService> service, http::Request& request) {
    auto answering = service->handle(service_request(request));
    as::ServiceAnswer answer = co_await std::move(answering);
    http::Response response = http::text_response(answer.status, std::move(answer.body), answer.content_type);
    response.headers.set("cache-control", "no-store");
    // Read by the answer's writer itself, a piece at a time as the connection takes them.
    if (answer.stream) response.stream = http::StreamBody::pulling(std::move(answer.stream));
    co_return response;
}

}  // namespace

std::filesystem::path hosted_account_service_dir(const std::filesystem::path& data_dir) {
    return data_dir / "account-service";
}

void mount_account_service(http::Router& router, std::shared_ptr<as::AccountService> service, bool codes_route) {
    router.add("*", "/account/*rest",
               [service](http::Request& request) { return serve_account(service, request); },
               http::RouteOptions().body_up_to(as::kServiceBodyLimit));
    if (!codes_route) return;
    router.add("GET", "/api/account/service-codes", [service](http::Request&) -> http::Answer {
        co_return http::json_text_response(as::host_codes_text(service->codes_for_host()));
    });
}

AccountServiceServer::AccountServiceServer(std::filesystem::path dir, const std::string& bind, uint16_t port,
                                           as::ServiceOptions options, unsigned threads)
    : blocking_(std::make_shared<BlockingPool>()),
      service_(std::make_shared<as::AccountService>(std::move(dir), blocking_, std::move(options))) {
    http::Router router;
    // Alone, the service has no page of its own: a code it cannot e-mail is shown in its log only.
    mount_account_service(router, service_, false);
    router.fallback([](http::Request&) -> http::Answer {
        co_return http::error_response(404, "The account service is at /account/.");
    });
    // Anyone may call the service, which checks its own tokens from the body on: every caller's
    // body counts among those of callers not yet proven, within their one budget.
    router.layer([](http::Request& request, const http::Next& next) {
        request.unproven_caller = true;
        return next(request);
    });
    router_ = std::make_shared<const http::Router>(std::move(router));
    http::App app = [router = router_](http::Request& request) { return router->handle(request); };
    server_ = std::make_unique<http::HttpServer>(std::move(app), bind, port, threads);
}

AccountServiceServer::~AccountServiceServer() { stop(); }

uint16_t AccountServiceServer::port() const { return server_->port(); }

void AccountServiceServer::stop() {
    if (!server_) return;
    service_->stop();
    blocking_->wait_idle(std::chrono::seconds(30));
    server_->stop();
    server_.reset();
}

}  // namespace corvane

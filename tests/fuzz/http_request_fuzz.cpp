// Requests as the router sees them: the bytes are read by the server core's own parser (the one a
// connection uses, without a socket), then answered by a router with the node's layers in their
// order (cross-origin policy, path refusal, access guard, change stamp, web files as the fallback)
// and routes that stand in for the node's. The first byte says who calls and how the node is set
// (bit 0: from this computer; bit 1: keys required; bit 2: bound to 127.0.0.1); the rest is the
// request. With bit 7 set the rest is a bind setting instead, read as the listener reads it.
//
// Properties: every request read gets an answer with a real status; only a target that begins with
// "/" (or an absolute http(s) one, or "*" with OPTIONS) is read at all; a handler runs for a caller
// from elsewhere that needs a key only when the request holds the stored key or the path is one that
// outside services call, and such a caller without the key gets nothing but 400, 401 or 404 outside
// the page's own files (and the cross-origin preflight); a path the refusal layer refuses never reaches a handler; path
// parameters other than a "*rest" tail are UTF-8; no answer ever carries a file from outside the
// web folder. A bind setting gives the address it writes, or is refused as no address or name; one
// that might be a host name is only parsed, never looked up.
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/answers.hpp"
#include "server/api/http_core.hpp"
#include "server/routes.hpp"

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoredKey = "k-6f1c0b2a9d";
constexpr std::string_view kOutsideFile = "this file lies outside the web folder";

struct Setup {
    bool local = false;
    GuardSettings settings;
};

struct Run {
    bool reached = false;
    bool exempt_route = false;
    std::string path;
};

Setup setup;
Run current;

// A data folder whose web-live folder overrides one file, beside a file that must never be served.
fs::path make_data_dir() {
    std::string pattern = (fs::temp_directory_path() / "cvn-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::path dir = pattern;
    create_dirs(dir / "web-live/sub");
    write_file(dir / "web-live/sub/page.html", "a page of the web folder");
    write_file(dir / "outside.txt", kOutsideFile);
    fs::create_symlink("../../outside.txt", dir / "web-live/sub/link.txt");
    return dir;
}

http::Router make_router() {
    static const fs::path data_dir = make_data_dir();
    http::Router router;
    auto stand_in = [](bool exempt) {
        return [exempt](http::Request& r) -> http::asio::awaitable<http::Response> {
            current.reached = true;
            current.exempt_route = exempt;
            current.path = r.path;
            // A "*rest" tail is handed on as it came; every other parameter is decoded text.
            for (const auto& [name, value] : r.params)
                if (name != "rest" && utf8_lossy(value) != value) broken("a path parameter is not UTF-8", r.target);
            co_return http::json_response(nlohmann::json{{"ok", true}, {"body", r.body.size()}});
        };
    };
    router.add("GET", "/api/changes", stand_in(false));
    router.add("GET", "/api/secrets", stand_in(false));
    router.add("POST", "/api/secrets", stand_in(false));
    router.add("GET", "/api/auth/check", stand_in(false));
    router.add("DELETE", "/api/auth/keys/:label", stand_in(false));
    router.add("POST", "/api/sessions/:id/send", stand_in(false), http::RouteOptions().body_up_to(64));
    router.add("GET", "/api/files/*rest", stand_in(false));
    router.add("*", "/api/hooks/:id", stand_in(true));
    router.add("POST", "/api/phone/events", stand_in(true));

    RouterParts parts;
    parts.access.settings = [] { return setup.settings; };
    parts.access.keys = []() -> std::optional<std::vector<std::string>> {
        return std::vector<std::string>{std::string(kStoredKey)};
    };
    static std::atomic<bool> sync_soon_pending{false};
    parts.sync_soon_pending = &sync_soon_pending;
    parts.web.blocking = std::make_shared<BlockingPool>(1);
    parts.web.data_dir = []() -> std::optional<fs::path> { return data_dir; };
    parts.web.pack_file = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    finish_router(router, std::move(parts));
    return router;
}

// A setting made only of host-name characters may be a name the resolver would look up: such
// settings are parsed as addresses alone, so that nothing leaves this computer.
void bind_setting(std::string_view text) {
    const std::string bind(text);
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(bind, ec);
    if (bind.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos)
        return;
    try {
        const auto address = http::resolve_bind_address(bind);
        if (ec || address != literal) broken("a bind setting gave another address than it writes", text);
    } catch (const Error& e) {
        if (!ec) broken("an IP address refused as a bind setting", text);
        if (std::string_view(e.what()) != "not an IP address or a host name") broken("a bind refusal's text", e.what());
    }
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("MG_WEB_DIR");
    return 0;
}

void corvane::fuzz::one_input(uint8_t choice, std::string_view bytes) {
    if (choice & 0x80) {
        bind_setting(bytes);
        return;
    }
    static const http::Router router = make_router();
    setup.local = choice & 1;
    setup.settings.require_auth = choice & 2;
    setup.settings.bind = (choice & 4) ? "127.0.0.1" : "0.0.0.0";

    auto request = http::parse_request(bytes);
    if (!request) return;
    request->peer = setup.local ? "127.0.0.1" : "192.0.2.7";
    request->local_port = 7788;
    const std::string path = request->path;

    current = Run{};
    http::Response answer;
    try {
        answer = run_async(router.handle(*request));
    } catch (const std::exception& e) {
        broken("the router let an exception out", e.what());
    }
    if (answer.status < 100 || answer.status > 599) broken("an answer without a real status", request->target);

    if (!path.starts_with('/') && !(path == "*" && request->method == "OPTIONS"))
        broken("a target that does not begin with / was read", request->target);
    if (current.reached && http::refused_api_path(path)) broken("a refused path reached a handler", path);
    const bool needs_key = !setup.local && key_needed(setup.settings);
    const bool keyless = bytes.find(kStoredKey) == std::string_view::npos;
    if (current.reached && needs_key && !current.exempt_route && keyless)
        broken("a caller without the key reached a handler", bytes);
    if (needs_key && keyless && request->method != "OPTIONS" && !open_to_everyone(path) && answer.status != 400 &&
        answer.status != 401 && answer.status != 404)
        broken("a caller without the key was answered outside the page's files", bytes);
    if (answer.body.find(kOutsideFile) != std::string::npos)
        broken("a file from outside the web folder was served", path);
}

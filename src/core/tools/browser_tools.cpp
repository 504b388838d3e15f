#include "core/tools/browser_tools.hpp"

#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/charset.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/tools/html_text.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"
#include "core/tools/web_proxy.hpp"
#include "core/chat_files/chat_files.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoBrowserLong =
    "no Chromium/Chrome found on this machine (install chromium from the Software Manager, or add the Playwright MCP "
    "server under Settings \u2192 MCP for full browser control)";
constexpr std::string_view kNoBrowser = "no Chromium/Chrome found on this machine";
constexpr std::string_view kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Corvane/1.0";
constexpr std::chrono::seconds kFetchTimeout{45};
// How much of an answer's body fetch reads; the rest is left unread.
constexpr size_t kFetchBodyLimit = 16u << 20;
constexpr std::string_view kNoSandboxMark = "No usable sandbox";
// How much of a page's DOM the browser tools read.
constexpr size_t kPageLimit = 16u << 20;

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() {
        if (handle) curl_url_cleanup(handle);
    }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    }
};

// The host (without IPv6 brackets) and port of an address that page_address accepted.
std::pair<std::string, std::string> host_and_port(const std::string& url) {
    CurlUrl u;
    curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0);
    std::string host = u.part(CURLUPART_HOST).value_or("");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

uint16_t node_port(const BuiltinContext& context) { return context.node_port ? context.node_port->load() : 0; }

WebReach web_reach(const BuiltinContext& context) { return WebReach{context.web_local, node_port(context)}; }

// Judges every address the page's host resolves to before the browser starts: the node's own
// address refuses the page, and so does a host whose every address is refused. A host that does not
// resolve is left to the browser, which then reports it. Gives this computer's interface addresses.
asio::awaitable<std::vector<std::string>> judge_page_host(const std::string& url, WebReach reach, BlockingPool& blocking) {
    auto judge = [url, reach] {
        std::vector<std::string> own = own_interface_addresses();
        const auto [host, service] = host_and_port(url);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return own;
        std::optional<std::string> refusal;
        bool passed = false;
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (!a->ai_addr) continue;
            std::optional<std::string> text = web_address_refusal(*a->ai_addr, reach, own);
            if (!text) passed = true;
            else if (!refusal || *text == kOwnAddressRefusal) refusal = std::move(text);
        }
        ::freeaddrinfo(found);
        if (refusal && (!passed || *refusal == kOwnAddressRefusal)) throw Error(*refusal);
        return own;
    };
    co_return co_await run_blocking(blocking, std::move(judge));
}

bool running_as_root() { return ::geteuid() == 0; }

// find_chrome, its failure given the tool's own text.
std::string browser_program(std::string_view missing) {
    try {
        return find_chrome();
    } catch (const Error&) {
        throw Error(std::string(missing));
    }
}

// The browser's own report of a failed load ("Page load failed: net::ERR_…"): the error's name.
std::optional<std::string> load_failure(std::string_view err) {
    constexpr std::string_view kMark = "Page load failed: ";
    const size_t at = err.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view name = err.substr(at + kMark.size());
    size_t end = 0;
    while (end < name.size() && (std::isalnum(static_cast<unsigned char>(name[end])) || name[end] == '_' || name[end] == ':')) ++end;
    return std::string(name.substr(0, end));
}

// The browser's error output in the log, cut to its last lines (its report of a failure comes last).
void log_browser_output(const RunResult& run, bool failed) {
    constexpr size_t kLogLimit = 2000;
    const std::string_view all = run.err;
    const bool cut = all.size() > kLogLimit;
    const std::string tail = utf8_lossy(cut ? all.substr(all.size() - kLogLimit) : all);
    const std::string_view shown = trim_whitespace(tail);
    if (shown.empty()) return;
    if (failed)
        spdlog::warn("the browser failed to load a page (exit {}): {}{}", run.status.code, cut ? "…" : "", shown);
    else
        spdlog::debug("the browser's output: {}{}", cut ? "…" : "", shown);
}

// Loads the page in the browser through a proxy of its own, with the arguments and then the address;
// once more without the sandbox when it found no usable one. Gives the page's DOM; throws the plain
// text of the failure. The browser keeps its profile, its cache and its temporary files in a private
// folder of this load, which is removed once the browser has ended, however it ended: nothing of it
// stays in the home folder.
asio::awaitable<std::string> load_page(std::string program, std::vector<std::string> args, std::vector<std::string> unsandboxed,
                                       std::string url, const BuiltinContext& context, BlockingPool& blocking) {
    const WebReach reach = web_reach(context);
    std::vector<std::string> own = co_await judge_page_host(url, reach, blocking);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::unique_ptr<WebProxy> proxy = WebProxy::start(executor, reach, std::move(own));
    const std::vector<std::string> through_proxy = proxy_arguments(proxy->port());

    // The folder is also the browser's TMPDIR, where it makes the socket of its profile: a short name
    // keeps that socket's path within what a socket address holds.
    const fs::path folder = system_temp_dir() / ("cvn-browser-" + new_uuid_v4_hex().substr(0, 12));
    const fs::path profile = folder / "profile";
    auto make_folders = [folder, profile] {
        create_private_dir(folder);
        create_dirs(profile);
    };
    co_await run_blocking(blocking, std::move(make_folders));

    const bool sandboxed = args != unsandboxed;
    const auto run_once = [&](std::vector<std::string> arguments) {
        RunOptions options;
        options.argv.push_back(program);
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.argv.insert(options.argv.end(), through_proxy.begin(), through_proxy.end());
        options.argv.push_back("--user-data-dir=" + profile.string());
        options.argv.push_back(url);
        options.env.push_back({"TMPDIR", folder.string()});
        options.max_output = kPageLimit;
        options.timeout = context.page_timeout;
        options.end_group_at_exit = true;
        return run_process(std::move(options));
    };
    RunResult run;
    std::exception_ptr not_run;
    try {
        run = co_await run_once(std::move(args));
        if (sandboxed && !run.timed_out && run.err.find(kNoSandboxMark) != std::string::npos) {
            spdlog::warn("the browser found no usable sandbox; running it once more without one");
            run = co_await run_once(std::move(unsandboxed));
        }
    } catch (...) {
        // Held only until the browser's folder is gone.
        not_run = std::current_exception();
    }
    auto remove_folder = [folder] { remove_all_quietly(folder); };
    co_await run_blocking(blocking, std::move(remove_folder));
    if (not_run) std::rethrow_exception(not_run);

    const std::optional<std::string> failure = load_failure(run.err);
    const bool failed = run.timed_out || failure || run.status.code != 0;
    log_browser_output(run, failed);
    if (run.timed_out) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.page_timeout).count();
        throw Error(fmt::format("the page did not finish loading within {} s", seconds));
    }
    if (failure) {
        // A refused tunnel shows in the browser only as a tunnel that could not be made.
        const std::optional<std::string> refusal = proxy->tunnel_refusal();
        if (refusal && *failure == "net::ERR_TUNNEL_CONNECTION_FAILED") throw Error(*refusal);
        throw Error(fmt::format("the page could not be loaded ({})", *failure));
    }
    // A refused plain http request is answered with the refusal text as the page.
    if (const std::optional<std::string> refusal = proxy->any_refusal(); refusal && html_to_text(run.out) == *refusal)
        throw Error(*refusal);
    if (run.status.code != 0) throw Error(fmt::format("the browser could not load the page (exit {})", run.status.code));
    co_return std::move(run.out);
}

bool visible_ascii(std::string_view text) {
    for (char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

std::string find_chrome() {
    if (const char* chosen = env_text("MG_CHROME"); chosen && utf8_valid(chosen)) return chosen;
    const char* path_env = std::getenv("PATH");
    const std::string_view path = path_env ? path_env : "";
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "brave-browser",
                             "microsoft-edge"}) {
        size_t start = 0;
        for (;;) {
            const size_t colon = path.find(':', start);
            const std::string_view folder = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            const fs::path candidate = folder.empty() ? fs::current_path() / name : fs::path(folder) / name;
            if (is_file_following_links(candidate)) return candidate.string();
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    }
    const fs::path flatpak = "/var/lib/flatpak/exports/bin/org.chromium.Chromium";
    if (exists_following_links(flatpak)) return flatpak.string();
    throw Error("no browser found");
}

std::string page_address(std::string_view url) {
    const auto refuse = [] { return Error("only http and https addresses can be read"); };
    const std::string text(url);
    if (!(ascii_lower(text.substr(0, 7)) == "http://" || ascii_lower(text.substr(0, 8)) == "https://")) throw refuse();
    CurlUrl u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) throw refuse();
    const std::optional<std::string> scheme = u.part(CURLUPART_SCHEME);
    const std::optional<std::string> host = u.part(CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) throw refuse();
    std::optional<std::string> normalised = u.part(CURLUPART_URL);
    if (!normalised || normalised->starts_with("-")) throw refuse();
    return *normalised;
}

std::vector<std::string> read_page_arguments(bool as_root) {
    std::vector<std::string> args{"--headless=new", "--disable-gpu"};
    if (as_root) args.push_back("--no-sandbox");
    args.insert(args.end(), {"--virtual-time-budget=8000", "--dump-dom"});
    return args;
}

std::vector<std::string> screenshot_arguments(bool as_root, uint64_t width, uint64_t height, const std::string& picture) {
    std::vector<std::string> args{"--headless=new", "--disable-gpu"};
    if (as_root) args.push_back("--no-sandbox");
    // The page's DOM comes along, so that a refused page is told apart from a page.
    args.insert(args.end(), {"--virtual-time-budget=8000", "--hide-scrollbars", fmt::format("--window-size={},{}", width, height),
                             "--screenshot=" + picture, "--dump-dom"});
    return args;
}

std::vector<std::string> proxy_arguments(uint16_t proxy_port) {
    // WebRTC would otherwise send UDP (STUN, media) straight out, past the proxy and its judgement.
    return {fmt::format("--proxy-server=http://127.0.0.1:{}", proxy_port), "--proxy-bypass-list=<-loopback>",
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

asio::awaitable<std::string> read_page_tool(const nlohmann::json& args, const BuiltinContext& context,
                                            BlockingPool& blocking) {
    const std::string url = page_address(arg_text(args, "url"));
    const uint64_t max_chars = arg_count(args, "max_chars", 20000);
    const std::string program = browser_program(kNoBrowserLong);
    const bool root = running_as_root();
    const std::string dom = co_await load_page(program, read_page_arguments(root), read_page_arguments(true), url, context, blocking);
    const std::string text = html_to_text(dom);
    co_return std::string(utf8_prefix(text, max_chars));
}

std::shared_ptr<HttpClient> web_fetch_client(bool web_local, std::shared_ptr<const std::atomic<uint16_t>> node_port) {
    HttpClientOptions options;
    options.total_timeout = kFetchTimeout;
    options.user_agent = std::string(kUserAgent);
    options.direct = true;
    options.connect_check = [local = web_local, port = std::move(node_port)](const sockaddr& address) {
        // Asked on the client's own thread, once per connection: reading the interfaces here is cheap.
        const WebReach reach{local, port ? port->load() : uint16_t{0}};
        return web_address_refusal(address, reach, own_interface_addresses());
    };
    return HttpClient::create(options);
}

asio::awaitable<std::string> fetch_tool(const nlohmann::json& args, const BuiltinContext& context) {
    const std::string url = page_address(arg_text(args, "url"));
    const uint64_t max_chars = arg_count(args, "max_chars", 20000);
    const std::shared_ptr<HttpClient> client = context.web_client;
    HttpRequest request;
    request.url = url;
    HttpResponse answer = co_await client->send(std::move(request));
    std::string content_type = answer.header("content-type").value_or("");
    if (!visible_ascii(content_type)) content_type.clear();
    std::string body;
    while (body.size() < kFetchBodyLimit) {
        std::optional<std::string> chunk = co_await answer.body->next_chunk();
        if (!chunk) break;
        body += *chunk;
    }
    if (body.size() > kFetchBodyLimit) body.resize(kFetchBodyLimit);
    std::string text = decode_charset(body, content_type_charset(content_type));
    if (content_type.find("html") != std::string::npos) text = html_to_text(text);
    co_return fmt::format("[{} {}]\n{}", http_status_text(answer.status), content_type, utf8_prefix(text, max_chars));
}

asio::awaitable<std::string> screenshot_tool(const nlohmann::json& args, const BuiltinContext& context,
                                             BlockingPool& blocking) {
    const std::string url = page_address(arg_text(args, "url"));
    const uint64_t width = arg_count(args, "width", 1280);
    const uint64_t height = arg_count(args, "height", 900);
    const std::string program = browser_program(kNoBrowser);
    const fs::path folder = system_temp_dir() / ("cvn-shot-" + new_uuid_v4());
    auto make_folder = [folder] { create_private_dir(folder); };
    co_await run_blocking(blocking, std::move(make_folder));
    const std::string picture = (folder / "shot.png").string();
    const bool root = running_as_root();
    std::exception_ptr failed;
    try {
        co_await load_page(program, screenshot_arguments(root, width, height, picture),
                           screenshot_arguments(true, width, height, picture), url, context, blocking);
    } catch (...) {
        // Held only until the picture's folder is gone (no co_await may stand in a handler).
        failed = std::current_exception();
    }
    if (failed) {
        auto remove_folder = [folder] { remove_all_quietly(folder); };
        co_await run_blocking(blocking, std::move(remove_folder));
        std::rethrow_exception(failed);
    }
    auto take_picture = [folder, picture] {
        std::string bytes = read_file(picture);
        remove_all_quietly(folder);
        return bytes;
    };
    const std::string bytes = co_await run_blocking(blocking, std::move(take_picture));

    const std::string chat = arg_text(args, "session_id");
    if (chat.empty()) throw Error("internal: no session for the screenshot");
    const AppPaths paths = tool_paths(context);
    const std::string name = "shot-" + local_time_text(now(), "%H%M%S") + ".png";
    auto store = [paths, chat, name, &bytes] { return save_new_chat_file(paths, chat, name, bytes); };
    const AttachmentInfo stored = co_await run_blocking(blocking, std::move(store));
    co_return fmt::format("Saved. Show the user: ![{0}](/api/sessions/{1}/files/{0})", stored.name, chat);
}

}  // namespace corvane

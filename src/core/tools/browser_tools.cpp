#include "core/tools/browser_tools.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/charset.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/tools/html_text.hpp"
#include "core/tools/runner.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/chat_files.hpp"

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

bool loopback_or_unspecified(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        const uint32_t a = ntohl(in.sin_addr.s_addr);
        return (a >> 24) == 127 || a == 0;
    }
    if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6) || IN6_IS_ADDR_UNSPECIFIED(&in6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) return in6.s6_addr[12] == 127 || (in6.s6_addr[12] | in6.s6_addr[13] | in6.s6_addr[14] | in6.s6_addr[15]) == 0;
    }
    return false;
}

// The address bytes of an IPv4 or IPv6 address (an IPv4-mapped IPv6 address as its IPv4 bytes).
std::string address_bytes(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        return std::string(reinterpret_cast<const char*>(&in), 4);
    }
    if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string(reinterpret_cast<const char*>(in6.s6_addr) + 12, 4);
        return std::string(reinterpret_cast<const char*>(in6.s6_addr), 16);
    }
    return {};
}

bool own_interface_address(const sockaddr& address) {
    const std::string wanted = address_bytes(address);
    if (wanted.empty()) return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next)
        if (a->ifa_addr && address_bytes(*a->ifa_addr) == wanted) found = true;
    ::freeifaddrs(list);
    return found;
}

uint16_t port_of(const sockaddr& address) {
    if (address.sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

uint16_t node_port(const BuiltinContext& context) { return context.node_port ? context.node_port->load() : 0; }

// Refuses an address whose host resolves to this node's own listening address. A host that does not
// resolve is left to the browser, which then reports it.
asio::awaitable<void> refuse_own_node_host(const std::string& url, uint16_t port, BlockingPool& blocking) {
    if (port == 0) co_return;
    auto check = [url, port] {
        const auto [host, service] = host_and_port(url);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
        bool own = false;
        for (addrinfo* a = found; a && !own; a = a->ai_next)
            if (a->ai_addr && is_own_node_address(*a->ai_addr, port)) own = true;
        ::freeaddrinfo(found);
        return own;
    };
    if (co_await run_blocking(blocking, std::move(check))) throw Error(std::string(kOwnAddressRefusal));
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

// Runs the browser with the arguments and then the address; once more without its sandbox when it
// found no usable one.
asio::awaitable<std::string> run_browser(std::string program, std::vector<std::string> args, std::vector<std::string> unsandboxed,
                                         std::string url, const BuiltinContext& context) {
    const bool sandboxed = args != unsandboxed;
    args.push_back(url);
    std::string out = co_await run_tool_command(program, args, std::nullopt, context);
    if (sandboxed && out.find(kNoSandboxMark) != std::string::npos) {
        spdlog::warn("the browser found no usable sandbox; running it once more without one");
        unsandboxed.push_back(url);
        out = co_await run_tool_command(program, std::move(unsandboxed), std::nullopt, context);
    }
    co_return out;
}

bool visible_ascii(std::string_view text) {
    for (char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

std::string find_chrome() {
    if (const char* chosen = std::getenv("MG_CHROME"); chosen && utf8_valid(chosen)) return chosen;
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

bool is_own_node_address(const sockaddr& address, uint16_t port) {
    if (port == 0 || port_of(address) != port) return false;
    return loopback_or_unspecified(address) || own_interface_address(address);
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
    args.insert(args.end(), {"--virtual-time-budget=8000", "--hide-scrollbars", fmt::format("--window-size={},{}", width, height),
                             "--screenshot=" + picture});
    return args;
}

asio::awaitable<std::string> read_page_tool(const nlohmann::json& args, const BuiltinContext& context,
                                            BlockingPool& blocking) {
    const std::string url = page_address(arg_text(args, "url"));
    const uint64_t max_chars = arg_count(args, "max_chars", 20000);
    const std::string program = browser_program(kNoBrowserLong);
    co_await refuse_own_node_host(url, node_port(context), blocking);
    const bool root = running_as_root();
    const std::string out = co_await run_browser(program, read_page_arguments(root), read_page_arguments(true), url, context);
    const std::string text = html_to_text(out);
    co_return std::string(utf8_prefix(text, max_chars));
}

asio::awaitable<std::string> fetch_tool(const nlohmann::json& args, const BuiltinContext& context) {
    const std::string url = page_address(arg_text(args, "url"));
    const uint64_t max_chars = arg_count(args, "max_chars", 20000);
    HttpClientOptions options;
    options.total_timeout = kFetchTimeout;
    options.user_agent = std::string(kUserAgent);
    options.connect_check = [port = context.node_port](const sockaddr& address) -> std::optional<std::string> {
        if (port && is_own_node_address(address, port->load())) return std::string(kOwnAddressRefusal);
        return std::nullopt;
    };
    std::shared_ptr<HttpClient> client = HttpClient::create(options);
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
    co_await refuse_own_node_host(url, node_port(context), blocking);
    const fs::path folder = system_temp_dir() / ("cvn-shot-" + new_uuid_v4());
    auto make_folder = [folder] { create_private_dir(folder); };
    co_await run_blocking(blocking, std::move(make_folder));
    const std::string picture = (folder / "shot.png").string();
    const bool root = running_as_root();
    co_await run_browser(program, screenshot_arguments(root, width, height, picture),
                         screenshot_arguments(true, width, height, picture), url, context);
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

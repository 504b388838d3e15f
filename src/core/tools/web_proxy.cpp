#include "core/tools/web_proxy.hpp"

#include <arpa/inet.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/accept_pause.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// ---- reading heads --------------------------------------------------------------------------------

[[noreturn]] void malformed(std::string_view what) {
    throw Error(fmt::format("a malformed HTTP head: {}", what), 400);
}

bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

// The lines of a head without their CRLF, the empty last line left out. A bare CR or LF is refused.
std::vector<std::string_view> head_lines(std::string_view head) {
    if (head.size() > kMaxHeadBytes) malformed("the head is too long");
    if (!head.ends_with("\r\n\r\n")) malformed("the head does not end with an empty line");
    head.remove_suffix(4);
    std::vector<std::string_view> lines;
    for (;;) {
        const size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        if (line.find_first_of("\r\n") != std::string_view::npos) malformed("a line break other than CRLF");
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
    }
    return lines;
}

HeadFields read_fields(const std::vector<std::string_view>& lines) {
    // The head's length (kMaxHeadBytes) is what bounds the number of fields.
    HeadFields fields;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) malformed("a header line without a colon");
        const std::string_view name = line.substr(0, colon);
        if (!is_token(name)) malformed("a header name that is not a token");
        const std::string_view value = trim_ascii(line.substr(colon + 1), " \t");
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) malformed("a control character in a header value");
        fields.emplace_back(std::string(name), std::string(value));
    }
    return fields;
}

bool http_version(std::string_view text) { return text == "HTTP/1.1" || text == "HTTP/1.0"; }

bool host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// "host[:port]" with the host a name, an IPv4 address or a bracketed IPv6 address (no zone).
void read_authority(std::string_view authority, ProxyRequest& out, bool port_required) {
    std::string_view port_text;
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) malformed("an IPv6 address without its closing bracket");
        const std::string inside(authority.substr(1, close - 1));
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, inside.c_str(), &parsed) != 1) malformed("not an IPv6 address in brackets");
        out.host = inside;
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(":")) malformed("text after an IPv6 address");
            port_text = rest.substr(1);
        } else if (port_required) {
            malformed("a tunnel target without a port");
        }
    } else {
        const size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), host_name_char)) malformed("not a host name");
        out.host = std::string(host);
        if (colon != std::string_view::npos)
            port_text = authority.substr(colon + 1);
        else if (port_required)
            malformed("a tunnel target without a port");
    }
    if (port_text.empty() && !(port_required || authority.ends_with(":"))) {
        out.port = 80;
        return;
    }
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        malformed("not a port number");
    const unsigned long port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) malformed("not a port number");
    out.port = static_cast<uint16_t>(port);
}

bool hop_by_hop(std::string_view name, const std::vector<std::string>& named) {
    for (std::string_view h : {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                               "proxy-authenticate", "te", "trailer", "upgrade"})
        if (ascii_iequals(name, h)) return true;
    return std::any_of(named.begin(), named.end(), [&](const std::string& n) { return ascii_iequals(name, n); });
}

// The field names a Connection field lists.
std::vector<std::string> connection_names(const HeadFields& fields) {
    std::vector<std::string> out;
    for (const auto& [name, value] : fields) {
        if (!ascii_iequals(name, "connection")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view item = trim_ascii(rest.substr(0, comma), " \t");
            // "close" is an option of the connection, not the name of a field.
            if (!item.empty() && !ascii_iequals(item, "close")) out.emplace_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

void append_fields(std::string& out, const HeadFields& fields) {
    const std::vector<std::string> named = connection_names(fields);
    for (const auto& [name, value] : fields) {
        if (hop_by_hop(name, named)) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Connection: close\r\n\r\n";
}

}  // namespace

std::optional<size_t> head_length(std::string_view bytes) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

ProxyRequest parse_proxy_request(std::string_view head) {
    const std::vector<std::string_view> lines = head_lines(head);
    const std::string_view line = lines.front();
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        malformed("not a request line");
    ProxyRequest out;
    out.method = std::string(line.substr(0, first));
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (!is_token(out.method)) malformed("not a method");
    if (!http_version(line.substr(second + 1))) malformed("not HTTP/1.0 or HTTP/1.1");
    if (out.method == "CONNECT") {
        read_authority(target, out, true);
    } else {
        constexpr std::string_view kScheme = "http://";
        if (target.size() < kScheme.size() || !ascii_iequals(target.substr(0, kScheme.size()), kScheme))
            malformed("the target is not an absolute http:// address");
        const std::string_view rest = target.substr(kScheme.size());
        const size_t path_start = rest.find_first_of("/?#");
        read_authority(rest.substr(0, path_start), out, false);
        std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
        if (path.find('#') != std::string_view::npos) malformed("a fragment in the target");
        for (char c : path)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) malformed("a control character in the target");
        out.target = path.starts_with("/") ? std::string(path) : "/" + std::string(path);
    }
    out.fields = read_fields(lines);
    return out;
}

ProxyResponseHead parse_response_head(std::string_view head) {
    const std::vector<std::string_view> lines = head_lines(head);
    const std::string_view line = lines.front();
    ProxyResponseHead out;
    if (line.size() < 12 || !http_version(line.substr(0, 8)) || line[8] != ' ') malformed("not a status line");
    const std::string_view code = line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0')
        malformed("not a status code");
    if (line.size() > 12 && line[12] != ' ') malformed("not a status code");
    out.version = std::string(line.substr(0, 8));
    out.status = std::stoi(std::string(code));
    out.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
    for (char c : out.reason)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) malformed("a control character in the reason");
    out.fields = read_fields(lines);
    return out;
}

std::string forwarded_request_head(const ProxyRequest& request) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
    const bool has_host = std::any_of(request.fields.begin(), request.fields.end(),
                                      [](const auto& f) { return ascii_iequals(f.first, "host"); });
    if (!has_host) {
        const bool v6 = request.host.find(':') != std::string::npos;
        out += fmt::format("Host: {}{}{}", v6 ? "[" : "", request.host, v6 ? "]" : "");
        if (request.port != 80) out += fmt::format(":{}", request.port);
        out += "\r\n";
    }
    append_fields(out, request.fields);
    return out;
}

std::string returned_response_head(const ProxyResponseHead& head) {
    std::string out = fmt::format("{} {} {}\r\n", head.version, head.status, head.reason);
    append_fields(out, head.fields);
    return out;
}

// ---- the proxy ------------------------------------------------------------------------------------

// Everything but the refusal texts is touched on the strand only; `mutex` guards the refusal texts.
struct WebProxy::State {
    State(const asio::any_io_executor& executor, WebReach r, std::vector<std::string> o)
        : strand(asio::make_strand(executor)), acceptor(strand), reach(r), own(std::move(o)) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    WebReach reach;
    std::vector<std::string> own;
    uint16_t port = 0;  // set before the first accept
    bool stopped = false;
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // every socket a connection opened, to close at the end

    mutable std::mutex mutex;
    std::optional<std::string> tunnel_refusal;
    std::optional<std::string> any_refusal;

    std::shared_ptr<tcp::socket> new_socket() {
        auto socket = std::make_shared<tcp::socket>(strand);
        std::erase_if(sockets, [](const auto& s) { return s.expired(); });
        sockets.push_back(socket);
        return socket;
    }

    void close_all() {
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& weak : sockets)
            if (auto socket = weak.lock()) socket->close(ignored);
        sockets.clear();
    }
};

namespace {

using StatePtr = std::shared_ptr<WebProxy::State>;
using SocketPtr = std::shared_ptr<tcp::socket>;

// Reads until `buffer` holds a whole head; its length, or nothing when the peer ended first or the
// head grew too long.
asio::awaitable<std::optional<size_t>> read_head(tcp::socket& socket, std::string& buffer) {
    char chunk[8192];
    for (;;) {
        if (std::optional<size_t> length = head_length(buffer)) co_return length;
        if (buffer.size() > kMaxHeadBytes) co_return std::nullopt;
        boost::system::error_code ec;
        const size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return std::nullopt;
        buffer.append(chunk, n);
    }
}

asio::awaitable<void> write_text(tcp::socket& socket, std::string text) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

std::string simple_answer(int status, std::string_view reason, std::string_view page = {}) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n", status, reason, page.size());
    if (!page.empty()) out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
    out += "\r\n";
    out += page;
    return out;
}

// Copies bytes from one socket to the other until either side ends; then both are closed.
asio::awaitable<void> pump(SocketPtr from, SocketPtr to) {
    char chunk[16384];
    for (;;) {
        boost::system::error_code ec;
        const size_t n = co_await from->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        co_await asio::async_write(*to, asio::buffer(chunk, n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

// Hands the server's answer back: each head without its hop-by-hop fields (interim 1xx answers as
// they come), then the rest of the bytes as they are.
asio::awaitable<void> answer_pump(SocketPtr server, SocketPtr client) {
    std::string buffer;
    for (;;) {
        const std::optional<size_t> length = co_await read_head(*server, buffer);
        std::optional<ProxyResponseHead> head;
        if (length) {
            try {
                head = parse_response_head(std::string_view(buffer).substr(0, *length));
            } catch (const Error& e) {
                // The browser gets a plain 502 instead; the server's head is of no further use.
                spdlog::debug("web proxy: {}", e.what());
            }
        }
        if (!head) {
            co_await write_text(*client, simple_answer(502, "Bad Gateway"));
            break;
        }
        std::string out = (head->status >= 100 && head->status < 200 && head->status != 101)
                              ? std::string(std::string_view(buffer).substr(0, *length))
                              : returned_response_head(*head);
        buffer.erase(0, *length);
        if (head->status < 200 && head->status != 101) {
            co_await write_text(*client, std::move(out));
            continue;
        }
        out += buffer;
        boost::system::error_code ec;
        co_await asio::async_write(*client, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await pump(server, client);
        co_return;
    }
    boost::system::error_code ignored;
    server->close(ignored);
    client->close(ignored);
}

// Resolves, judges and connects; the connected server socket, or the answer the browser gets instead.
struct Reached {
    SocketPtr server;
    std::string refusal;  // set when every address was refused
};

asio::awaitable<Reached> reach_host(StatePtr state, const ProxyRequest& request) {
    tcp::resolver resolver(state->strand);
    boost::system::error_code ec;
    const std::string port = std::to_string(request.port);
    const auto found = co_await resolver.async_resolve(request.host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || state->stopped) co_return Reached{};
    std::vector<tcp::endpoint> passed;
    std::optional<std::string> refusal;
    for (const auto& entry : found) {
        const tcp::endpoint endpoint = entry.endpoint();
        std::optional<std::string> text = web_address_refusal(*endpoint.data(), state->reach, state->own);
        if (!text) {
            passed.push_back(endpoint);
        } else if (!refusal || *text == kOwnAddressRefusal) {
            refusal = std::move(text);
        }
    }
    if (passed.empty()) co_return Reached{nullptr, refusal.value_or(std::string(kLocalAddressRefusal))};
    for (const tcp::endpoint& endpoint : passed) {
        if (state->stopped) break;
        SocketPtr server = state->new_socket();
        co_await server->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            server->set_option(tcp::no_delay(true), ec);
            co_return Reached{std::move(server), {}};
        }
    }
    co_return Reached{};
}

asio::awaitable<void> serve(StatePtr state, SocketPtr client) {
    std::string buffer;
    const std::optional<size_t> length = co_await read_head(*client, buffer);
    if (!length) co_return;
    std::optional<ProxyRequest> request;
    try {
        request = parse_proxy_request(std::string_view(buffer).substr(0, *length));
    } catch (const Error& e) {
        // Answered with a plain 400 below; the browser sent something this proxy does not take.
        spdlog::debug("web proxy: {}", e.what());
    }
    if (!request) {
        co_await write_text(*client, simple_answer(400, "Bad Request"));
        co_return;
    }
    buffer.erase(0, *length);

    const Reached reached = co_await reach_host(state, *request);
    const bool tunnel = request->method == "CONNECT";
    if (!reached.refusal.empty()) {
        spdlog::info("web tools: refused {}:{} ({})", request->host, request->port, reached.refusal);
        {
            std::lock_guard lock(state->mutex);
            if (tunnel) state->tunnel_refusal = reached.refusal;
            state->any_refusal = reached.refusal;
        }
        const std::string page = tunnel ? std::string() : "<html><body><p>" + reached.refusal + "</p></body></html>";
        co_await write_text(*client, simple_answer(403, "Forbidden", page));
        co_return;
    }
    if (!reached.server) {
        co_await write_text(*client, simple_answer(502, "Bad Gateway"));
        co_return;
    }
    std::string first = tunnel ? "HTTP/1.1 200 Connection established\r\n\r\n" : std::string();
    std::string to_server = tunnel ? std::move(buffer) : forwarded_request_head(*request) + buffer;
    boost::system::error_code ec;
    if (!first.empty()) co_await asio::async_write(*client, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !to_server.empty())
        co_await asio::async_write(*reached.server, asio::buffer(to_server), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(state->strand, pump(client, reached.server), asio::detached);
    if (tunnel)
        co_await pump(reached.server, client);
    else
        co_await answer_pump(reached.server, client);
}

asio::awaitable<void> accept_loop(StatePtr state) {
    for (;;) {
        SocketPtr client = state->new_socket();
        boost::system::error_code ec;
        co_await state->acceptor.async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
        if (state->stopped || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            const bool paused = co_await pause_after_accept_failure(ec);
            if (paused) continue;
            // The listening socket itself is broken: accepting again would fail at once, forever.
            spdlog::warn("the browser's web proxy stops taking connections: {}", ec.message());
            co_return;
        }
        client->set_option(tcp::no_delay(true), ec);
        asio::co_spawn(state->strand, serve(state, client), asio::detached);
    }
}

}  // namespace

WebProxy::WebProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<WebProxy> WebProxy::start(const asio::any_io_executor& executor, WebReach reach,
                                          std::vector<std::string> own) {
    auto state = std::make_shared<State>(executor, reach, std::move(own));
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(where.protocol());
    state->acceptor.bind(where);
    state->acceptor.listen();
    state->port = state->acceptor.local_endpoint().port();
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
    return std::make_unique<WebProxy>(std::move(state));
}

WebProxy::~WebProxy() {
    asio::post(state_->strand, [state = state_] { state->close_all(); });
}

uint16_t WebProxy::port() const { return state_->port; }

std::optional<std::string> WebProxy::tunnel_refusal() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnel_refusal;
}

std::optional<std::string> WebProxy::any_refusal() const {
    std::lock_guard lock(state_->mutex);
    return state_->any_refusal;
}

}  // namespace corvane

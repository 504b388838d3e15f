// The filtering HTTP proxy the headless browser of the web tools runs through, so that every
// connection the browser makes is judged by web_address_refusal after the name is resolved.
//
// One proxy serves one browser run: it listens on 127.0.0.1 on a port of the system's choosing and
// ends with its WebProxy object (the listener and every open connection are closed then). It takes
// CONNECT requests (tunnels, for https and WebSockets) and absolute-form http:// requests, one per
// connection; anything else gets 400. It resolves the host itself, judges every address the name
// gives, and connects only to an address that passed, in the resolver's order: no second look-up
// can answer differently. When no address passes it answers 403 (for a plain http request with the
// refusal text as the page) and keeps the text for its owner. It uses no proxy of its own.
//
// The head readers below take outside input (from the browser and from servers) and never trust it:
// a head is at most kMaxHeadBytes, lines end in CRLF, header names are tokens, values hold no control
// characters but tabs, folded lines are refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/tools/web_address.hpp"

namespace corvane {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;

using HeadFields = std::vector<std::pair<std::string, std::string>>;

// A request to the proxy, as read from its head.
struct ProxyRequest {
    std::string method;  // as sent; "CONNECT" for a tunnel
    std::string host;    // a name or an IP address, without IPv6 brackets
    uint16_t port = 0;   // from the target, else 80
    std::string target;  // the origin-form target ("/path?query") of a plain request; empty for CONNECT
    HeadFields fields;   // in order, names as sent, values trimmed
};

// A server's answer head, as read by the proxy.
struct ProxyResponseHead {
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    int status = 0;       // 100..999
    std::string reason;
    HeadFields fields;
};

// The length of the head at the start of `bytes` (through its empty line), or nothing while no
// empty line has arrived.
std::optional<size_t> head_length(std::string_view bytes);

// Read a whole head (as head_length measured it). Throw Error (status 400) naming what is wrong.
ProxyRequest parse_proxy_request(std::string_view head);
ProxyResponseHead parse_response_head(std::string_view head);

// The head the proxy sends to the server for a plain request: origin-form, HTTP/1.1, the fields
// without the hop-by-hop ones (and those Connection names), a Host when there was none, and
// "Connection: close".
std::string forwarded_request_head(const ProxyRequest& request);

// The head the proxy hands back to the browser: the same answer without hop-by-hop fields, with
// "Connection: close" (every proxied connection carries one request).
std::string returned_response_head(const ProxyResponseHead& head);

class WebProxy {
public:
    // Starts listening at once on 127.0.0.1, port 0. `own` is this computer's interface addresses.
    static std::unique_ptr<WebProxy> start(const boost::asio::any_io_executor& executor, WebReach reach,
                                           std::vector<std::string> own);
    ~WebProxy();
    WebProxy(const WebProxy&) = delete;
    WebProxy& operator=(const WebProxy&) = delete;

    uint16_t port() const;
    // The text of the last tunnel (CONNECT) it refused, if any.
    std::optional<std::string> tunnel_refusal() const;
    // The text of the last connection of any kind it refused, if any.
    std::optional<std::string> any_refusal() const;

    struct State;
    explicit WebProxy(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane

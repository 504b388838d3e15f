// The node API's own request and answer types. Handlers see only these; the HTTP library stays
// inside the server core (http_core.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::http {

namespace asio = boost::asio;

class StreamBody;

// Header fields in the order given; names compare without regard to ASCII case. Path segments and
// query strings are decoded by the text module (core/common/text.hpp).
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field of that name; nothing when absent.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one field (kept at the place of the first).
    void set(std::string_view name, std::string_view value);
    // Appends a field, keeping earlier ones of the same name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

struct Request {
    std::string method;         // as sent: "GET", "POST", ...
    std::string target;         // the request target exactly as received
    std::string path;           // the target's path, not decoded; "/" when the target has none
    std::string query;          // the text after the first "?", not decoded; empty when none
    Headers headers;
    std::string body;           // filled by the router, up to the route's limit, before the handler runs
                                // (by the handler itself on a route that reads its own)
    std::optional<std::string> peer;  // the caller's IP address ("127.0.0.1", "::1"); nothing when unknown
    uint16_t local_port = 0;    // the port the caller connected to
    unsigned version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded

    // Set by the server core: reads the body, refusing more than `limit` bytes with Error 413.
    // Only valid while the request is being answered.
    std::function<asio::awaitable<std::string>(std::size_t limit)> read_body;

    // Set by the access guard while the caller has proven nothing (a route exempt from the key,
    // whose handler checks the caller's own proof, or a signature still to be checked against the
    // body): read_body then counts the body against the bytes that such bodies may hold at once,
    // across every connection, and refuses with Error 503 before reading when it would go over.
    bool unproven_caller = false;

    // Set by the server core: completes once the caller has closed the connection while its answer
    // is being made; never completes while the caller stays (or has sent more on the connection).
    // Cancellable. Only valid while the request is being answered.
    std::function<asio::awaitable<void>()> caller_gone;

    // A path parameter by name; empty when the route has none of that name.
    std::string_view param(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is sent as the stream produces it and `body` is ignored.
    std::shared_ptr<StreamBody> stream;
};

// What a route's handler gives back: the answer, once its steps have run.
using Answer = asio::awaitable<Response>;

// A plain answer with a content type.
Response text_response(int status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");

// A request target as every later step reads it: the path (never decoded, never normalised), the
// query, and for an absolute-form target the authority it names.
struct RequestTarget {
    std::string path;
    std::string query;
    std::optional<std::string> authority;
};

// The one reading of a request target, so that the access guard and the router judge the same path.
// Taken: origin-form ("/" then the path, an optional "?query"); absolute-form "http://" or
// "https://" with a non-empty authority and no user part, reduced to its path ("/" when it has none);
// "*" with OPTIONS only. Anything else (a path without its leading "/", a "#" fragment, another
// scheme, an authority-form target) is nothing: the request is refused.
std::optional<RequestTarget> parse_target(std::string_view method, std::string_view target);

// For each wanted name in order: the request's field of that name when present and its value is
// visible ASCII (tab allowed), as a name and value pair; other fields are left out.
std::vector<std::pair<std::string, std::string>> pick_headers(const Headers& headers,
                                                              const std::vector<std::string>& names);

// Whether a text may stand as a header name (an HTTP token) or a header value (no control
// characters other than tab).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace corvane::http

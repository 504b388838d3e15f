// A small blocking HTTP/1.1 client for tests that talk to a real server on 127.0.0.1.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    HeaderList headers;
    std::string body;
    bool chunked = false;

    // The first header of that name (any letter case); nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// One connection, kept alive across requests. Every read gives up after a few seconds, so a test
// never hangs on a server that does not answer. `from`, when given, is the local address the
// connection comes from ("127.0.0.2": any 127.x.x.x reaches a server on 127.0.0.1), so that a server
// sees callers of different addresses.
class HttpTestClient {
public:
    explicit HttpTestClient(uint16_t port, const std::string& address = "127.0.0.1", const std::string& from = "");
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    // Sends a request and reads the whole answer. A "host" header is added unless one is given.
    HttpReply request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {});

    // The pieces, for streamed answers and odd requests.
    void send_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {}, std::string_view version = "HTTP/1.1");
    void send_raw(std::string_view bytes);
    // Reads the status line and headers (interim 1xx answers are skipped unless `keep_interim`).
    HttpReply read_head(bool keep_interim = false);
    // The next chunk of a chunked body; nothing after the last chunk.
    std::optional<std::string> read_chunk();
    // Reads the body that follows a head (by length, chunks or until the connection closes).
    void read_body(HttpReply& reply, bool head_request = false);
    // True when the server has closed the connection (reading finds its end).
    bool closed_by_server();
    // Waits up to `limit` for the server to send something or close the connection; false when it
    // stayed silent. For a test whose server, when at fault, would say nothing and wait.
    bool wait_readable(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void close();

private:
    std::string read_line();
    std::string read_exact(std::size_t n);
    bool fill();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_;
    std::string address_;
    std::string pending_;
};

}  // namespace corvane::test

/*
 * Serves HTTP/1.1 with one accepting thread and one thread per connection. A connection thread
 * reads a request, records it, gets a FakeReply from the layer or the route table, writes it at
 * the pace and with the ending it describes, and then waits for the next request on the same
 * connection. Routes, recorded requests, open descriptors and the stop flag are shared under one
 * mutex. Delays go through wait_stop, so that destroying the server ends them early.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/common/http_status.hpp"
#include "core/common/text.hpp"

namespace corvane::test {

// Compares names as they stand in the raw query and decodes only the value; the first match wins.
// For "/p?a=1&b", "a" gives "1", "b" gives an empty string and "c" gives nothing.
std::optional<std::string> query_value(const RecordedRequest& request, std::string_view name) {
    auto q = request.target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(request.target).substr(q + 1);
    while (true) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        // The size test guards the index after it, and the '=' test keeps "id" from matching
        // "idx=3".
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
            return corvane::percent_decode(piece.substr(name.size() + 1)).value_or("<bad escape>");
        if (piece == name) return std::string();
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// Asks the socket with a zero timeout, so it never blocks. A peer that has only shut down its
// sending side counts as gone too. The answer means something only while the request is being
// served: once serve closes the descriptor, its number may belong to another connection.
bool caller_gone(const RecordedRequest& request) {
    if (request.connection < 0) return false;
    pollfd connection{request.connection, POLLRDHUP, 0};
    return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}


namespace {

std::string_view reason(int status) { return http_reason_phrase(status).value_or("Status"); }

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return; a SIGPIPE would by default end the whole test process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one request from the connection; nothing when the peer closed it or sent garbage.
std::optional<RecordedRequest> read_request(int fd, std::string& buf) {
    size_t head_end;
    for (;;) {
        // Searching the whole buffer each time finds a blank line that was split over two reads,
        // and one left in the buffer by the previous request.
        head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) break;
        char tmp[8192];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buf.append(tmp, static_cast<size_t>(n));
    }
    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    // When the first space is missing, sp1 + 1 wraps to 0 and this search finds nothing either, so
    // the next test covers both cases.
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // "/a?x=1" gives the path "/a"; without a '?' the whole target is the path. It stays
    // percent-encoded, and routes are matched on it in that form.
    req.path = req.target.substr(0, req.target.find('?'));
    size_t content_length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (ascii_iequals(line.substr(0, colon), "content-length")) content_length = std::stoul(std::string(value));
    }
    buf.erase(0, head_end + 4);
    // Part of the body may have arrived with the head. If 46 bytes of a 60-byte body are already
    // in the buffer, at least 14 more are awaited.
    while (buf.size() < content_length) {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buf.append(tmp, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, content_length);
    req.received = std::chrono::steady_clock::now();
    // Anything beyond the body is the start of the next request and stays in the buffer for the
    // next call.
    buf.erase(0, content_length);
    return req;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

FakeReply FakeReply::json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.chunks = {std::move(body)};
    r.chunked = false;
    return r;
}

FakeReply FakeReply::text(int status, std::string body) {
    FakeReply r = json(status, std::move(body));
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return r;
}

// Each item becomes one event, closed by a blank line, in a piece of its own, so the reply's delay
// falls between events.
FakeReply FakeReply::sse(const std::vector<std::string>& data) {
    std::vector<std::string> chunks;
    for (const auto& d : data) chunks.push_back("data: " + d + "\n\n");
    return pieces(std::move(chunks));
}

FakeReply FakeReply::pieces(std::vector<std::string> chunks, std::string content_type) {
    FakeReply r;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.chunks = std::move(chunks);
    return r;
}

// The bytes are made piece by piece while sending, so a very large reply never sits in memory
// whole.
FakeReply FakeReply::of_size(uint64_t size) {
    FakeReply r;
    r.chunked = false;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    FakeReply::Source src;
    src.size = size;
    src.read = [](uint64_t, size_t length) { return std::string(length, 'x'); };
    r.source = std::move(src);
    return r;
}

FakeReply FakeReply::hang() {
    FakeReply r;
    r.no_answer = true;
    return r;
}

// Serves a fixed body with optional resuming. The options are asked for on every request, so a
// test can change the validators or cut one download and not the next. The handler shares
// ownership of the body, which therefore lives as long as any reply reading from it.
FakeHandler range_file_handler(std::shared_ptr<const std::string> body,
                               std::function<RangeFileOptions(const RecordedRequest&)> options) {
    return [body, options](const RecordedRequest& req) {
        RangeFileOptions o = options ? options(req) : RangeFileOptions{};
        const uint64_t size = body->size();
        uint64_t start = 0;
        int status = 200;
        auto range = req.header("range");
        const auto if_range = req.header("if-range");
        // A range is honoured when If-Range is absent or equals one of the validators. An unset
        // validator never equals a header that was sent. On a mismatch the whole file goes out
        // with 200, as for a file that has changed.
        const bool same_file = !if_range || if_range == o.etag || if_range == o.last_modified;
        // Only the open-ended form "bytes=500-" is taken as a range; "bytes=0-99" gets the whole
        // file with 200.
        if (o.ranges && same_file && range && range->rfind("bytes=", 0) == 0 && range->back() == '-') {
            // "bytes=500-" has 10 characters, so three are taken from position 6: "500".
            start = std::stoull(range->substr(6, range->size() - 7));
            // For a body of 1000 bytes, start 999 still gives the last byte and start 1000 is
            // refused. This also keeps size - 1 below from wrapping on an empty body.
            if (start >= size) {
                FakeReply r = FakeReply::text(416, "");
                r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
                return r;
            }
            status = 206;
        }
        FakeReply r;
        r.status = status;
        r.chunked = false;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        if (o.etag) r.headers.emplace_back("ETag", *o.etag);
        if (o.last_modified) r.headers.emplace_back("Last-Modified", *o.last_modified);
        // The last position is inclusive: 1000 bytes from 400 give "bytes 400-999/1000" and a
        // Content-Length of 600.
        if (status == 206) r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, size - 1, size));
        FakeReply::Source src;
        src.size = size - start;
        src.piece = o.piece;
        src.read = [body, start](uint64_t offset, size_t length) { return body->substr(start + offset, length); };
        // Stopping early leaves the announced length untouched, so the client can tell that bytes
        // are missing. When both options are set, the cut wins.
        if (o.cut_after) {
            src.stop_after = o.cut_after;
            r.ending = FakeReply::Ending::cut;
        } else if (o.stall_after) {
            src.stop_after = o.stall_after;
            r.ending = FakeReply::Ending::stall;
        }
        r.source = std::move(src);
        r.delay = o.delay;
        return r;
    };
}

FakeHttpServer::FakeHttpServer(const std::string& ipv4_address) : address_(ipv4_address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("fake server: not an IPv4 address: " + address_);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe failed");
    // Started last, because the loop uses the listening socket and the pipe, and so that a
    // constructor that throws leaves no running thread behind.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag and the socket shutdowns release threads blocked in recv or send,
// the notification ends delays, and the pipe wakes the acceptor. The acceptor is joined before the
// workers are collected, so no new worker can appear afterwards.
FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        // Shut down, not closed: each descriptor belongs to its worker, which closes it on the way
        // out.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    char c = 1;
    (void)!::write(wake_pipe_[1], &c, 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        // Moved out so that the joins run without the lock: a finishing worker needs it to remove
        // its descriptor, and holding it here would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::url() const {
    return fmt::format("http://{}:{}", address_, port_);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lk(mu_);
    auto& route = routes_[method + " " + path];
    // A route has either a handler or queued replies. Each form of on() clears the other kind, so
    // the latest call decides.
    route.handler = nullptr;
    route.replies.push_back(Queued{std::move(reply)});
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeHandler handler) {
    std::lock_guard lk(mu_);
    auto& route = routes_[method + " " + path];
    route.replies.clear();
    route.handler = std::move(handler);
}

void FakeHttpServer::set_layer(FakeLayer layer) {
    std::lock_guard lk(mu_);
    layer_ = std::move(layer);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lk(mu_);
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

RecordedRequest FakeHttpServer::last_request() const {
    std::lock_guard lk(mu_);
    if (requests_.empty()) throw std::runtime_error("fake server: no request yet");
    return requests_.back();
}

std::optional<std::chrono::steady_clock::time_point> FakeHttpServer::last_first_byte() const {
    std::lock_guard lk(mu_);
    return first_byte_;
}

// Returns true when the server is stopping, which tells the caller to give up. A zero or negative
// wait only reads the flag.
bool FakeHttpServer::wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (d.count() <= 0) return stopping_;
    // The predicate keeps a spurious wake-up from shortening the delay, and the lock is free
    // during the wait.
    return stop_cv_.wait_for(lk, d, [&] { return stopping_; });
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The byte in the pipe is never read; its arrival alone ends the loop.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        // Tested under the lock the destructor holds while it shuts down the open sockets. A
        // connection accepted after that moment would miss the shutdown, and its worker could
        // block the join for good.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

FakeReply FakeHttpServer::reply_for(const RecordedRequest& req) {
    FakeLayer layer;
    {
        std::lock_guard lk(mu_);
        // Recorded before an answer is sought, so requests without a route and those dropped or
        // left hanging are listed too.
        requests_.push_back(req);
        // Copied so that the layer runs without the lock, which route_reply takes itself.
        layer = layer_;
    }
    if (!layer) return route_reply(req);
    try {
        // The layer receives the ordinary answer as a callable: it may pass it on, change it, or
        // never ask for it.
        return layer(req, [this, &req] { return route_reply(req); });
    } catch (const std::exception& e) {
        return FakeReply::text(500, std::string("the fake's layer failed: ") + e.what());
    }
}

// Queued replies A and B answer A, B, B and so on: a served reply is dropped only when another
// waits behind it, so the last one repeats. If A has already been served when B is added, the next
// request gets B.
FakeReply FakeHttpServer::route_reply(const RecordedRequest& req) {
    std::unique_lock lk(mu_);
    auto it = routes_.find(req.method + " " + req.path);
    if (it == routes_.end())
        return FakeReply::json(404, fmt::format(R"({{"error":"no fake route for {} {}"}})", req.method, req.path));
    Route& route = it->second;
    if (route.handler) {
        auto handler = route.handler;
        // Handlers run without the lock so that they may look at the server.
        lk.unlock();
        try {
            return handler(req);
        } catch (const std::exception& e) {
            // A handler that fails answers its text, so the test reads why rather than the server ending.
            return FakeReply::text(500, std::string("the fake's handler failed: ") + e.what());
        }
    }
    while (route.replies.size() > 1 && route.replies.front().served) route.replies.pop_front();
    route.replies.front().served = true;
    return route.replies.front().reply;
}

void FakeHttpServer::serve(int fd) {
    std::string buf;
    for (;;) {
        auto req = read_request(fd, buf);
        if (!req) break;
        req->connection = fd;
        FakeReply reply = reply_for(*req);
        if (reply.drop) break;
        if (reply.no_answer) {
            // Holds the connection open and silent; only the server's stop ends this loop.
            while (!wait_stop(std::chrono::milliseconds(50))) {
            }
            break;
        }
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
        for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
        // Announces the source's full size even when stop_after will end the sending sooner.
        if (reply.source && !reply.chunked) {
            head += fmt::format("Content-Length: {}\r\n", reply.source->size);
        } else if (reply.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            size_t total = 0;
            for (const auto& c : reply.chunks) total += c.size();
            if (reply.ending != FakeReply::Ending::complete) total += 1;  // promise more than is sent
            head += fmt::format("Content-Length: {}\r\n", total);
        }
        head += "\r\n";
        if (!send_all(fd, head)) break;
        bool ok = true;
        if (reply.source) {
            const auto& src = *reply.source;
            // With size 1000, stop_after 250 and pieces of 100, the pieces start at 0, 100 and 200
            // and the last has 50 bytes.
            uint64_t limit = std::min(src.size, src.stop_after.value_or(src.size));
            for (uint64_t offset = 0; offset < limit && ok; offset += src.piece) {
                // The head has already gone out, so first_delay separates the headers from the
                // first body byte.
                if (wait_stop(offset == 0 ? reply.first_delay : reply.delay)) {
                    ok = false;
                    break;
                }
                std::string piece = src.read(offset, static_cast<size_t>(std::min<uint64_t>(src.piece, limit - offset)));
                if (offset == 0) {
                    std::lock_guard lk(mu_);
                    first_byte_ = std::chrono::steady_clock::now();
                }
                // A chunk starts with its length in hexadecimal: 26 bytes are announced as "1a".
                ok = reply.chunked ? send_all(fd, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))
                                   : send_all(fd, piece);
            }
        }
        for (size_t i = 0; i < reply.chunks.size() && ok; ++i) {
            if (wait_stop(i == 0 ? reply.first_delay : reply.delay)) {
                ok = false;
                break;
            }
            const std::string& piece = reply.chunks[i];
            // In chunked form an empty piece would be written as the zero-length chunk that ends
            // the body. It is skipped, though its delay has already passed.
            if (piece.empty()) continue;
            if (i == 0) {
                std::lock_guard lk(mu_);
                first_byte_ = std::chrono::steady_clock::now();
            }
            ok = reply.chunked ? send_all(fd, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)) : send_all(fd, piece);
        }
        // Closing without the final chunk, or short of the announced length, is what makes the
        // body look broken off to the client.
        if (!ok || reply.ending == FakeReply::Ending::cut) break;
        if (reply.ending == FakeReply::Ending::stall) {
            while (!wait_stop(std::chrono::milliseconds(50))) {
            }
            break;
        }
        // Reached only by a complete reply. The zero-length chunk marks the end of the body, and
        // the connection is then free for the next request.
        if (reply.chunked && !send_all(fd, "0\r\n\r\n")) break;
    }
    {
        std::lock_guard lk(mu_);
        // Removed before the close. Once closed, the number can be given to a new connection, and
        // a late erase would drop that connection's entry instead.
        open_fds_.erase(fd);
    }
    ::close(fd);
}

}  // namespace corvane::test

#include "support/http_test_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/common/text.hpp"

namespace corvane::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

struct HttpTestClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
};

HttpTestClient::HttpTestClient(uint16_t port, const std::string& address, const std::string& from)
    : impl_(std::make_unique<Impl>()), port_(port), address_(address) {
    const tcp::endpoint server(asio::ip::make_address(address), port);
    if (!from.empty()) {
        impl_->socket.open(server.protocol());
        impl_->socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    impl_->socket.connect(server);
    timeval timeout{10, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

HttpTestClient::~HttpTestClient() = default;

void HttpTestClient::close() {
    boost::system::error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

void HttpTestClient::send_raw(std::string_view bytes) {
    asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

void HttpTestClient::send_request(std::string_view method, std::string_view target, const HeaderList& headers,
                                  std::string_view body, std::string_view version) {
    std::string out = std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n";
    bool has_host = false, has_length = false, chunked = false;
    for (const auto& [n, v] : headers) {
        has_host |= same_name(n, "host");
        has_length |= same_name(n, "content-length");
        chunked |= same_name(n, "transfer-encoding");
        out += n + ": " + v + "\r\n";
    }
    if (!has_host) {
        bool v6 = address_.find(':') != std::string::npos;
        out += "Host: " + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + "\r\n";
    }
    if (!has_length && !chunked && (!body.empty() || method == "POST" || method == "PUT"))
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    send_raw(out);
}

bool HttpTestClient::fill() {
    char buf[65536];
    boost::system::error_code ec;
    std::size_t n = 0;
    do {  // a signal that reaches this thread (a child's end) interrupts the wait, nothing more
        n = impl_->socket.read_some(asio::buffer(buf), ec);
    } while (ec == asio::error::interrupted);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return false;
    if (ec) throw std::runtime_error("test client read failed: " + ec.message());
    pending_.append(buf, n);
    return true;
}

std::string HttpTestClient::read_line() {
    for (;;) {
        if (auto pos = pending_.find("\r\n"); pos != std::string::npos) {
            std::string line = pending_.substr(0, pos);
            pending_.erase(0, pos + 2);
            return line;
        }
        if (!fill()) throw std::runtime_error("connection closed in the middle of a line");
    }
}

std::string HttpTestClient::read_exact(std::size_t n) {
    while (pending_.size() < n)
        if (!fill()) throw std::runtime_error("connection closed in the middle of a body");
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

HttpReply HttpTestClient::read_head(bool keep_interim) {
    for (;;) {
        HttpReply reply;
        std::string status_line = read_line();
        if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
        reply.status = std::stoi(status_line.substr(9, 3));
        for (std::string line = read_line(); !line.empty(); line = read_line()) {
            auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            reply.headers.emplace_back(line.substr(0, colon), value);
        }
        auto te = reply.header("transfer-encoding");
        reply.chunked = te && same_name(*te, "chunked");
        if (reply.status >= 200 || keep_interim) return reply;
    }
}

std::optional<std::string> HttpTestClient::read_chunk() {
    std::string size_line = read_line();
    std::size_t size = std::stoul(size_line, nullptr, 16);
    if (size == 0) {
        while (!read_line().empty()) {
        }
        return std::nullopt;
    }
    std::string data = read_exact(size);
    read_line();
    return data;
}

void HttpTestClient::read_body(HttpReply& reply, bool head_request) {
    if (head_request || reply.status == 204 || reply.status == 304) return;
    if (reply.chunked) {
        while (auto chunk = read_chunk()) reply.body += *chunk;
    } else if (auto length = reply.header("content-length")) {
        reply.body = read_exact(std::stoul(*length));
    } else {
        while (fill()) {
        }
        reply.body = std::move(pending_);
        pending_.clear();
    }
}

HttpReply HttpTestClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                  std::string_view body) {
    send_request(method, target, headers, body);
    HttpReply reply = read_head();
    read_body(reply, method == "HEAD");
    return reply;
}

bool HttpTestClient::closed_by_server() {
    if (!pending_.empty()) return false;
    try {
        return !fill();
    } catch (const std::exception&) {
        return false;
    }
}

bool HttpTestClient::wait_readable(std::chrono::milliseconds limit) {
    if (!pending_.empty()) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wanted{impl_->socket.native_handle(), POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0) return ready > 0;  // an end or a reset wakes it too
        if (errno != EINTR) throw std::runtime_error("test client poll failed");
    }
}

}  // namespace corvane::test

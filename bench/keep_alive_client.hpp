// A small HTTP/1.1 client for the load benchmarks: one keep-alive connection asking again and again.
#pragma once
#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::bench {

// The content-length of an answer head.
inline std::size_t content_length(std::string_view head) {
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower.find("\r\ncontent-length:");
    if (pos == std::string::npos) throw std::runtime_error("answer without a length");
    return std::stoul(lower.substr(pos + 17));
}

// Sends `request` `count` times, one after the other, counting answers other than 200; records each
// round trip in microseconds when `latencies_us` is given.
inline boost::asio::awaitable<void> keep_alive_client(boost::asio::ip::tcp::socket& socket, std::string request,
                                                      int count, std::atomic<int>& failures,
                                                      std::vector<double>* latencies_us = nullptr) {
    namespace asio = boost::asio;
    using Clock = std::chrono::steady_clock;
    std::string buffer;
    for (int i = 0; i < count; ++i) {
        const auto begin = Clock::now();
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        auto dynamic = asio::dynamic_buffer(buffer);
        std::size_t head = co_await asio::async_read_until(socket, dynamic, "\r\n\r\n", asio::use_awaitable);
        std::string_view text(buffer.data(), head);
        if (!text.starts_with("HTTP/1.1 200")) ++failures;
        std::size_t total = head + content_length(text);
        if (buffer.size() < total)
            co_await asio::async_read(socket, dynamic, asio::transfer_exactly(total - buffer.size()),
                                      asio::use_awaitable);
        buffer.erase(0, total);
        if (latencies_us)
            latencies_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
}

}  // namespace corvane::bench

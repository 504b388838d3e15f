// A body that sends `first`, then a mebibyte of "x" at a time for ever: what a service that never
// ends its answer (or one item of it) sends.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/common/http_client.hpp"

namespace corvane::test {

class EndlessBody : public ByteStream {
public:
    explicit EndlessBody(std::string first = {}) : first_(std::move(first)) {}
    boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
        if (!first_.empty()) co_return std::exchange(first_, std::string());
        co_return std::string(size_t{1} << 20, 'x');
    }

private:
    std::string first_;
};

}  // namespace corvane::test

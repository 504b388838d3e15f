/*
 * Holds one job to the shared file and byte limits, so that a job naming too much still brings
 * back its first files. files_to_fetch comes first because left_out reports with the listed_ it
 * stores; read and take then share held_ and kept_.
 */
#include "core/media/media_file.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"

namespace corvane {

size_t MediaKeep::files_to_fetch(size_t listed) {
    listed_ = listed;
    if (listed > kMaxMediaFiles)
        spdlog::warn("{} named {} files; only the first {} are fetched", maker_, listed, kMaxMediaFiles);
    return std::min(listed, kMaxMediaFiles);
}

boost::asio::awaitable<std::optional<std::string>> MediaKeep::read(ByteStream& body) {
    std::optional<std::string> bytes = co_await read_at_most(body, kMaxMediaBytes - held_);
    if (!bytes) {
        if (kept_ == 0) throw Error(fmt::format("the answer is over {} MiB", kMaxMediaBytes >> 20));
        left_out();
        co_return std::nullopt;
    }
    held_ += bytes->size();
    ++kept_;
    co_return bytes;
}

bool MediaKeep::take(size_t bytes) {
    // Comparing with the room left avoids an overflow in held_ + bytes. With 250 MiB held, 6 MiB
    // more still fits and one byte beyond that is refused.
    if (bytes > kMaxMediaBytes - held_) {
        if (kept_ == 0) throw Error(fmt::format("the answer is over {} MiB", kMaxMediaBytes >> 20));
        left_out();
        return false;
    }
    held_ += bytes;
    ++kept_;
    return true;
}

void MediaKeep::left_out() {
    spdlog::warn("{}: {} of {} files kept; the next would take them past {} MiB together", maker_, kept_,
                 std::min(listed_, kMaxMediaFiles), kMaxMediaBytes >> 20);
}

}  // namespace corvane

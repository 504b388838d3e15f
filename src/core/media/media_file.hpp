// One finished picture, clip or track, as every maker of media returns it, the time limit of one
// media job, and how much of what a job names is fetched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane {

class ByteStream;

struct MediaFile {
    std::string name;   // a file name without folders
    std::string bytes;  // the whole file
    std::string mime;
    bool operator==(const MediaFile&) const = default;
};

// The time limit of one job, in seconds, from the media settings' `timeout_secs`: 0 means 1200, 1 to
// 60 become 60, larger values stay.
constexpr uint64_t media_job_seconds(uint64_t timeout_secs) {
    if (timeout_secs == 0) return 1200;
    return timeout_secs < 60 ? 60 : timeout_secs;
}

// The most files one job brings back, and the most bytes they hold together. No workflow or service
// makes more; a job whose answer names more keeps its first files and the log says what was left.
inline constexpr size_t kMaxMediaFiles = 16;
inline constexpr size_t kMaxMediaBytes = size_t{256} << 20;

// Counts what one job keeps against kMaxMediaFiles and kMaxMediaBytes. What is left out is logged
// as a warning naming `maker` ("ComfyUI", "fal.ai", "the image API").
class MediaKeep {
public:
    explicit MediaKeep(std::string maker) : maker_(std::move(maker)) {}

    // How many of the `listed` files to fetch: the first ones, at most kMaxMediaFiles.
    size_t files_to_fetch(size_t listed);

    // The next file's body read whole, or nothing when it would take the files kept past
    // kMaxMediaBytes (the rest of the body is left unread). A first file past it throws Error "the
    // answer is over 256 MiB".
    boost::asio::awaitable<std::optional<std::string>> read(ByteStream& body);

    // For bytes already in hand: whether they fit beside the files kept (they are counted then).
    bool take(size_t bytes);

private:
    void left_out();

    std::string maker_;
    size_t listed_ = 0;
    size_t kept_ = 0;
    size_t held_ = 0;
};

}  // namespace corvane

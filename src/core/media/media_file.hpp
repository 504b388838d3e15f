// One finished picture, clip or track, as every maker of media returns it, and the time limit of one
// media job.
#pragma once
#include <cstdint>
#include <string>

namespace corvane {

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

}  // namespace corvane

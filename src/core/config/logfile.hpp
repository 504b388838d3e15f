// The program's log file (logs/corvane.log in the data folder, one older copy kept) and the set-up
// of the logger that writes to it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace corvane {

namespace fs = std::filesystem;

struct AppPaths;

// An open log file, positioned for appending.
struct LogFile {
    fs::path path;
    std::shared_ptr<std::FILE> file;
};

// Size above which the log of earlier runs is set aside as corvane.previous.log at start.
inline constexpr std::uintmax_t kLogSetAsideBytes = 5'000'000;

// Makes logs/, sets aside an oversized log and opens logs/corvane.log for appending; nothing when the
// log cannot be used. Never throws.
std::optional<LogFile> open_log_file(const AppPaths& paths);

// Installs the program's logger: the log file when there is one, else standard output (no colour
// when NO_COLOR is set). The level is info unless SPDLOG_LEVEL says otherwise.
void init_logging(std::optional<LogFile> file);

}  // namespace corvane

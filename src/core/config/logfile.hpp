// The program's log file (logs/corvane.log in the data folder, one older copy kept) and the set-up
// of the logger that writes to it. The log never grows without bound: it is set aside at start and
// again whenever it passes the limit while the program runs, and texts that come from callers are
// cut before they are logged.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace corvane {

namespace fs = std::filesystem;

struct AppPaths;

// An open log file, positioned for appending.
struct LogFile {
    fs::path path;
    std::shared_ptr<std::FILE> file;
};

// Size above which the log is set aside as corvane.previous.log (replacing the older one): at start,
// and by the logger as soon as a line takes the log past it.
inline constexpr std::uintmax_t kLogSetAsideBytes = 5'000'000;

// The most characters of a caller's text that go into the log.
inline constexpr std::size_t kLoggedTextChars = 2'000;

// Makes logs/, sets aside an oversized log and opens logs/corvane.log for appending (owner-only,
// 0600); nothing when the log cannot be used. Never throws.
std::optional<LogFile> open_log_file(const AppPaths& paths);

// The sink that writes the log file: every event as one line, flushed at once; when a line takes
// the file past kLogSetAsideBytes, the file is set aside and a new one started.
std::shared_ptr<spdlog::sinks::sink> log_file_sink(LogFile file);

// Installs the program's logger as the default one: the log file's sink when there is a file, else
// standard output (no colour when NO_COLOR is set). The level is info unless SPDLOG_LEVEL says
// otherwise. Call it before any other thread logs: threads read the default logger without a lock.
void init_logging(std::optional<LogFile> file);

// A text that came from a caller (a request's query, body or header), as it may be logged: whole
// up to kLoggedTextChars characters, else its first kLoggedTextChars characters and
// "… [<n> more characters cut]".
std::string log_text(std::string_view text);

}  // namespace corvane

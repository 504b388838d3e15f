#include "core/config/logfile.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/paths.hpp"

namespace corvane {

namespace {

constexpr const char* kLoggerName = "corvane";
constexpr const char* kFilePattern = "%Y-%m-%dT%H:%M:%S.%e%z %-5l [%t] %v";
constexpr const char* kConsolePattern = "%Y-%m-%dT%H:%M:%S.%e%z %^%-5l%$ [%t] %v";

// Writes every event to the already open log file as one line and flushes it, so that nothing is
// lost when the program ends abruptly.
class OpenFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OpenFileSink(std::shared_ptr<std::FILE> file) : file_(std::move(file)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_.get());
        std::fflush(file_.get());
    }
    void flush_() override { std::fflush(file_.get()); }

private:
    std::shared_ptr<std::FILE> file_;
};

}  // namespace

std::optional<LogFile> open_log_file(const AppPaths& paths) {
    const fs::path dir = paths.data_dir / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;

    const fs::path log = dir / "corvane.log";
    struct stat st;
    if (::stat(log.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogSetAsideBytes) {
        // A failed set-aside only means the old log goes on growing.
        ::rename(log.c_str(), (dir / "corvane.previous.log").c_str());
    }

    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        ::close(fd);
        return std::nullopt;
    }
    return LogFile{log, std::shared_ptr<std::FILE>(f, [](std::FILE* p) { std::fclose(p); })};
}

void init_logging(std::optional<LogFile> file) {
    // With a log file, lines go to the file only; without one, to standard output.
    std::vector<spdlog::sink_ptr> sinks;
    if (file && file->file) {
        auto sink = std::make_shared<OpenFileSink>(file->file);
        sink->set_pattern(kFilePattern);
        sinks.push_back(std::move(sink));
    } else {
        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        const char* no_color = std::getenv("NO_COLOR");
        if (no_color && *no_color) console->set_color_mode(spdlog::color_mode::never);
        console->set_pattern(kConsolePattern);
        sinks.push_back(std::move(console));
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    // Replaces the previous default logger (and its registration) in one step.
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
}

}  // namespace corvane

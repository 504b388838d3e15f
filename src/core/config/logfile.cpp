#include "core/config/logfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"

namespace corvane {

namespace {

constexpr const char* kLoggerName = "corvane";
constexpr const char* kFilePattern = "%Y-%m-%dT%H:%M:%S.%e%z %-5l [%t] %v";
constexpr const char* kConsolePattern = "%Y-%m-%dT%H:%M:%S.%e%z %^%-5l%$ [%t] %v";

// logs/corvane.log opened for appending, created owner-only; a log of an older version, made with
// wider bits, is narrowed. Nothing when it cannot be opened.
std::shared_ptr<std::FILE> open_append(const fs::path& log) {
    unique_fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    ::fchmod(fd.get(), 0600);  // a failure leaves the bits as they were; the log is still usable
    std::FILE* f = ::fdopen(fd.get(), "a");
    if (!f) return nullptr;
    fd.release();  // the stream owns it now
    return std::shared_ptr<std::FILE>(f, [](std::FILE* p) { std::fclose(p); });
}

// Moves the log to corvane.previous.log beside it, replacing that file. False when it could not.
bool set_aside(const fs::path& log) {
    return ::rename(log.c_str(), (log.parent_path() / "corvane.previous.log").c_str()) == 0;
}

// Writes every event to the open log file as one line and flushes it, so that nothing is lost when
// the program ends abruptly. When a line takes the file past the limit, the file is set aside and a
// new one started.
class OpenFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OpenFileSink(LogFile log) : path_(std::move(log.path)), file_(std::move(log.file)) {
        struct stat st;
        if (::fstat(::fileno(file_.get()), &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_.get());
        std::fflush(file_.get());
        size_ += line.size();
        if (size_ > kLogSetAsideBytes) start_new_file();
    }
    void flush_() override { std::fflush(file_.get()); }

private:
    void start_new_file() {
        // A failed set-aside only means the log goes on growing; it is tried again after as many
        // bytes. When the new file cannot be opened, lines go on into the one set aside.
        size_ = 0;
        if (path_.empty() || !set_aside(path_)) return;
        if (auto fresh = open_append(path_)) file_ = std::move(fresh);
    }

    fs::path path_;
    std::shared_ptr<std::FILE> file_;
    std::uintmax_t size_ = 0;  // bytes in the file, as far as this sink knows
};

}  // namespace

std::optional<LogFile> open_log_file(const AppPaths& paths) {
    const fs::path dir = paths.data_dir / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;

    const fs::path log = dir / "corvane.log";
    struct stat st;
    // A failed set-aside only means the old log goes on growing.
    if (::stat(log.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogSetAsideBytes)
        set_aside(log);

    auto file = open_append(log);
    if (!file) return std::nullopt;
    return LogFile{log, std::move(file)};
}

std::shared_ptr<spdlog::sinks::sink> log_file_sink(LogFile file) {
    auto sink = std::make_shared<OpenFileSink>(std::move(file));
    sink->set_pattern(kFilePattern);
    return sink;
}

void init_logging(std::optional<LogFile> file) {
    // With a log file, lines go to the file only; without one, to standard output.
    std::vector<spdlog::sink_ptr> sinks;
    if (file && file->file) {
        sinks.push_back(log_file_sink(std::move(*file)));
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

std::string log_text(std::string_view text) {
    const std::string_view kept = utf8_prefix(text, kLoggedTextChars);
    if (kept.size() == text.size()) return std::string(text);
    // The characters left out: every byte of the rest that does not continue a UTF-8 sequence.
    const std::string_view rest = text.substr(kept.size());
    const auto more = std::count_if(rest.begin(), rest.end(),
                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return fmt::format("{}… [{} more characters cut]", kept, more);
}

}  // namespace corvane

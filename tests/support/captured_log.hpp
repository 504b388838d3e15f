// The default logger's lines, written while a CapturedLog lives, as "<level> <message>".
//
// The tests' default logger is made once, before any test runs (install_test_logger, from the test
// program's main), and a CapturedLog never swaps it for another: io threads of a running node read
// the default logger without a lock, so a swap frees a logger they may be writing through. Its
// lines go to one distributing sink instead, to which each CapturedLog adds a sink of its own while
// it lives.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace corvane::test {

// Makes the tests' default logger: it passes every level on to its sinks; standard output shows info
// and above, as spdlog's own default logger does. Call once, before any test runs.
void install_test_logger();

// Adds a sink to the lines of the tests' default logger, or removes it. Throws std::logic_error when
// install_test_logger has not run.
void add_test_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_test_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_pattern("%l %v");
        add_test_log_sink(sink_);
    }
    ~CapturedLog() { remove_test_log_sink(sink_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // The same without their line ends.
    std::vector<std::string> messages() const {
        std::vector<std::string> out = lines();
        for (std::string& line : out)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return out;
    }
    // The messages that hold `part`.
    std::vector<std::string> messages_with(std::string_view part) const {
        std::vector<std::string> out;
        for (std::string& line : messages())
            if (line.find(part) != std::string::npos) out.push_back(std::move(line));
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace corvane::test

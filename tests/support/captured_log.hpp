// The default logger's lines, written while this object lives, as "<level> <message>".
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace corvane::test {

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), old_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(old_); }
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

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> old_;
};

}  // namespace corvane::test

/*
 * Wires the default logger to one shared distributing sink, held in a function-local static that
 * stays null until installation, so that sinks can come and go without touching the logger.
 */
#include "support/captured_log.hpp"

#include <stdexcept>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace corvane::test {

namespace {

// Set once by install_test_logger, before any test (and so any other thread) runs; read only after.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& test_sinks() {
    static std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    return sinks;
}

spdlog::sinks::dist_sink_mt& installed_sinks() {
    if (!test_sinks()) throw std::logic_error("the tests' default logger is not installed (install_test_logger)");
    return *test_sinks();
}

}  // namespace

void install_test_logger() {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_level(spdlog::level::info);
    test_sinks() = std::make_shared<spdlog::sinks::dist_sink_mt>();
    test_sinks()->add_sink(std::move(console));
    auto logger = std::make_shared<spdlog::logger>("", test_sinks());
    // The logger filters before its sinks do, so it must let trace through for an added sink to
    // see lines the console leaves out.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

// dist_sink_mt locks for add, remove and log, so sinks may change while other threads write.
void add_test_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { installed_sinks().add_sink(sink); }

void remove_test_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { installed_sinks().remove_sink(sink); }

}  // namespace corvane::test


#include <nlohmann/json.hpp>

#include "core/record/record_io.hpp"
#include "core/runtime/runner_presets.hpp"
#include "server/api/handlers/runner_presets.hpp"

namespace corvane {

http::Answer get_runner_presets(http::Request&) {
    // Written in the record's declared member order, as the runner routes write runners.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RunnerConfig& preset : runner_presets()) list.push_back(record_to_json(preset));
    co_return http::text_response(200, list.dump(), "application/json");
}

}  // namespace corvane

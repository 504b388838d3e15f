// What the cloud media clients share in reading requests and answers.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// A service's answer body read as JSON; throws "error decoding response body: <cause>" when it is not.
nlohmann::json service_answer_json(std::string_view body);

// "<width>x<height>" from the parameters' "width" and "height" when each is an integer that fits a
// signed 64-bit value, else 1024 in its place.
std::string media_size_text(const nlohmann::json& params);

}  // namespace corvane

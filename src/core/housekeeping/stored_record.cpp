/*
 * Turns an ordered JSON object into indented text, replacing invalid UTF-8 instead of throwing.
 */
#include "core/housekeeping/stored_record.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

std::string stored_json_text(const nlohmann::ordered_json& object) {
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane

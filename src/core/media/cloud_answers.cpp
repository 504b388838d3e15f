/*
 * Gives the media clients one wording for an answer body that is not JSON and one way to write a
 * picture size.
 */
#include "core/media/cloud_answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/record/members.hpp"

namespace corvane {

nlohmann::json service_answer_json(std::string_view body) {
    try {
        return parse_json_strict(body);
    } catch (const Error& e) {
        throw Error(json_decode_error_text(e.what()));
    }
}

std::string media_size_text(const nlohmann::json& params) {
    // Each side falls back on its own: {"width": 512} without a height gives "512x1024".
    return fmt::format("{}x{}", member_integer(params, "width").value_or(1024),
                       member_integer(params, "height").value_or(1024));
}

}  // namespace corvane

#include "core/common/json_strict.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/record/json_reader.hpp"

namespace corvane {

nlohmann::json parse_json_strict(std::string_view text) {
    rec::JsonReader reader(text);
    reader.refuse_repeated_members();
    nlohmann::json out;
    try {
        reader.any_value(&out);
        reader.finish();
    } catch (const rec::JsonFault& fault) {
        // A repeated member is named alone; a syntax fault keeps its place in the text.
        throw Error(fault.kind() == rec::JsonFault::Kind::Record ? fault.message() : std::string(fault.what()));
    }
    return out;
}

nlohmann::json try_parse_json_strict(std::string_view text) {
    try {
        return parse_json_strict(text);
    } catch (const Error&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace corvane

// A free JSON value read strictly: a member given twice in one object is refused instead of being
// kept silently. For JSON that no record describes; records read through their field tables
// (record/record_io.hpp). The reading is the record layer's JSON reader (record/json_strict.cpp).
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace corvane {

// Parses one JSON text (only white space may follow it). Throws Error("duplicate field `<name>`")
// when an object holds a member twice, and Error with the reader's message and place on a syntax
// error. Objects and arrays nest at most 127 levels deep.
nlohmann::json parse_json_strict(std::string_view text);

// The same for callers that only ask whether the text read: what parse_json_strict refuses gives a
// discarded value (is_discarded()), as nlohmann::json::parse(text, nullptr, false) would.
nlohmann::json try_parse_json_strict(std::string_view text);

}  // namespace corvane

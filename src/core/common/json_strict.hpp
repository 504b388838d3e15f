// A JSON reader that refuses what the ordinary parser lets through silently: a member given twice in
// one object. Records read from files and requests go through it.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace corvane {

// Parses one JSON text (only white space may follow it). Throws Error("duplicate field `<name>`")
// when an object holds a member twice, and Error with the parser's message on a syntax error.
nlohmann::json parse_json_strict(std::string_view text);

}  // namespace corvane

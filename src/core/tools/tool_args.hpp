// Reading a built-in tool call's arguments. No reader but the coordinate's fails: a missing member,
// one of another JSON kind, or arguments that are not an object all give the empty text, the tool's
// default or false, so that a call is never refused for an ill-typed argument alone. A coordinate
// that cannot be read refuses the call instead: the pointer would act somewhere else.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// The member's text when it is a JSON string; else the empty text.
std::string arg_text(const nlohmann::json& args, std::string_view name);
// A JSON number written as a whole number from 0 to 2^64-1; else `fallback`.
uint64_t arg_count(const nlohmann::json& args, std::string_view name, uint64_t fallback);
// A JSON number written as a whole number from -2^63 to 2^63-1; else `fallback`.
int64_t arg_signed_count(const nlohmann::json& args, std::string_view name, int64_t fallback);
// JSON true or false; else `fallback`.
bool arg_flag(const nlohmann::json& args, std::string_view name, bool fallback);
// A JSON number, or a JSON string that reads as a decimal number (a "+" before it allowed), as a
// 64-bit float; 0 when the member is missing. Anything else, null included, throws Error naming it.
double arg_coordinate(const nlohmann::json& args, std::string_view name);

}  // namespace corvane

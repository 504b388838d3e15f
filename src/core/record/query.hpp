// Query strings: split and decoded as application/x-www-form-urlencoded, then read into a query
// record or taken as a free map of names to texts.
//
// A query record that does not read is refused with a body refusal (json_body.hpp), 400 "Failed to deserialize query
// string: <message>", the message without path or place: "missing field `x`", "duplicate field `x`",
// "provided string was not `true` or `false`" or one of the integer texts.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Every name of the query string with its value; a later value of a name replaces an earlier one.
// Never fails.
std::map<std::string, std::string> read_query_map(std::string_view query);

// The query string read into the query record R. Instantiated beside each record's field table.
template <class R>
R read_query(std::string_view query);

// The conversions of query values, failing with the refusal above.
// "true" or "false" ("1" also true when `one_is_true`).
bool query_bool(std::string_view value, bool one_is_true = false);
// An optional sign and decimal digits within the signed 64-bit range.
int64_t query_i64(std::string_view value);
// An optional "+" and decimal digits within the unsigned 64-bit range.
uint64_t query_u64(std::string_view value);
[[noreturn]] void refuse_query(const std::string& message);

}  // namespace corvane

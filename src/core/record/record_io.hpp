// Reading and writing records (CVN_RECORD field tables) as TOML documents and as JSON.
//
// Reading skips keys a record does not know, gives missing keys their defaults, refuses a missing
// required key ("missing field `x`"), a value of the wrong type ("invalid type: ...") and a number
// out of range ("invalid value: ..."), all or nothing. Writing puts the members in declared order
// and leaves absent optional values out.
//
// Each template is instantiated beside the record's field table, in the record's own area.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// Any record as a TOML document of its own (its members at the top level). Read errors carry
// "TOML parse error at line L, column C" and the place.
template <class R>
R record_from_toml(std::string_view text);
template <class R>
std::string record_to_toml(const R& record);

// The record as record_to_toml writes it, keeping what `before`, the document it replaces, holds
// that the record does not know: a newer copy of the program may have written settings this one
// does not know, and a rewrite here (which peer sync may carry to that copy) must not take them
// away. Kept are every key the record has no field for, with its value, after the record's own
// members, at the top and inside the tables of the record's members that are records themselves
// (an optional one too), inside the entries of a map of records that the map still has (matched by
// name), and inside the entries of a list of records matched by their `id` text (an id held by one
// entry alone on each side; the entries of other lists keep nothing). A key the record has a field
// for comes from the record alone, so one it now leaves out stays out with all it held. A document
// that does not parse as TOML (or an empty one) keeps nothing. Fails as record_to_toml does.
template <class R>
std::string record_to_toml_over(const R& record, std::string_view before);

// Writes the record as the TOML document at `file` (record_to_toml_over the document that stood
// there, through a temporary file of its own and a rename, mode 0644). Throws Error when the
// document there cannot be read or the write fails; the file then stays as it was.
template <class R>
void write_record_toml_file(const std::filesystem::path& file, const R& record);

// Any record from JSON text: members in any order, unknown ones ignored, null counting as absent
// for optional members, a member given twice refused with "duplicate field `x`".
template <class R>
R record_from_json_text(std::string_view text);
template <class R>
R record_from_json(const nlohmann::json& value);
// Any record as a JSON object with its members in declared order.
template <class R>
nlohmann::ordered_json record_to_json(const R& record);

// One whole JSON text holding a T, read straight from the text (defined in record_codec.hpp, so
// instantiated where that is included). A fault throws Error with the member path in front.
template <class T>
T read_json_document(std::string_view text);

}  // namespace corvane

// Reading and writing the settings records as TOML files and as JSON values.
//
// Reading skips keys a record does not know, gives missing keys their defaults, refuses a missing
// required key ("missing field `x`"), a value of the wrong type ("invalid type: ...") and a number
// out of range ("invalid value: ..."), all or nothing. Writing puts the members in declared order
// and leaves absent optional values out.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

// The whole of config.toml. Errors carry "TOML parse error at line L, column C" and the place.
AppConfig app_config_from_toml(std::string_view text);
// Fails only with "out-of-range value for u64 type" (a u64 above what TOML can hold).
std::string app_config_to_toml(const AppConfig& config);

AgentSpec agent_spec_from_toml(std::string_view text);
std::string agent_spec_to_toml(const AgentSpec& spec);

ProjectSpec project_spec_from_toml(std::string_view text);
std::string project_spec_to_toml(const ProjectSpec& spec);

// Any record as a TOML document of its own (its members at the top level).
template <class R>
R record_from_toml(std::string_view text);
template <class R>
std::string record_to_toml(const R& record);

// Any record from JSON text: members in any order, unknown ones ignored, null counting as absent
// for optional members, a member given twice refused with "duplicate field `x`".
template <class R>
R record_from_json_text(std::string_view text);
template <class R>
R record_from_json(const nlohmann::json& value);
// Any record as a JSON object with its members in declared order.
template <class R>
nlohmann::ordered_json record_to_json(const R& record);

// The download registry's entry, as the API hands it out (members sorted by name).
nlohmann::json download_state_to_json(const DownloadState& state);

}  // namespace corvane

// The built-in tools as models see them: the eight groups (files, shell, ssh, browser, email,
// memory, time, desktop) with their names, descriptions and argument schemas, the skills load tool,
// the group list of an agent granted every tool, and the e-mail account a call acts on.
//
// Pure functions of their inputs: nothing is cached, nothing fails except `email_account_by_id`.
// Schemas keep their members in ascending byte order of the keys.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/providers/provider.hpp"

namespace corvane {

struct BuiltinContext;

// One definition: name "builtin__<group>__<tool>", the description unchanged, parameters
// {"properties": properties, "required": [...], "type": "object"}.
ToolDef builtin_tool_def(std::string_view group, std::string_view tool, std::string_view description,
                         const nlohmann::json& properties, const std::vector<std::string>& required);

// The definitions of one group in table order; empty for a name that is none of the eight
// (compared exactly). Only "email" reads the context (the enabled accounts named in two texts).
std::vector<ToolDef> builtin_tool_group(const BuiltinContext& context, std::string_view group);

// builtin__skills__load.
ToolDef skills_load_tool();

// files, media, desktop, time, browser, phone, email, shell, ssh, memory; without email when no
// e-mail account is enabled.
std::vector<std::string> available_builtin_groups(const BuiltinContext& context);

// The enabled account with that id; else throws "no enabled email account '<id>'; accounts: <all ids>".
EmailAccount email_account_by_id(const BuiltinContext& context, std::string_view id);

}  // namespace corvane

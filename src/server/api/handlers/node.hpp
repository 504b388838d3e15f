// Node information and the access check: GET /api/node, GET /api/auth/check, GET /api/selftest.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

// The folder where removable media appear: "/media/<USER>" when that folder exists, else "/media".
std::string media_dir_for(const std::optional<std::string>& user);

// The self-test's log text: the pairs as {"name": "value", ...} in name order, quotes, backslashes
// and control characters escaped.
std::string selftest_text(const std::vector<std::pair<std::string, std::string>>& pairs);

http::Answer get_node(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer get_auth_check(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer get_selftest(http::Request& request);

}  // namespace corvane

// Server settings, reload and the interface's log line: POST /api/config/server, POST /api/reload,
// POST /api/log.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct AppConfig;
struct ServerSettings;
struct LogLine;

// The configuration with the server settings applied: the server section becomes the effective one
// with the given members replaced; compact_at is capped at 95.
AppConfig apply_server_settings(const AppConfig& config, const ServerSettings& settings);

// The log text of an interface line: its first 400 characters, control characters escaped
// ("\n", "\r", "\t", else "\u{XX}").
std::string interface_log_text(std::string_view line);

http::Answer set_server_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ServerSettings body, http::Request& request);
http::Answer reload_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer write_log_line(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LogLine body,
                            http::Request& request);

}  // namespace corvane

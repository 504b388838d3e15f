#include "server/api/handlers/settings.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_records.hpp"
#include "core/config/config_file.hpp"
#include "core/record/json_body.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "server/api/answers.hpp"
#include "server/api/http_core.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

constexpr std::size_t kLogLineChars = 400;

// The code point at `i` and its length; a byte that begins no character counts as itself (the line
// comes from a JSON body, so it is UTF-8 already).
std::pair<uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    std::size_t next = i;
    if (auto cp = utf8_decode(s, next)) return {static_cast<uint32_t>(*cp), next - i};
    return {static_cast<unsigned char>(s[i]), 1};
}

}  // namespace

AppConfig apply_server_settings(const AppConfig& config, const ServerSettings& settings) {
    AppConfig out = config;
    ServerConfig server = effective_server_config(config);
    if (settings.bind) server.bind = *settings.bind;
    if (settings.port) server.port = *settings.port;
    if (settings.require_auth) server.require_auth = *settings.require_auth;
    if (settings.compact_at) out.compact_at = std::min<uint8_t>(*settings.compact_at, 95);
    out.server = server;
    return out;
}

std::string interface_log_text(std::string_view line) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line.size() && chars < kLogLineChars; ++chars) {
        auto [cp, len] = decode_at(line, i);
        if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
            out += fmt::format("\\u{{{:x}}}", cp);
        else
            out.append(line.substr(i, len));
        i += len;
    }
    return out;
}

http::Answer set_server_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                 ServerSettings body, http::Request&) {
    if (body.bind) {
        // A bind the node could not listen on would keep it from starting again: it is tried on a free
        // port first, and refused with nothing saved when that fails.
        auto check = [bind = *body.bind] {
            try {
                http::check_bind_usable(bind);
            } catch (const std::exception& e) {
                throw Error("cannot listen on " + bind + ": " + e.what(), 400);
            }
        };
        co_await run_blocking(*node->blocking, std::move(check));
    }
    // The change is made to a copy and put in force only once config.toml holds it.
    auto change = [body](AppConfig& config) {
        config = apply_server_settings(config, body);
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(change));
    co_await std::move(step);
    co_return http::json_response(record_to_json(NoteAnswer{"bind and port apply on next start"}));
}

http::Answer reload_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    auto step = reload_engine_settings(state, *node->blocking);
    co_await std::move(step);
    co_return http::ok_response();
}

http::Answer write_log_line(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState>, LogLine body, http::Request&) {
    spdlog::warn("interface: {}", interface_log_text(body.line));
    co_return http::ok_response();
}

// The routes of this area.
void add_settings_routes(NodeRoutes& routes) {
    routes.post<LogLine>("/api/log", write_log_line);
    routes.post("/api/reload", reload_settings, fails_400);
    routes.post<ServerSettings>("/api/config/server", set_server_settings, fails_400);
}

}  // namespace corvane

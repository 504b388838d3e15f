// The request bodies of the node-administration routes: a line for the log, a named secret, a new
// access key, a tool server's settings, the web tools' reach, the server settings, a link to open and a storage clean-up.
// Each reads with read_json_body<R>() (record/json_body.hpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/config/records.hpp"

namespace corvane {

// POST /api/log
struct LogLine {
    std::string line;  // required
    bool operator==(const LogLine&) const = default;
};

// POST /api/secrets
struct SetSecret {
    std::string name;   // required
    std::string value;  // required
    bool operator==(const SetSecret&) const = default;
};

// POST /api/auth/keys
struct CreateKey {
    std::string label;  // required
    bool operator==(const CreateKey&) const = default;
};

// POST /api/mcp: a tool server's settings under an id (made into a slug before it is stored).
struct UpsertMcp {
    std::string id;          // required
    McpServerConfig config;  // required
    bool operator==(const UpsertMcp&) const = default;
};

// GET and POST /api/tools/web-reach: whether the web tools may reach this computer and its local
// network (`[tools] web_local`).
struct WebReachSetting {
    bool web_local = false;  // required
    bool operator==(const WebReachSetting&) const = default;
};

// POST /api/config/server: a member that is none leaves its setting as it is.
struct ServerSettings {
    std::optional<std::string> bind;
    std::optional<uint16_t> port;
    std::optional<uint8_t> compact_at;  // stored capped at 95; 0 turns summarising off
    std::optional<bool> require_auth;
    bool operator==(const ServerSettings&) const = default;
};

// POST /api/open-url
struct OpenUrl {
    std::string url;  // required
    bool operator==(const OpenUrl&) const = default;
};

// POST /api/storage/clear: a leftover of a stopped runtime install when `leftover` is not empty, else
// the cache folder `dir`.
struct StorageClear {
    std::string dir;
    std::string leftover;
    bool operator==(const StorageClear&) const = default;
};

}  // namespace corvane

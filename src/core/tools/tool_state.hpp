// What the tools of a turn work from, built by the engine from the settings when it loads and again
// after every settings change (a new value replaces the old one whole; turns keep the one they
// started with).
//
// McpHub: the tool servers' settings, the secrets their references name, and the cache of open
// connections. The cache's mutex guards `connections` only and is held for a look-up, an insertion
// or a removal, never while connecting or waiting on a server. When the last holder of a hub lets
// it go, its cached connections are closed (a stdio server's process ends).
//
// BuiltinContext: the settings the built-in tools read.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

namespace fs = std::filesystem;

class McpConnection;
class GoogleSignIns;
class HttpClient;
class BlockingPool;
struct BuiltinContext;
struct CommandSandbox;

struct McpHub {
    fs::path data_dir;                                // where the managed runtimes live
    std::map<std::string, McpServerConfig> servers;  // the configuration's `mcp` section
    Secrets secrets;                                  // for "secret:<name>" references
    // The engine state's HTTP client, which servers reached over HTTP are spoken to through.
    std::shared_ptr<HttpClient> http_client;
    // How long the tool catalogue waits for one server to connect and list its tools.
    std::chrono::milliseconds answer_limit{60000};
    // How long one tool call waits for its server's answer: a server that never answers would hold
    // the turn (and its Stop, which waits for the running call) for good.
    std::chrono::milliseconds call_limit{600000};

    std::mutex connections_mutex;
    std::map<std::string, std::shared_ptr<McpConnection>> connections;  // by server id
};

// Built-in tools a subsystem above the tools carries out (the connectors' e-mail and calendar
// tools): whether it has the tool of a group, and one call of it, answered as run_builtin_tool's.
struct BuiltinToolSet {
    std::function<bool(std::string_view group, std::string_view tool)> has;
    std::function<boost::asio::awaitable<std::string>(std::string tool, nlohmann::json args, const BuiltinContext& context,
                                                      BlockingPool& blocking)>
        run;
};

struct BuiltinContext {
    std::vector<std::string> roots;  // the folders the file tools may use, "~/" expanded
    fs::path account_dir;
    fs::path data_dir;
    std::chrono::seconds shell_timeout{120};  // how long a shell command may run; no setting
    // How long the browser tools wait for a page to load; no setting.
    std::chrono::milliseconds page_timeout{30000};
    // `[tools] web_local`: the web tools may reach loopback and private addresses (never this node).
    bool web_local = false;
    // The port this node listens on (0 until the node has started), which the web tools never reach
    // on this computer's own addresses. Read when a tool runs; the node writes it.
    std::shared_ptr<const std::atomic<uint16_t>> node_port;
    // The fetch tool's client (web_fetch_client, core/tools/browser_tools.hpp), made with this
    // context from `web_local` and `node_port`: unlike the engine state's client it never goes
    // through a proxy and checks every connection against what the web tools may reach.
    std::shared_ptr<HttpClient> web_client;
    std::shared_ptr<const AppPaths> app_paths;
    std::map<std::string, EmailAccount> email_accounts;
    std::map<std::string, CalendarAccount> calendar_accounts;
    Secrets secrets;
    // The node's Google sign-ins (pending states, access tokens), for accounts signed in with Google.
    std::shared_ptr<GoogleSignIns> google;
    // Whether the sandbox of agents' commands was found to work (core/tools/command_sandbox.hpp);
    // none: it is checked before every command.
    std::shared_ptr<CommandSandbox> command_sandbox;
    // The tools of the subsystems above, tried after run_builtin_tool's own.
    std::vector<BuiltinToolSet> more_tools;
};

// The account's folders as the tools see them.
inline AppPaths tool_paths(const BuiltinContext& context) {
    return context.app_paths ? *context.app_paths : AppPaths{context.account_dir, context.data_dir};
}

}  // namespace corvane

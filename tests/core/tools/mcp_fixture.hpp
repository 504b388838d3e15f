// The tools tests' common ground: an io_context run by the test, a hub and context over temporary
// folders, and the python3 MCP server of tests/support started over HTTP on 127.0.0.1.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/process.hpp"
#include "core/providers/provider.hpp"
#include "core/tools/tool_state.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace corvane::test {

inline std::string fake_mcp_script() { return std::string(CORVANE_SOURCE_DIR) + "/tests/support/fake_mcp_server.py"; }

// The python3 server in HTTP mode, on a free port of 127.0.0.1; ended with the object.
class FakeMcpHttp {
public:
    explicit FakeMcpHttp(const TempDir& tmp, std::vector<std::pair<std::string, std::string>> env = {}) {
        port_file_ = (tmp / ("port-" + std::to_string(counter()++))).string();
        std::string script = fake_mcp_script();
        std::vector<std::string> args = {"python3", script, "http", port_file_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) vars.emplace_back(*e);
        for (auto& [k, v] : env) vars.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("python3 did not start");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(port_file_)) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the MCP server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        url_ = "http://127.0.0.1:" + read_file(port_file_) + "/mcp";
    }
    ~FakeMcpHttp() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& url() const { return url_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    pid_t pid_ = -1;
    std::string port_file_;
    std::string url_;
};

inline McpServerConfig http_server(const std::string& url) {
    McpServerConfig s;
    s.kind = McpServerKind::http;
    s.url = url;
    return s;
}

inline McpServerConfig stdio_server(std::vector<std::string> args = {"stdio"}) {
    McpServerConfig s;
    s.kind = McpServerKind::stdio;
    // The system's own python3 where there is one: a wrapper on PATH may change the environment.
    s.command = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    s.args = {fake_mcp_script()};
    for (auto& a : args) s.args.push_back(std::move(a));
    return s;
}

// Lines of a log file the fake server writes.
inline size_t count_lines(const fs::path& path, const std::string& prefix) {
    auto text = read_file_if_exists(path);
    size_t n = 0, pos = 0;
    if (!text) return 0;
    while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        if (text->compare(pos, prefix.size(), prefix) == 0) ++n;
        pos = nl == std::string::npos ? text->size() : nl + 1;
    }
    return n;
}

// What the tools tests share: a temp folder, an io_context, a blocking pool, a hub (its data folder
// in the temp folder) and a context. At the end the hub goes and no child process may be left.
class ToolsTest : public ::testing::Test {
public:
    TempDir tmp;
    IoLoop io;
    BlockingPool pool{2};
    std::shared_ptr<McpHub> hub = std::make_shared<McpHub>();
    std::shared_ptr<BuiltinContext> ctx = std::make_shared<BuiltinContext>();

    ToolsTest() {
        hub->data_dir = tmp / "data";
        hub->http_client = HttpClient::create();
    }

    void TearDown() override { end_hub(); }

    // Lets the hub go and waits until no child process of the tests is left.
    void end_hub() {
        hub.reset();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (live_child_process_count() > 0 && std::chrono::steady_clock::now() < until)
            io.settle(std::chrono::milliseconds(20));
        EXPECT_EQ(live_child_process_count(), 0u);
        // A closed connection's goodbye request may still be on its way; its answer must find the
        // io_context alive (settling ends as soon as no work is left).
        io.settle(std::chrono::seconds(2));
    }

    // What a settings reload does: a new hub with the same settings and no open connection.
    void reload() {
        auto fresh = std::make_shared<McpHub>();
        fresh->data_dir = hub->data_dir;
        fresh->servers = hub->servers;
        fresh->secrets = hub->secrets;
        fresh->http_client = hub->http_client;
        hub = std::move(fresh);
    }

    // A tool offered in a turn, by name alone.
    static ToolDef offered_tool(std::string name) { return ToolDef{std::move(name), "", nlohmann::json::object()}; }
};

}  // namespace corvane::test

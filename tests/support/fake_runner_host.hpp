// The model runner's host for tests: puts the fake llama-server (fake_llama_server.py) in the data
// folder's runtime/llama, runs it as a real child process, keeps its output lines, and answers the
// runner table's questions the way the runtimes module does. One runner at a time.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local/runner.hpp"

namespace corvane::test {

struct FakeRunnerTable;

class FakeRunnerHost {
public:
    // Installs the fake runner in <data_dir>/runtime/llama (unless `install` is false), reserves a
    // free loopback port for its whole life and hands the state a host over it, with fast readiness
    // polls.
    explicit FakeRunnerHost(LocalModelState& state, bool install = true);
    ~FakeRunnerHost();
    FakeRunnerHost(const FakeRunnerHost&) = delete;
    FakeRunnerHost& operator=(const FakeRunnerHost&) = delete;

    // Writes runtime/llama/fake.json (see fake_llama_server.py).
    void configure(const nlohmann::json& settings) const;
    // Each start's arguments, from runtime/llama/calls.jsonl.
    std::vector<std::vector<std::string>> calls() const;
    // Each chat request's body, from runtime/llama/requests.jsonl.
    std::vector<nlohmann::json> requests() const;

    // What the install does: called by ensure_runtime; throws to fail it.
    void on_ensure_runtime(std::function<void()> install) const { *install_ = std::move(install); }

private:
    std::filesystem::path llama_dir_;
    // A socket bound to the runner's port and never listening: no other server of this computer is
    // given the port while the host lives (a bind to port 0 never shares a bound port), yet the fake
    // runner, which binds with SO_REUSEADDR as well, can listen on it, and a connection while it does
    // not is refused.
    int port_holder_ = -1;
    std::shared_ptr<FakeRunnerTable> table_;
    std::shared_ptr<std::function<void()>> install_ = std::make_shared<std::function<void()>>();
};

}  // namespace corvane::test

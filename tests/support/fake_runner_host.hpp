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
    // Installs the fake runner in <data_dir>/runtime/llama (unless `install` is false), picks a free
    // loopback port and hands the state a host over it, with fast readiness polls.
    explicit FakeRunnerHost(LocalModelState& state, bool install = true);
    ~FakeRunnerHost();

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
    std::shared_ptr<FakeRunnerTable> table_;
    std::shared_ptr<std::function<void()>> install_ = std::make_shared<std::function<void()>>();
};

}  // namespace corvane::test

#include "support/fake_engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/common/files.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

FakeEngine::FakeEngine(const fs::path& data_dir, const fs::path& work, Kind kind) : work_(work) {
    fs::create_directories(work_);
    port_ = free_loopback_port();
    port_env_.emplace("MG_ENGINE_PORT", std::to_string(port_));
    const fs::path source(CORVANE_SOURCE_DIR);
    const fs::path bin = data_dir / "runtime" / "engine" / "bin";
    fs::create_directories(bin);
    std::string wrapper = "#!/bin/sh\n";
    if (kind == Kind::scripted) {
        // exec replaces the shell, so the process the caller started becomes the Python itself.
        wrapper += "FAKE_ENGINE_DIR='" + work_.string() + "' exec " + system_python() + " '" +
                   (source / "tests/support/fake_engine.py").string() + "' \"$@\"\n";
    } else {
        // No script is named here: the caller's own arguments choose it, and PYTHONPATH puts the
        // stub modules ahead of installed ones.
        wrapper += "CVN_STUB_DIR='" + work_.string() + "' PYTHONPATH='" + (source / "tests/engine/stubs").string() +
                   "' exec " + system_python() + " \"$@\"\n";
    }
    write_file(bin / "python", wrapper, 0755);
}

void FakeEngine::behave(const nlohmann::json& behaviour) const {
    write_file_atomic(work_ / "behaviour.json", behaviour.dump());
}

namespace {

// A file that does not exist yet gives an empty list, as before the first start; a line that is
// not JSON throws.
std::vector<nlohmann::json> lines_of(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace

std::vector<nlohmann::json> FakeEngine::requests() const {
    std::vector<nlohmann::json> out;
    for (auto& entry : lines_of(work_ / "requests.jsonl"))
        if (!entry.contains("start")) out.push_back(std::move(entry));
    return out;
}

std::vector<nlohmann::json> FakeEngine::starts() const {
    std::vector<nlohmann::json> out;
    for (auto& entry : lines_of(work_ / "requests.jsonl"))
        if (entry.contains("start")) out.push_back(std::move(entry["start"]));
    return out;
}

}  // namespace corvane::test

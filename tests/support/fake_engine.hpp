// The media and voice engine in the node's tests: the engine's Python of a data folder replaced by a
// small program, either the scripted stand-in tests/support/fake_engine.py or the real engine script
// (the scripts/cvn-media.py that install_scripts wrote) run by Debian's python3 with the stub model
// libraries of tests/engine/stubs. The engine's port is a free one of its own (MG_ENGINE_PORT, for
// the object's lifetime).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/system_python.hpp"

namespace corvane::test {

class FakeEngine {
public:
    enum class Kind { scripted, real_with_stubs };

    // Installs the stand-in as <data_dir>/runtime/engine/bin/python; its behaviour file and request
    // log live in `work` (made when missing).
    FakeEngine(const std::filesystem::path& data_dir, const std::filesystem::path& work,
               Kind kind = Kind::scripted);

    // Replaces the scripted behaviour (fake_engine.py's behaviour.json, or the stubs' file).
    void behave(const nlohmann::json& behaviour) const;
    // Every request the scripted stand-in received, in order, and its starts ({"start": ...}).
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> starts() const;
    uint16_t port() const { return port_; }
    const std::filesystem::path& work() const { return work_; }

private:
    std::filesystem::path work_;
    uint16_t port_ = 0;
    std::optional<ScopedEnv> port_env_;
};

}  // namespace corvane::test

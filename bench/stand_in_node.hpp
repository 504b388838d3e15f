// A node on 127.0.0.1 serving a fresh data folder whose one model provider, "fake", is the tests'
// local OpenAI-compatible stand-in; the folder is removed when it goes. For the benchmarks of whole
// chat turns.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/engine/engine.hpp"
#include "server/node.hpp"
#include "support/edit_config.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::bench {

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct StandInNode {
    explicit StandInNode(std::string folder) : root(std::move(folder)) {
        paths = resolve_data_folder(std::filesystem::path(root));
        test::edit_config(paths, [](AppConfig& c) { c.providers.clear(); });
        test::add_keyed_provider(paths, "fake", openai.base_url());
    }
    ~StandInNode() {
        node.reset();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    StandInNode(const StandInNode&) = delete;
    StandInNode& operator=(const StandInNode&) = delete;

    // Serves the data folder (its engine loaded now unless it already is).
    void start() {
        if (!engine) engine = load_engine(paths);
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, offline_node_options(), 2);
    }

    std::string root;
    test::FakeOpenAi openai;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;
};

}  // namespace corvane::bench

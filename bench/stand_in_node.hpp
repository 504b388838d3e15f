// A node on 127.0.0.1 serving a fresh data folder whose one model provider, "fake", is the tests'
// local OpenAI-compatible stand-in; the folder is removed when it goes. For the benchmarks of whole
// chat turns.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/common/files.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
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

    // "ann", a researcher with a 1.5 kB prompt, a memory and two skills: what a send reads of an agent.
    AgentEntry add_researcher() {
        AgentSpec spec;
        spec.name = "Ann";
        spec.role = "Researcher";
        spec.tools = {"builtin:files"};
        AgentEntry ann = create_agent(paths, "ann", spec, std::string(1500, 'p') + "\n");
        write_agent_memory(ann, "Likes short answers.\nWorks on the garden plan.\n");
        for (const char* skill : {"summarise", "plan"}) {
            create_dirs(ann.dir / "skills" / skill);
            write_file(ann.dir / "skills" / skill / "SKILL.md",
                       fmt::format("---\nname: {}\ndescription: how to {}\n---\nSteps.\n", skill, skill));
        }
        return ann;
    }

    // `chats` chats of "ann" with `messages` each, written in one go as a peer's; their ids in order.
    std::vector<std::string> add_chats(int chats, int messages) {
        const ChatStore& store = engine->chat_store;
        std::vector<std::string> ids;
        std::vector<MessageRow> rows;
        for (int c = 0; c < chats; ++c) {
            ids.push_back(store.create_session("ann", std::nullopt, "Plan", {"fake", "gpt-bench"}).id);
            for (int m = 0; m < messages; ++m) {
                MessageRow row;
                row.id = new_uuid_v4();
                row.session_id = ids.back();
                row.role = m % 2 ? "assistant" : "user";
                row.content = fmt::format("message {} of the garden plan, with a few more words in it", m);
                row.kind = "text";
                row.created_at = fmt::format("2026-01-01T00:{:02}:{:02}.{:06}+00:00", m / 60, m % 60, c);
                row.origin_node = store.node_id();
                rows.push_back(std::move(row));
            }
        }
        store.apply_peer_changes({}, rows, {});
        return ids;
    }

    std::string root;
    test::FakeOpenAi openai;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;
};

}  // namespace corvane::bench

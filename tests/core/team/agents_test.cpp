#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "core/team/agents.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "support/captured_log.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

AgentSpec spec_of(const std::string& name, const std::string& role = "") {
    AgentSpec spec;
    spec.name = name;
    spec.role = role;
    return spec;
}

using test::error_of;

using test::CapturedLog;

TEST(Agents, LoadAndScanReadTheFoldersAsTheyAre) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    EXPECT_TRUE(scan_agents(paths).empty());  // no agents folder: no agents, no error

    create_agent(paths, "research-bot", spec_of("Research Bot", "Finds things"));
    create_agent(paths, "Zeta", spec_of("Zeta"));
    create_dirs(tmp / "agents/broken");
    write_file(tmp / "agents/broken/agent.toml", "name = [");
    create_dirs(tmp / "agents/no-settings");
    write_file(tmp / "agents/stray.txt", "not an agent");

    AgentEntry bot = load_agent(paths, "Research Bot");
    EXPECT_EQ(bot.slug, "research-bot");
    EXPECT_EQ(bot.spec.role, "Finds things");
    EXPECT_EQ(bot.dir, tmp / "agents/research-bot");
    EXPECT_FALSE(bot.has_avatar);
    EXPECT_FALSE(bot.avatar_v);

    EXPECT_EQ(error_of([&] { load_agent(paths, "Nobody Here"); }), "no such agent: nobody-here");
    EXPECT_EQ(error_of([&] { load_agent(paths, "!!!"); }), "no such agent: ");
    std::string parse_error = error_of([&] { load_agent(paths, "broken"); });
    EXPECT_EQ(parse_error.find("no such agent"), std::string::npos);
    EXPECT_NE(parse_error, "(no error)");

    CapturedLog log;
    std::vector<AgentEntry> agents = scan_agents(paths);
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].slug, "research-bot");
    EXPECT_EQ(agents[1].slug, "zeta");  // created through slugify
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning skipping agent at " + (tmp / "agents/broken").string() + ": ", 0), 0u);

    // Byte order of the folder names: upper case first.
    create_dirs(tmp / "agents/Upper");
    write_file(tmp / "agents/Upper/agent.toml", "name = \"Upper\"\n");
    agents = scan_agents(paths);
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].slug, "Upper");

    TempDir other;
    write_file(other / "agents", "a file");
    EXPECT_THROW(scan_agents(AppPaths{other.path(), other.path()}), Error);
}

TEST(Agents, CreateWritesDefaultsOnceAndRewritesOnlyWhatItIsGiven) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    AgentEntry ada = create_agent(paths, "Ada", spec_of("Ada", "Researcher"));
    EXPECT_EQ(ada.slug, "ada");
    EXPECT_EQ(read_file(tmp / "agents/ada/prompt.md"), "You are Ada, Researcher.\n");
    EXPECT_EQ(read_file(tmp / "agents/ada/memory.md"), "");

    write_file(tmp / "agents/ada/memory.md", "- likes tea\n");
    write_file(tmp / "agents/ada/prompt.md", "Hand-written.\n");
    AgentSpec changed = spec_of("Ada Lovelace", "Analyst");
    changed.tools = {"skill:*"};
    AgentEntry again = create_agent(paths, "ada", changed);
    EXPECT_EQ(again.spec, changed);
    EXPECT_EQ(load_agent(paths, "ada").spec, changed);
    EXPECT_EQ(read_file(tmp / "agents/ada/prompt.md"), "Hand-written.\n");
    EXPECT_EQ(read_file(tmp / "agents/ada/memory.md"), "- likes tea\n");

    create_agent(paths, "ada", changed, std::string("New prompt"));
    EXPECT_EQ(read_file(tmp / "agents/ada/prompt.md"), "New prompt");
    EXPECT_EQ(read_file(tmp / "agents/ada/memory.md"), "- likes tea\n");
    // No temporary file is left beside them.
    EXPECT_EQ(list_dir_sorted(tmp / "agents/ada"),
              (std::vector<fs::path>{tmp / "agents/ada/agent.toml", tmp / "agents/ada/memory.md", tmp / "agents/ada/prompt.md"}));

    // A slug with no ASCII letter or digit makes a new agent in the first free "agent-<n>": a folder
    // there, even one that does not load, is never written over.
    create_dirs(tmp / "agents/agent");
    AgentEntry other = create_agent(paths, " !! ", spec_of("Мария"));
    EXPECT_EQ(other.slug, "agent-2");
    EXPECT_EQ(other.spec.name, "Мария");
    EXPECT_EQ(list_dir_sorted(tmp / "agents/agent"), std::vector<fs::path>{});
}

TEST(Agents, PictureIsFoundInOrderAndANewOneReplacesEveryOldOne) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    AgentEntry agent = create_agent(paths, "wren", spec_of("Wren"));
    write_file(agent.dir / "avatar.jpg", "jpg");
    write_file(agent.dir / "avatar.png", "png");
    AgentEntry loaded = load_agent(paths, "wren");
    EXPECT_TRUE(loaded.has_avatar);
    EXPECT_EQ(find_agent_avatar(loaded), agent.dir / "avatar.png");
    struct stat st;
    ASSERT_EQ(::stat((agent.dir / "avatar.png").c_str(), &st), 0);
    EXPECT_EQ(loaded.avatar_v, uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000);

    // A picture copied in with an upper-case extension is stored under the name that is looked for,
    // and no older picture is left to hide it.
    write_file(agent.dir / "avatar.WEBP", "old");
    EXPECT_EQ(write_agent_avatar(agent, "JPEG", "new"), agent.dir / "avatar.jpeg");
    EXPECT_EQ(find_agent_avatar(load_agent(paths, "wren")), agent.dir / "avatar.jpeg");
    EXPECT_EQ(read_file(agent.dir / "avatar.jpeg"), "new");
    for (const char* gone : {"avatar.png", "avatar.jpg", "avatar.WEBP"}) EXPECT_FALSE(fs::exists(agent.dir / gone));
    EXPECT_TRUE(fs::exists(agent.dir / "agent.toml"));

    EXPECT_EQ(write_agent_avatar(agent, "", "x"), agent.dir / "avatar.png");
    EXPECT_FALSE(fs::exists(agent.dir / "avatar.jpeg"));
    for (const char* bad : {"gif", "../png", "png/x"}) {
        EXPECT_THROW(write_agent_avatar(agent, bad, "x"), Error) << bad;
    }
    EXPECT_EQ(read_file(agent.dir / "avatar.png"), "x");

    remove_avatars_in(agent.dir);
    AgentEntry bare = load_agent(paths, "wren");
    EXPECT_FALSE(bare.has_avatar);
    EXPECT_FALSE(bare.avatar_v);
}

TEST(Agents, AllowedModels) {
    struct Case {
        Texts allowed;
        const char* model;
        bool admitted;
    };
    const Case cases[] = {
        {{}, "anything/at-all", true},
        {{"openai/*"}, "openai/gpt-4o", true},
        {{"openai/*"}, "openai", false},
        {{"openai/*"}, "openaix/gpt", false},
        {{"openai/*"}, "openai/", true},
        {{"*"}, "*", true},
        {{"*"}, "openai/gpt-4o", false},
        {{"anthropic/claude", "local/*"}, "anthropic/claude", true},
        {{"anthropic/claude", "local/*"}, "anthropic/claude-2", false},
        {{"anthropic/claude", "local/*"}, "local/qwen.gguf", true},
    };
    for (const Case& c : cases) {
        AgentEntry agent;
        agent.spec.allowed_models = c.allowed;
        EXPECT_EQ(list_admits(agent, c.model), c.admitted) << c.model;
    }
}

TEST(Agents, JsonFormsKeepTheirOrder) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    AgentEntry a = create_agent(paths, "a", spec_of("Alpha"));

    nlohmann::ordered_json json = agent_entry_to_json(a);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "spec", "dir", "has_avatar"}));
    EXPECT_EQ(json["spec"]["name"], "Alpha");
    write_agent_avatar(a, "svg", "<svg/>");
    EXPECT_TRUE(agent_entry_to_json(load_agent(paths, "a")).contains("avatar_v"));

    // A folder whose name is not UTF-8 is still written as JSON text.
    a.dir = "/tmp/caf\xFF";
    EXPECT_EQ(agent_entry_to_json(a)["dir"], "/tmp/caf\xEF\xBF\xBD");
}

// Changes made at once, each adding a tool through update_agent_spec, and a whole-settings save in
// the middle as the agent's page makes it: the save replaces what was answered before it and every
// change answered after it is kept. Each change notes its place in the order while it runs.
TEST(Agents, ChangesAtOnceKeepEveryAnsweredOne) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    create_agent(paths, "ada", spec_of("Ada"));
    constexpr int threads = 4, rounds = 25;
    std::atomic<int> order{0};
    std::vector<std::vector<int>> places(threads, std::vector<int>(rounds, -1));
    int before_save = 0, after_save = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r)
                EXPECT_TRUE(update_agent_spec(paths, "ada", [&](AgentSpec& spec) {
                    places[t][r] = order.fetch_add(1);
                    spec.tools.push_back("tool-" + std::to_string(t) + "-" + std::to_string(r));
                    return true;
                }));
        });
    workers.emplace_back([&] {
        while (order.load() < threads * rounds / 3) std::this_thread::yield();
        before_save = order.load();
        create_agent(paths, "ada", spec_of("Ada", "edited"));
        after_save = order.load();
    });
    for (std::thread& w : workers) w.join();

    const AgentSpec spec = load_agent(paths, "ada").spec;
    EXPECT_EQ(spec.role, "edited");
    for (int t = 0; t < threads; ++t)
        for (int r = 0; r < rounds; ++r) {
            const std::string tool = "tool-" + std::to_string(t) + "-" + std::to_string(r);
            const bool kept = std::find(spec.tools.begin(), spec.tools.end(), tool) != spec.tools.end();
            if (places[t][r] >= after_save) EXPECT_TRUE(kept) << tool;
            if (places[t][r] < before_save) EXPECT_FALSE(kept) << tool;
        }
    EXPECT_GE(spec.tools.size(), static_cast<size_t>(threads * rounds - after_save));
}

// Two agents renamed at the same moment to one name, each save refusing a name another agent has (as
// the agents API refuses it): Bo's name is checked and passes, and Ada's rename comes before Bo's is
// written. Asked under the agents' lock, Bo's check is one step with its writing: Ada's save waits
// for the lock, then its own check sees Bo's new name and refuses. Ada's save runs on a thread of its
// own; the check goes on once Ada's save is done or waits for the lock.
TEST(Agents, TwoRenamesAtOnceToOneNameSaveOne) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    create_agent(paths, "ada", spec_of("Ada"));
    create_agent(paths, "bo", spec_of("Bo"));
    auto taken_by_other = [&paths](const std::string& own) {
        for (const AgentEntry& agent : scan_agents(paths))
            if (agent.slug != own && agent.spec.name == "Cy") return true;
        return false;
    };
    std::optional<AgentEntry> ada_saved;
    std::thread ada_save;
    auto bo_refused = [&] {
        const bool taken = taken_by_other("bo");
        std::promise<void> arrived;
        ada_save = std::thread([&] {
            auto rename_ada = [&] {
                ada_saved = save_existing_agent(paths, "ada", spec_of("Cy"), [&] { return taken_by_other("ada"); });
            };
            std::unique_lock free(agent_files_mutex(), std::try_to_lock);
            if (free) {
                free.unlock();
                rename_ada();
                arrived.set_value();
            } else {
                arrived.set_value();
                rename_ada();
            }
        });
        arrived.get_future().wait();
        return taken;
    };
    const std::optional<AgentEntry> bo_saved = save_existing_agent(paths, "bo", spec_of("Cy"), bo_refused);
    ada_save.join();

    ASSERT_TRUE(bo_saved);
    EXPECT_EQ(bo_saved->spec.name, "Cy");
    EXPECT_FALSE(ada_saved);
    EXPECT_EQ(load_agent(paths, "ada").spec.name, "Ada");
    EXPECT_EQ(load_agent(paths, "bo").spec.name, "Cy");
}

// A change leaves alone an agent that is missing or does not load, and what `change` answers decides
// whether anything is written.
TEST(Agents, UpdateSpecChangesOnlyAnAgentThatLoads) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    auto add_tool = [](AgentSpec& spec) {
        spec.tools.push_back("web");
        return true;
    };
    EXPECT_FALSE(update_agent_spec(paths, "ghost", add_tool));
    EXPECT_FALSE(exists_itself(agent_dir(paths, "ghost")));
    create_dirs(tmp / "agents/broken");
    write_file(tmp / "agents/broken/agent.toml", "name = [");
    EXPECT_FALSE(update_agent_spec(paths, "broken", add_tool));
    EXPECT_EQ(read_file(tmp / "agents/broken/agent.toml"), "name = [");

    create_agent(paths, "ada", spec_of("Ada"), std::string("Be kind."));
    EXPECT_TRUE(update_agent_spec(paths, "ada", [](AgentSpec& spec) {
        spec.role = "unsaved";
        return false;
    }));
    EXPECT_EQ(load_agent(paths, "ada").spec.role, "");
    EXPECT_TRUE(update_agent_spec(paths, "Ada", add_tool));
    const AgentEntry ada = load_agent(paths, "ada");
    EXPECT_EQ(ada.spec.tools, Texts{"web"});
    EXPECT_EQ(read_file(ada.dir / "prompt.md"), "Be kind.");
}

// A newer copy of the program writes settings this one does not know, and peer sync brings its
// agent.toml here whole. A rewrite here keeps them after the settings this copy writes (or sync would
// carry their loss back to that copy), while a setting this copy knows comes from the agent alone: one
// taken away stays away.
TEST(Agents, RewritesKeepTheSettingsOfANewerCopy) {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    create_dirs(tmp / "agents/ada");
    write_file(tmp / "agents/ada/agent.toml",
               "name = \"A\"\nfuture = \"x\"\nhome = \"pc-old\"\nlater = [1, 2]\n\n[future_table]\ndepth = 3\n");
    EXPECT_TRUE(update_agent_spec(paths, "ada", [](AgentSpec& spec) {
        spec.role = "Writer";
        spec.home.reset();
        return true;
    }));
    const std::string written =
        "name = \"A\"\nrole = \"Writer\"\nallowed_models = []\ntools = []\ncan_write_team_memory = false\n"
        "can_read_team_memory = true\ndirects = []\nsummary = \"\"\nfuture = \"x\"\nlater = [\n    1,\n    2,\n]\n\n"
        "[future_table]\ndepth = 3\n";
    EXPECT_EQ(read_file(tmp / "agents/ada/agent.toml"), written);
    EXPECT_EQ(load_agent(paths, "ada").spec.role, "Writer");

    // The person's own save of the whole agent keeps them too.
    AgentSpec saved = spec_of("A", "Editor");
    ASSERT_TRUE(save_existing_agent(paths, "ada", saved));
    const std::string text = read_file(tmp / "agents/ada/agent.toml");
    EXPECT_NE(text.find("role = \"Editor\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("future = \"x\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[future_table]\ndepth = 3\n"), std::string::npos) << text;
    EXPECT_EQ(list_dir_sorted(tmp / "agents/ada"),
              (std::vector<fs::path>{tmp / "agents/ada/agent.toml", tmp / "agents/ada/memory.md", tmp / "agents/ada/prompt.md"}));
}

}  // namespace
}  // namespace corvane

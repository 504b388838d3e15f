#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

class AgentFolders : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv home{"HOME", tmp.str()};
    std::string shared = (tmp / "Shared").string();
    BuiltinContext ctx;
    AgentSpec agent;

    void SetUp() override {
        create_dirs(tmp / "Shared" / "Reports");
        create_dirs(tmp / "SharedStuff");
        create_dirs(tmp / "outside");
        fs::create_symlink("/etc", tmp / "Shared" / "out");
        ctx.roots = {shared};
    }

    std::string resolve(const std::string& path) { return resolve_agent_path(ctx, agent, path); }
    std::string refusal(const std::string& path) { return error_of([&] { resolve(path); }); }
    std::string outside(const std::string& path, const std::string& folders) {
        return path + " is outside the folders this agent may use: " + folders;
    }
};

TEST_F(AgentFolders, NoFoldersAtAllOrNoneForTheAgent) {
    ctx.roots.clear();
    const std::string none = "No folders are shared with Corvane yet. The owner shares them in Settings › Folders.";
    EXPECT_EQ(refusal("a.txt"), none);
    agent.folders = std::vector<std::string>{shared};
    EXPECT_EQ(refusal("a.txt"), none);
    ctx.roots = {shared};
    agent.folders = std::vector<std::string>{};
    EXPECT_EQ(refusal("a.txt"),
              "This agent has no folders it may use. Choose some in the agent's settings, under Folders.");
}

TEST_F(AgentFolders, TheAgentsChoiceIsNarrowedToSharedFolders) {
    agent.folders = std::vector<std::string>{"~/Shared/Reports", "/srv/other", "~/SharedStuff"};
    EXPECT_EQ(agent_folders(ctx, agent), (std::vector<std::string>{shared + "/Reports"}));
    agent.folders.reset();
    EXPECT_EQ(agent_folders(ctx, agent), (std::vector<std::string>{shared}));
}

TEST_F(AgentFolders, PathsInsideAreJoinedAndKeptAsWritten) {
    EXPECT_EQ(resolve("notes.txt"), shared + "/notes.txt");
    EXPECT_EQ(resolve(""), shared + "/");
    EXPECT_EQ(resolve("~/Shared/a.txt"), shared + "/a.txt");
    EXPECT_EQ(resolve(shared + "/new/deeper/new.txt"), shared + "/new/deeper/new.txt");
    fs::create_symlink(tmp / "Shared" / "Reports", tmp / "Shared" / "link");
    EXPECT_EQ(resolve(shared + "/link/file.txt"), shared + "/link/file.txt");
}

TEST_F(AgentFolders, PathsOutsideAreRefusedByTheirRealPlace) {
    const std::string cases[] = {
        shared + "/out/passwd",       // a link that leads out
        shared + "/out/new/x",        // ... also below it, where nothing exists yet
        shared + "/../x.txt",         // ".." steps out
        shared + "/../.config/new/x",
        tmp.str() + "/SharedStuff/a",  // a name that merely begins like the folder
        "/etc/passwd",
    };
    for (const auto& path : cases) EXPECT_EQ(refusal(path), outside(path, shared)) << path;

    // A dangling link is judged by where it points, so nothing is written through it to outside.
    fs::create_symlink(tmp / "outside" / "new.txt", tmp / "Shared" / "dangling");
    EXPECT_EQ(refusal("dangling"), outside(shared + "/dangling", shared));
}

TEST_F(AgentFolders, SeveralFoldersAreTriedInOrder) {
    create_dirs(tmp / "a");
    create_dirs(tmp / "b");
    ctx.roots = {(tmp / "a").string(), (tmp / "b").string()};
    EXPECT_EQ(resolve((tmp / "b" / "x").string()), (tmp / "b" / "x").string());
    EXPECT_EQ(resolve("x"), (tmp / "a" / "x").string());
    EXPECT_EQ(refusal((tmp / "c" / "x").string()),
              outside((tmp / "c" / "x").string(), ctx.roots[0] + ", " + ctx.roots[1]));
}

}  // namespace
}  // namespace corvane

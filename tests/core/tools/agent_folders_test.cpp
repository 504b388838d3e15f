#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/config/shared_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "support/captured_log.hpp"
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

// The home folder holds the data folder, and the settings share the home folder (written before the
// rule, or by hand): every folder that meets the data folder is left out with a WARN line, and no
// path inside the data folder is placed, however it is reached.
TEST_F(AgentFolders, TheDataFolderIsOutOfReachWhateverTheFoldersSay) {
    const fs::path data = tmp / ".local" / "share" / "corvane";
    create_dirs(data / "accounts");
    fs::create_symlink(data, tmp / "Shared" / "data-link");
    fs::create_symlink(data / "accounts", tmp / "acc-link");
    ctx.data_dir = data;
    ctx.roots = {tmp.str(), data.string(), (data / "accounts").string(), (tmp / "acc-link").string(), shared};
    test::CapturedLog log;
    EXPECT_EQ(agent_folders(ctx, agent), std::vector<std::string>{shared});
    const std::string warned = "warning " + tmp.str() + " in [tools] roots is left out: the data folder cannot be "
                               "shared with agents\n";
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines().front(), warned);

    agent.folders = std::vector<std::string>{"~", "~/.local/share/corvane", "~/Shared"};
    EXPECT_EQ(agent_folders(ctx, agent), std::vector<std::string>{shared});

    const std::string refused(kPathInDataFolder);
    const std::string cases[] = {
        (data / "accounts" / "secrets.toml").string(),
        "~/.local/share/corvane/web-live/index.html",   // nothing there yet
        "data-link/accounts/config.toml",                // through a link in a shared folder
        shared + "/../.local/share/corvane",             // ".." on the way
        data.string(),
    };
    for (const auto& path : cases) EXPECT_EQ(refusal(path), refused) << path;
    EXPECT_EQ(resolve("notes.txt"), shared + "/notes.txt");
}

// The file tools check the file they opened, not only the path: a link in a shared folder that
// pointed at a plain folder when the path was checked and at the data folder when it was opened.
// The race itself is not run; its two moments are taken one after the other. Where the system names
// no open files (/proc hidden), the name a file was opened by stands for it only while it still
// leads to that very file: the same refusals hold.
TEST_F(AgentFolders, WhatIsOpenedIsCheckedWhereItReallyIs) {
    const fs::path data = tmp / ".local" / "share" / "corvane";
    create_dirs(data / "accounts" / "a");
    write_file(data / "accounts" / "a" / "secrets.toml", "key = 1");
    write_file(data / "notes.txt", "data");
    create_dirs(tmp / "Shared" / "plain" / "accounts" / "a");
    write_file(tmp / "Shared" / "plain" / "accounts" / "a" / "secrets.toml", "harmless");
    write_file(tmp / "Shared" / "plain" / "report.txt", "mine too");
    write_file(tmp / "Shared" / "notes.txt", "mine");
    write_file(tmp / "outside" / "report.txt", "not the agent's");
    fs::create_hard_link(data / "accounts" / "a" / "secrets.toml", tmp / "Shared" / "hard.toml");
    fs::create_directory_symlink(tmp / "Shared" / "plain", tmp / "Shared" / "swap");
    ctx.data_dir = data;

    const std::string through_link = shared + "/swap/accounts/a/secrets.toml";
    EXPECT_EQ(resolve(through_link), through_link);  // the check sees the plain folder
    fs::remove(tmp / "Shared" / "swap");
    fs::create_directory_symlink(data, tmp / "Shared" / "swap");  // swapped before the open
    // One that led outside when the file was opened, and back into the plain folder before the
    // opened file is checked.
    fs::create_directory_symlink(tmp / "outside", tmp / "Shared" / "flip");

    const std::string refused(kPathInDataFolder);
    struct Case {
        std::string path;
        int flags;
        std::string refusal;
    };
    const std::string allowed = "(no error)";
    const Case cases[] = {
        {shared + "/notes.txt", O_RDONLY, allowed},
        {shared + "/plain", O_RDONLY | O_DIRECTORY, allowed},
        {through_link, O_RDONLY, refused},
        {shared + "/swap/notes.txt", O_RDONLY, refused},
        {shared + "/swap/accounts", O_RDONLY | O_DIRECTORY, refused},
        {shared + "/hard.toml", O_RDONLY, refused},  // one of the data folder's files under another name
        {shared + "/out/hostname", O_RDONLY, outside(shared + "/out/hostname", shared)},
        {shared + "/flip/report.txt", O_RDONLY, outside(shared + "/flip/report.txt", shared)},
    };
    std::vector<unique_fd> opened;
    for (const Case& c : cases) {
        opened.emplace_back(::open(c.path.c_str(), c.flags | O_CLOEXEC));
        ASSERT_TRUE(opened.back()) << c.path;
    }
    fs::remove(tmp / "Shared" / "flip");
    fs::create_directory_symlink(tmp / "Shared" / "plain", tmp / "Shared" / "flip");

    const OpenedPlaces with_proc = OpenedPlaces::of(ctx, agent);
    const OpenedPlaces without_proc = OpenedPlaces::of(ctx, agent, tmp / "no-proc");
    for (const OpenedPlaces* places : {&with_proc, &without_proc}) {
        SCOPED_TRACE(places == &with_proc ? "with /proc" : "without /proc");
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.path);
            const int fd = opened[i].get();
            EXPECT_EQ(places->allows(fd, c.path), c.refusal == allowed);
            EXPECT_EQ(error_of([&] { places->check(fd, c.path, c.path); }), c.refusal);
        }
    }
    // What was allowed is read from the file opened.
    EXPECT_EQ(read_at(opened[0].get(), 0, 100), "mine");
}

TEST(SharedFolders, WhatMeetsTheDataFolder) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    create_dirs(data / "accounts");
    create_dirs(tmp / "data2");
    fs::create_symlink(data, tmp / "link");
    const std::pair<fs::path, bool> cases[] = {
        {tmp.path(), true},
        {data, true},
        {data / "accounts", true},
        {data / "accounts" / "new", true},
        {tmp / "link", true},
        {tmp / "link" / "accounts", true},
        {tmp / "data2", false},  // a name that merely begins like it
        {tmp / "data2" / ".." / "data", true},
        {"/etc", false},
    };
    for (const auto& [folder, meets] : cases) EXPECT_EQ(meets_data_folder(data, folder.string()), meets) << folder;
    EXPECT_FALSE(meets_data_folder({}, tmp.str()));  // no data folder known
    EXPECT_EQ(error_of([&] { refuse_data_folder_shares(data, {"/etc", tmp.str()}); }),
              "the data folder cannot be shared with agents");
}

}  // namespace
}  // namespace corvane

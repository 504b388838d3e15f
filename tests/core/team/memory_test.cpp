/*
 * Exercises two memory files in a real temporary folder: an agent's own memory.md and the
 * account's team-memory.md. Agents come from create_agent, entries go in through the append
 * functions, and results are read back through the read functions or straight from disk. The cases
 * cover trimming, a write that fails midway, links in place of the files, the right to write team
 * memory, and the joining of prompt, own memory and team memory into one block. Every test builds
 * its own Account, so no files are shared between tests.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/team/agents.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/team/memory.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// tmp has to stay declared before paths: members are initialised in declaration order, and paths
// reads tmp.path().
struct Account {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};

    AgentEntry agent(const std::string& name, bool can_write, bool can_read = true) {
        AgentSpec spec;
        spec.name = name;
        spec.can_write_team_memory = can_write;
        spec.can_read_team_memory = can_read;
        return create_agent(paths, name, spec, std::string());
    }
};

TEST(Memory, AgentAppendsDropTrailingWhiteSpaceOnly) {
    Account account;
    AgentEntry ada = account.agent("Ada", false);
    // Clears what agent creation may have put there, so the exact comparison below sees just the
    // two appends, the first of which has to create the file.
    fs::remove(ada.dir / "memory.md");
    append_agent_memory(ada, "- likes tea   ");
    append_agent_memory(ada, "  indented\n\n");
    // Trailing spaces and line ends go and one line end is put back, while leading spaces stay: "
    // indented\n\n" is stored as "  indented\n".
    EXPECT_EQ(read_agent_memory(ada), "- likes tea\n  indented\n");

    fs::remove_all(ada.dir);
    // An append does not bring back a missing agent folder but throws; the reads treat the missing
    // files as empty text.
    EXPECT_THROW(append_agent_memory(ada, "lost"), Error);
    EXPECT_EQ(read_agent_memory(ada), "");
    EXPECT_EQ(read_agent_prompt(ada), "");
}

// A disk that fills part-way through an append leaves no half entry for the next one to join.
TEST(Memory, AFailedAppendLeavesNothingOfItself) {
    Account account;
    AgentEntry ada = account.agent("Ada", true);
    append_agent_memory(ada, "- likes tea");
    append_team_memory(account.paths, ada, "deadline is Friday");
    const fs::path team = account.tmp / "team-memory.md";
    const std::string long_fact(4000, 'x');
    {
        // Room for a few bytes more in either file: the write stops short, then fails.
        test::FileSizeLimit limit(std::max(fs::file_size(ada.dir / "memory.md"), fs::file_size(team)) + 5);
        EXPECT_THROW(append_agent_memory(ada, long_fact), Error);
        EXPECT_THROW(append_team_memory(account.paths, ada, long_fact), Error);
        EXPECT_THROW(add_team_memory_fact(account.paths, long_fact), Error);
    }
    // Runs after the limit's scope has closed. A fragment left by a failed write would show up in
    // the exact comparisons below as stray x's or a joined line.
    append_agent_memory(ada, "- walks at noon");
    append_team_memory(account.paths, ada, "ship it");
    EXPECT_EQ(read_agent_memory(ada), "- likes tea\n- walks at noon\n");
    EXPECT_EQ(read_team_memory(account.paths), "- [Ada] deadline is Friday\n- [Ada] ship it\n");
}

// An agent can make memory.md or team-memory.md a link (its shell or file tools, or a folder brought
// in from elsewhere); remembering then must not write to wherever the link points.
TEST(Memory, AppendsRefuseALinkAtTheMemoryFile) {
    Account account;
    AgentEntry ada = account.agent("Ada", true);
    TempDir outside;
    const fs::path target = outside / "notes.txt";
    write_file(target, "outside\n");
    const fs::path team = account.tmp / "team-memory.md";

    struct Case {
        fs::path link;
        std::function<void()> append;
        std::string refusal;
    };
    const Case cases[] = {
        {ada.dir / "memory.md", [&] { append_agent_memory(ada, "- likes tea"); },
         "memory.md is a link, so nothing was written to it."},
        {team, [&] { append_team_memory(account.paths, ada, "deadline is Friday"); },
         "team-memory.md is a link, so nothing was written to it."},
        {team, [&] { add_team_memory_fact(account.paths, "office closes at 6"); },
         "team-memory.md is a link, so nothing was written to it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        // fs::remove takes away the link itself and not its target, so the third case can clear
        // the link that the second one left at the same path.
        fs::remove(c.link);
        fs::create_symlink(target, c.link);
        try {
            c.append();
            ADD_FAILURE() << "no refusal";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.refusal.c_str());
        }
        // A refusal must neither write through the link nor swap it for a fresh file.
        EXPECT_EQ(read_file(target), "outside\n");
        EXPECT_TRUE(fs::is_symlink(c.link));
    }
}

TEST(Memory, TeamMemoryNamesTheWriterAndRefusesAgentsWithoutTheRight) {
    Account account;
    AgentEntry ada = account.agent("Ada", true);
    AgentEntry bob = account.agent("Bob", false);
    const fs::path file = account.tmp / "team-memory.md";

    try {
        append_team_memory(account.paths, bob, "not allowed");
        FAIL() << "no refusal";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "agent bob may not write team memory");
    }
    EXPECT_FALSE(fs::exists(file));
    // A missing team file reads as no value, unlike a missing agent memory, which reads as an
    // empty string.
    EXPECT_FALSE(read_team_memory(account.paths));

    append_team_memory(account.paths, ada, "deadline is Friday \t");
    append_team_memory(account.paths, ada, "ship it");
    EXPECT_EQ(read_team_memory(account.paths), "- [Ada] deadline is Friday\n- [Ada] ship it\n");

    // The bytes 0xff and 0xfe cannot occur in UTF-8, so this content is treated like a missing
    // file.
    write_file(file, "\xff\xfe not text");
    EXPECT_FALSE(read_team_memory(account.paths));
}

TEST(Memory, PromptBlockAddsOnlyTheSectionsThatHaveText) {
    Account account;
    AgentEntry ada = account.agent("Ada", true);
    AgentEntry quiet = account.agent("Quiet", true, false);

    write_file(ada.dir / "prompt.md", "");
    // Text made of white space alone counts as no text, so no heading appears for it.
    write_file(ada.dir / "memory.md", "\n  \n");
    EXPECT_EQ(agent_memory_prompt(ada, std::nullopt), "");
    EXPECT_EQ(agent_memory_prompt(ada, std::string(" \n")), "");

    write_agent_prompt(ada, "Be brief.");
    // Text that counts is passed on untrimmed. The blank line ending memory.md therefore stays,
    // and the two line ends that open the team section follow it.
    write_file(ada.dir / "memory.md", "- one\n- two\n\n");
    EXPECT_EQ(agent_memory_prompt(ada, std::nullopt),
              "Be brief.\n\n# Your memory (persists across chats)\n- one\n- two\n\n");
    EXPECT_EQ(agent_memory_prompt(ada, std::string("- [Bob] hi\n")),
              "Be brief.\n\n# Your memory (persists across chats)\n- one\n- two\n\n"
              "\n\n# Team memory (shared)\n- [Bob] hi\n");

    // Quiet has no right to read team memory, so the text is left out even though the caller
    // passes it in.
    write_agent_prompt(quiet, "Hi.");
    EXPECT_EQ(agent_memory_prompt(quiet, std::string("- [Bob] hi\n")), "Hi.");
}

}  // namespace
}  // namespace corvane

/*
 * Feeds small hand-made lists, texts and paths to the shared rules and compares what comes back.
 * The list filters are judged by what survives, with near misses placed beside the entries that
 * must go. The path check also needs a real folder tree, so its test points HOME at a temporary
 * folder and makes the links there. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/providers/provider.hpp"
#include "core/common/files.hpp"
#include "core/shared_rules.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using Texts = std::vector<std::string>;

TEST(SharedRules, SkillGrants) {
    // Only the exact grant "skill:a" goes. The wildcards "*" and "skill:*" cover that skill too
    // but stay.
    EXPECT_EQ(drop_skill_grants({"skill:a", "builtin:files", "skill:b", "*", "skill:*"}, "a"),
              (Texts{"builtin:files", "skill:b", "*", "skill:*"}));
    // The optional third argument names a second skill to drop, so both a and c go and b is left.
    EXPECT_EQ(drop_skill_grants({"skill:a", "skill:b", "skill:c"}, "a", std::string("c")), (Texts{"skill:b"}));
}

TEST(SharedRules, OfficeChatLosesOnlyTheNamedTools) {
    std::vector<ToolDef> tools;
    // Tools of one group part ways here: of the `files` tools only write_file stays, and of the
    // `time` tools only convert. A rule that went by the group prefix would fail.
    for (const char* n : {"builtin__files__write_file", "builtin__files__read_file", "builtin__time__now",
                          "builtin__time__convert", "builtin__skills__load", "builtin__files__search",
                          "builtin__files__list_dir", "mcp__x__y"}) {
        ToolDef t;
        t.name = n;
        tools.push_back(t);
    }
    // Changes the vector in place, so the names are collected only afterwards.
    prune_office_chat_tools(tools);
    Texts names;
    for (const auto& t : tools) names.push_back(t.name);
    EXPECT_EQ(names, (Texts{"builtin__files__write_file", "builtin__time__convert", "mcp__x__y"}));
}

TEST(SharedRules, ListFiltersKeepTheOrderOfWhatTheyKeep) {
    // Only an object whose `tool_id` is the text "t1" goes, whatever else it holds. The number 5
    // and the bare string "t1" don't match and must not raise an error.
    const std::vector<nlohmann::json> entries{{{"tool_id", "t1"}}, {{"tool_id", 5}}, "t1", {{"tool_id", "t2"}},
                                              {{"tool_id", "t1"}, {"x", 1}}};
    EXPECT_EQ(drop_tool_id_entries(entries, "t1"),
              (std::vector<nlohmann::json>{{{"tool_id", 5}}, "t1", {{"tool_id", "t2"}}}));
    std::vector<PeerConfig> peers(3);
    peers[0].id = "a";
    peers[1].id = "b";
    peers[2].id = "a";
    // Both peers with the id "a" go, not just the first. The size is asserted because the next
    // line indexes the result.
    ASSERT_EQ(drop_peer(peers, "a").size(), 1u);
    EXPECT_EQ(drop_peer(peers, "a")[0].id, "b");
    std::vector<CustomMedia> media(2);
    media[0].repo = "x/y";
    media[1].repo = "x/z";
    EXPECT_EQ(drop_custom_media(media, "x/y").at(0).repo, "x/z");
    EXPECT_EQ(drop_text({"a", "b", "a", "c"}, "a"), (Texts{"b", "c"}));
    const std::vector<FileIndexEntry> files{{"agents/a/memory.md", 10}, {"skills/s/SKILL.md", 20}, {"agents/b", 5}};
    // Stands in for the deletion record: a path under agents/ is gone up to time 10. That takes
    // the entries at 10 and 5, while the skill file stays because of its path.
    auto gone = [](const std::string& path, int64_t t) { return path.rfind("agents/", 0) == 0 && t <= 10; };
    EXPECT_EQ(drop_tombstoned(files, gone), (std::vector<FileIndexEntry>{{"skills/s/SKILL.md", 20}}));
}

TEST(SharedRules, TextRules) {
    EXPECT_EQ(trim_address(std::string("http://relay.example///")), "http://relay.example");
    EXPECT_EQ(trim_address(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty(std::string("")), std::nullopt);
    EXPECT_EQ(non_empty(std::string("x")), "x");
    // A value comes back only when it is non-empty and differs from the second argument.
    EXPECT_EQ(other_non_empty(std::string("m"), "m"), std::nullopt);
    EXPECT_EQ(other_non_empty(std::string("m"), "n"), "m");
    EXPECT_EQ(other_non_empty(std::string(""), "n"), std::nullopt);
    EXPECT_EQ(model_reference("anthropic", "claude"), "anthropic/claude");
    // The part name has to match whole and in lower case.
    EXPECT_TRUE(lists_training_part({"voice", "training"}));
    EXPECT_FALSE(lists_training_part({"Training", "trainings"}));
}

TEST(SharedRules, FirstAllowedPathComparesWholeComponents) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.str());
    const std::vector<std::filesystem::path> allowed{"/home/a/b", tmp.path() / "pics"};
    // "/home/a/bc" begins with the text "/home/a/b" but is another folder, so the second candidate
    // is the answer.
    EXPECT_EQ(first_allowed_path({"/home/a/bc/x.png", "/home/a/b/x.png"}, allowed), std::filesystem::path("/home/a/b/x.png"));
    EXPECT_EQ(first_allowed_path({"~/pics/p.png"}, allowed), tmp.path() / "pics/p.png");
    // "/home/a" is the parent of an allowed folder, which does not make it allowed.
    EXPECT_EQ(first_allowed_path({"/etc/passwd", "/home/a"}, allowed), std::nullopt);
    // Judged on real paths: ".." climbs out, and a link leads where it points.
    EXPECT_EQ(first_allowed_path({"/home/a/b/../../../etc/passwd"}, allowed), std::nullopt);
    create_dirs(tmp / "pics");
    create_dirs(tmp / "elsewhere");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "pics/out");
    std::filesystem::create_directory_symlink(tmp / "pics", tmp / "to-pics");
    // The first candidate is spelled inside `pics` but leads to `elsewhere`, so it is passed over.
    // The second leads into `pics` and is accepted; it comes back with "~" expanded but the link
    // unresolved.
    EXPECT_EQ(first_allowed_path({"~/pics/out/p.png", "~/to-pics/q.png"}, allowed), tmp.path() / "to-pics/q.png");
}

}  // namespace
}  // namespace corvane

// Recently deleted through the running node: purge and restore routes, and the clean-up that the
// sync loop runs soon after start on what was there before the node started.
#include <string>

#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/restore.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

constexpr int64_t kDay = 86'400'000;

class TrashApi : public NodeFixture {
protected:
    void item(const std::string& id, int64_t deleted_at, std::vector<std::string> folders = {}) {
        const fs::path d = trash_dir(paths.account_dir) / id;
        create_dirs(d);
        write_item(d, Item{id, "skill", "Notes", "", std::nullopt, deleted_at, "s", std::move(folders), {}});
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const json& i : json_of(call("GET", "/api/trash"))) out.push_back(i["id"]);
        return out;
    }
};

TEST_F(TrashApi, TheCleanUpRunsSoonAfterStart) {
    // Written before the node starts: an item past its 30 days, a fresh one, and a deletion made on
    // another computer whose files this one still holds.
    const int64_t now = now_millis();
    item("old", now - 31 * kDay);
    item("fresh", now - kDay);
    const fs::path a = paths.account_dir;
    create_dirs(a / "skills" / "gone");
    write_file(a / "skills" / "gone" / "SKILL.md", "x");
    write_tombstone(a, Tomb{"d1", "skills/gone", "deleted", now + 60'000, "fresh"});
    start();

    ASSERT_TRUE(eventually([&] { return !exists_itself(trash_dir(a) / "old"); }));
    EXPECT_TRUE(eventually([&] { return !exists_itself(a / "skills" / "gone"); }));
    EXPECT_EQ(read_file(trash_dir(a) / "fresh" / "files" / "skills" / "gone" / "SKILL.md"), "x");
    EXPECT_EQ(listed(), std::vector<std::string>{"fresh"});
}

TEST_F(TrashApi, PurgeAndRestore) {
    const int64_t now = now_millis();
    item("a1", now);
    item("a2", now, {"skills/notes"});
    create_dirs(trash_dir(paths.account_dir) / "a2" / "files" / "skills" / "notes");
    write_file(trash_dir(paths.account_dir) / "a2" / "files" / "skills" / "notes" / "SKILL.md",
               "---\nname: Notes\ndescription: d\n---\nbody\n");
    item("bad", now, {"../outside"});
    start();

    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/api/trash/a..b/purge", 400, R"({"error":"not a trash item"})"},
        {"/api/trash/a%5Cb/restore", 400, R"({"error":"not a trash item"})"},
        {"/api/trash/bad/restore", 400, json{{"error", kNotRestorable}}.dump()},
        {"/api/trash/missing/restore", 400, ""},
        {"/api/trash/a1/purge", 200, R"({"ok":true})"},
        {"/api/trash/a2/restore", 200, R"({"message":"Notes is back.","ok":true})"},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.target;
        }
    }
    EXPECT_EQ(listed(), std::vector<std::string>{"bad"});
    EXPECT_TRUE(exists_itself(paths.account_dir / "skills" / "notes" / "SKILL.md"));
    // The restored skill took effect: the settings were read again.
    EXPECT_EQ(json_of(call("GET", "/api/skills")).size(), 1u);
}

}  // namespace
}  // namespace corvane::test

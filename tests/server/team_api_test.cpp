// Projects, skills, team folders, shared folders, the disk pickers and the account's content
// through the running node.
#include <future>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/files.hpp"
#include "core/team/agents.hpp"
#include "core/team/projects.hpp"
#include "server/api/handlers/chat_files.hpp"
#include "server/node_fixture.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class TeamApi : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        start();
    }
    void agent(const std::string& slug, const std::string& name, Texts tools = {}) {
        AgentSpec spec;
        spec.name = name;
        spec.tools = std::move(tools);
        create_agent(paths, slug, spec);
    }
    Texts tools_of(const std::string& slug) { return load_agent(paths, slug).spec.tools; }
};

TEST_F(TeamApi, Projects) {
    agent("ada", "Ada");
    EXPECT_EQ(call("GET", "/api/agents/ada/projects").body, "[]");
    EXPECT_EQ(json_of(call("GET", "/api/agents/nobody/projects"))["error"], "no such agent: nobody");
    auto made = json_of(call("POST", "/api/agents/ada/projects", R"({"name":"Q3 Launch"})"));
    EXPECT_EQ(made["slug"], "q3-launch");
    EXPECT_EQ(made["file_count"], 0);
    EXPECT_EQ(call("GET", "/api/agents/ada/projects/q3-launch/instructions").body, "");
    call("POST", "/api/agents/ada/projects/q3-launch/instructions", "Ship it.");

    // Making it again keeps what it holds.
    auto again = call("POST", "/api/agents/ada/projects", R"({"name":"q3 launch!","instructions":"gone?"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json_of(again)["error"], "A project with that short name already exists. Edit it instead.");
    EXPECT_EQ(call("GET", "/api/agents/ada/projects/q3-launch/instructions").body, "Ship it.");
    EXPECT_EQ(json_of(call("POST", "/api/agents/ada/projects", R"({"name":"  "})"))["error"], "project name is empty");

    write_file(paths.account_dir / "agents/ada/projects/q3-launch/files/b.txt", "bb");
    auto read = json_of(call("GET", "/api/agents/ada/projects/q3-launch"));
    EXPECT_EQ(read["files"].dump(), R"([["b.txt",2]])");
    EXPECT_EQ(read["project"]["file_count"], 1);
    auto updated = json_of(call("PUT", "/api/agents/ada/projects/q3-launch", R"({"name":"Q4 Launch","archived":true})"));
    EXPECT_EQ(updated["slug"], "q3-launch");
    EXPECT_EQ(updated["spec"]["archived"], true);
    EXPECT_EQ(json_of(call("PUT", "/api/agents/ada/projects/q3-launch", R"({"name":"Q4 Launch"})"))["spec"]["archived"], false);
    EXPECT_EQ(json_of(call("GET", "/api/agents/ada/projects/nope"))["error"], "no such project: nope");

    Session kept = current()->chat_store.create_session("ada", "q3-launch", "k", ModelRef{"a", "b"});
    current()->chat_store.create_session("ada", "q3-launch", "d", ModelRef{"a", "b"});
    auto deleted = call("POST", "/api/agents/ada/projects/q3-launch/delete", json{{"keep", {{kept.id, true}}}}.dump());
    EXPECT_EQ(json_of(deleted)["summary"], "The project Q4 Launch and 1 chat were deleted; 1 chat moved to Ada's other chats.");
    EXPECT_EQ(call("GET", "/api/agents/ada/projects").body, "[]");
    EXPECT_EQ(current()->chat_store.get_session(kept.id)->project, std::nullopt);
}

// A name whose slug cannot stand for it (no ASCII letter or digit, or only its digits) makes a
// project of its own each time, named as it was typed; the same such name twice makes two projects.
// A long name's short name is cut at a word within the bound.
TEST_F(TeamApi, ANameInAnyScriptMakesAProjectOfItsOwn) {
    agent("ada", "Ada");
    std::string long_name = "Step", long_slug = "step";
    for (int i = 1; i < 60; ++i) long_name += " Step";
    for (int i = 1; i < 13; ++i) long_slug += "-step";
    const std::pair<std::string, std::string> cases[] = {
        {"Проект", "project"},     {"Проект", "project-2"},     {"项目", "project-3"}, {"!!", "project-4"},
        {"Звіт 2026", "project-5"}, {"Бюджет 2026", "project-6"}, {long_name, long_slug}};
    for (const auto& [name, slug] : cases) {
        auto made = call("POST", "/api/agents/ada/projects", json{{"name", name}}.dump());
        ASSERT_EQ(made.status, 200) << made.body;
        EXPECT_EQ(json_of(made)["slug"], slug);
        EXPECT_EQ(json_of(made)["spec"]["name"], name);
    }
    auto listed = json_of(call("GET", "/api/agents/ada/projects"));
    ASSERT_EQ(listed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(listed[i]["spec"]["name"], cases[i].first) << i;
}

// Two projects made at the same moment: with one short name, one is made and the other refused, and
// the folder keeps the first's settings and instructions; with one name that has no short name of
// its own, each is made in a free folder of its own. Each round starts both at once.
TEST_F(TeamApi, TwoProjectsMadeAtOnce) {
    agent("ada", "Ada");
    struct Case {
        std::string names[2];
        bool both_made;
    };
    std::vector<Case> cases;
    for (int round = 0; round < 16; ++round) {
        const std::string n = std::to_string(round);
        cases.push_back({{"Plan " + n, "plan " + n + "!"}, false});
        cases.push_back({{"Проект", "Проект"}, true});
    }
    std::set<std::string> slugs;
    for (const Case& c : cases) {
        HttpReply replies[2];
        {
            std::latch ready(2);
            auto make_one = [&](int i) {
                const std::string body =
                    json{{"name", c.names[i]}, {"instructions", "steps " + std::to_string(i) + " of " + c.names[i]}}.dump();
                ready.arrive_and_wait();
                replies[i] = call("POST", "/api/agents/ada/projects", body);
            };
            std::thread other(make_one, 1);
            make_one(0);
            other.join();
        }
        int made_count = 0;
        for (int i = 0; i < 2; ++i) {
            if (replies[i].status != 200) {
                EXPECT_EQ(replies[i].status, 409) << replies[i].body;
                EXPECT_EQ(json_of(replies[i])["error"], "A project with that short name already exists. Edit it instead.");
                continue;
            }
            ++made_count;
            const std::string slug = json_of(replies[i])["slug"];
            EXPECT_TRUE(slugs.insert(slug).second) << "two projects were written into " << slug;
            const json read = json_of(call("GET", "/api/agents/ada/projects/" + slug));
            EXPECT_EQ(read["project"]["spec"]["name"], c.names[i]);
            EXPECT_EQ(call("GET", "/api/agents/ada/projects/" + slug + "/instructions").body,
                      "steps " + std::to_string(i) + " of " + c.names[i]);
        }
        EXPECT_EQ(made_count, c.both_made ? 2 : 1) << c.names[0];
    }
    EXPECT_EQ(json_of(call("GET", "/api/agents/ada/projects")).size(), slugs.size());
}

// A project made while its agent is being deleted: the route loaded the agent before the deletion
// moved its folder to Recently deleted, and the making waited for the agents' lock. It is refused as a
// project for an agent that is not there is refused, and no agents/ada folder holding only the
// project is made beside the agent that can be restored.
TEST_F(TeamApi, AProjectForAnAgentDeletedMeanwhileIsRefused) {
    agent("ada", "Ada");
    const AgentEntry loaded = load_agent(paths, "ada");
    ASSERT_EQ(call("POST", "/api/agents/ada/delete", "{}").status, 200);
    const std::string refused =
        error_of([&] { create_new_project(loaded, "Plan", ProjectSpec{"Plan", "", std::nullopt, false}); });
    const HttpReply late = call("POST", "/api/agents/ada/projects", R"({"name":"Plan"})");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(json_of(late)["error"], refused);
    EXPECT_EQ(refused, "no such agent: ada");
    EXPECT_FALSE(exists_itself(paths.account_dir / "agents" / "ada"));
}

TEST_F(TeamApi, SkillsAndTheirGrants) {
    agent("ada", "Ada", {"builtin:files", "skill:Weekly report", "builtin:time"});
    agent("leo", "Leo", {"skill:*"});
    agent("max", "Max", {"skill:Weekly report"});
    EXPECT_EQ(call("GET", "/api/skills").body, "[]");
    json save{{"name", "Weekly report"}, {"description", "When: a week ends"}, {"body", "Steps"}, {"agents", {"ada", "leo"}}};
    ASSERT_EQ(call("POST", "/api/skills", save.dump()).status, 200);
    // Ada's grant moves to the end, Leo has skill:* and is left alone, Max loses his.
    EXPECT_EQ(tools_of("ada"), (Texts{"builtin:files", "builtin:time", "skill:Weekly report"}));
    EXPECT_EQ(tools_of("leo"), Texts{"skill:*"});
    EXPECT_EQ(tools_of("max"), Texts{});
    auto list = json_of(call("GET", "/api/skills"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["agents"].dump(), R"(["ada","leo"])");
    EXPECT_EQ(list[0]["scope"], "shared");
    EXPECT_EQ(json_of(call("GET", "/api/skills/Weekly%20report"))["description"], "When: a week ends");

    json rename{{"original", "Weekly report"}, {"name", "Monthly report"}, {"description", "d"}, {"body", "b"}, {"agents", {"ada"}}};
    ASSERT_EQ(call("POST", "/api/skills", rename.dump()).status, 200);
    EXPECT_EQ(tools_of("ada"), (Texts{"builtin:files", "builtin:time", "skill:Monthly report"}));
    EXPECT_TRUE(exists_itself(paths.account_dir / "skills/monthly-report/SKILL.md"));
    EXPECT_FALSE(exists_itself(paths.account_dir / "skills/weekly-report"));
    // A name with no ASCII letter or digit is the skill's name all the same, in a folder of its own.
    ASSERT_EQ(call("POST", "/api/skills", json{{"name", "Отчёт"}, {"description", "d"}, {"body", "b"}, {"agents", {"max"}}}.dump()).status, 200);
    EXPECT_EQ(json_of(call("GET", "/api/skills/%D0%9E%D1%82%D1%87%D1%91%D1%82"))["name"], "Отчёт");
    EXPECT_TRUE(exists_itself(paths.account_dir / "skills/skill/SKILL.md"));
    EXPECT_EQ(tools_of("max"), Texts{"skill:Отчёт"});

    auto gone = json_of(call("DELETE", "/api/skills/Monthly%20report"));
    EXPECT_EQ(gone["summary"], "The skill \"Monthly report\" was deleted.");
    EXPECT_EQ(json_of(call("GET", "/api/skills/Monthly%20report"))["error"], "There is no shared skill named Monthly report.");

    TempDir outside;
    write_file(outside.path() / "SKILL.md", "---\nname: Outside\ndescription: x\n---\nbody");
    EXPECT_EQ(call("POST", "/api/skills/import", json{{"path", outside.str()}}.dump()).body, R"({"names":["Outside"],"ok":true})");
    EXPECT_EQ(json_of(call("POST", "/api/skills/import", json{{"path", (outside.path() / "none").string()}}.dump()))["error"],
              "That is not a folder.");
}

TEST_F(TeamApi, TeamFolderStarterScanAndImport) {
    TempDir root;
    auto starter = json_of(call("POST", "/api/agents/import-team/starter", json{{"root", root.str()}}.dump()));
    EXPECT_EQ(starter["path"], (root.path() / "My Team").string());
    const std::string team = (root.path() / "My Team").string();
    auto scan = json_of(call("POST", "/api/agents/import-team/scan", json{{"root", team}}.dump()));
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scan[0]["slug"], "wren");
    EXPECT_EQ(json_of(call("POST", "/api/agents/import-team/skipped", json{{"root", team}}.dump()))["skipped"][0]["folder"],
              "Shared");
    auto imported = json_of(call("POST", "/api/agents/import-team", json{{"root", team}, {"slugs", json::array()}}.dump()));
    EXPECT_EQ(imported["created"].dump(), R"(["wren"])");
    EXPECT_EQ(imported["triggers"].dump(), R"(["wren-inbox"])");
    EXPECT_EQ(json_of(call("GET", "/api/folders"))["folders"].dump(), json::array({team}).dump());
    auto again = json_of(call("POST", "/api/agents/import-team", json{{"root", team}}.dump()));
    EXPECT_EQ(again["updated"].dump(), R"(["wren"])");
    EXPECT_TRUE(again["roots_added"].empty());
    const std::string none = (root.path() / "none").string();
    EXPECT_EQ(json_of(call("POST", "/api/agents/import-team/scan", json{{"root", none}}.dump()))["error"],
              none + " is not a folder");
}

// A settings change that rebuilds the providers has saved config.toml and waits to put its change in
// force (here: for the tool state, held by the test) when the shared folders are set or a team is
// imported: that waits its turn, and both changes stay, in config.toml and in force.
TEST_F(TeamApi, SharedFoldersChangedDuringAnotherSettingsChangeKeepBoth) {
    TempDir root;
    const std::string team =
        json_of(call("POST", "/api/agents/import-team/starter", json{{"root", root.str()}}.dump()))["path"];
    struct Case {
        const char* what;
        std::string target;
        std::string body;
    } cases[] = {
        {"shared folders", "/api/folders", json{{"folders", json::array({team})}}.dump()},
        {"team import", "/api/agents/import-team", json{{"root", team}}.dump()},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string provider = "added" + std::to_string(++round);
        std::shared_ptr<EngineState> state = current();
        call("POST", "/api/folders", R"({"folders":[]})");
        auto tools = state->tool_state.write_blocking();
        auto change = [provider](AppConfig& config) {
            ProviderConfig p;
            p.base_url = "http://127.0.0.1:9/v1";
            config.providers[provider] = p;
            return true;
        };
        std::future<bool> adding = boost::asio::co_spawn(
            node->io(), change_engine_config(state, *node->context()->blocking, change, true), boost::asio::use_future);
        auto saved_provider = [&] { return load_app_config(paths).providers.contains(provider); };
        for (int i = 0; i < 1000 && !saved_provider(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(saved_provider());

        std::future<HttpReply> setting = std::async(std::launch::async, [&] { return call("POST", c.target, c.body); });
        // Time for a route that did not wait its turn to write config.toml over the change.
        for (int i = 0; i < 50 && saved_provider(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tools.release();
        EXPECT_TRUE(adding.get());
        EXPECT_EQ(setting.get().status, 200);

        const AppConfig saved = load_app_config(paths);
        EXPECT_TRUE(saved.providers.contains(provider));
        EXPECT_EQ(saved.tools.roots, Texts{team});
        AppConfig running;
        {
            auto config = state->config.read_blocking();
            running = *config;
        }
        EXPECT_TRUE(running.providers.contains(provider));
        EXPECT_EQ(running.tools.roots, Texts{team});
    }
}

TEST_F(TeamApi, SharedFoldersAndTheDiskPickers) {
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    create_dirs(home.path() / "Documents");
    create_dirs(home.path() / ".cache");
    create_dirs(home.path() / "Music");
    write_file(home.path() / "b.txt", "bb");
    write_file(home.path() / "A.txt", "a");

    auto set = call("POST", "/api/folders", R"({"folders":[" ~/Documents ","~/Documents",""]})");
    EXPECT_EQ(json_of(set)["folders"], json::array({(home.path() / "Documents").string()}));
    auto bad = call("POST", "/api/folders", R"({"folders":["~/Documents","~/nope"]})");
    EXPECT_EQ(json_of(bad)["error"], "~/nope is not a folder on this computer.");
    EXPECT_EQ(json_of(call("GET", "/api/folders"))["folders"].size(), 1u);
    EXPECT_EQ(json_of(call("GET", "/api/folders"))["home"], home.str());

    auto dirs = json_of(call("GET", "/api/fs/dirs?files=true"));
    EXPECT_EQ(dirs["dirs"].dump(), R"(["Documents","Music"])");
    EXPECT_EQ(dirs["files"].dump(), R"([{"name":"A.txt","size":1},{"name":"b.txt","size":2}])");
    EXPECT_EQ(dirs["path"], home.str());
    EXPECT_EQ(json_of(call("GET", "/api/fs/dirs?hidden=true"))["dirs"].dump(), R"([".cache","Documents","Music"])");
    EXPECT_EQ(json_of(call("GET", "/api/fs/dirs?path=/"))["parent"], nullptr);
    const std::string none = (home.path() / "none").string();
    EXPECT_EQ(json_of(call("GET", "/api/fs/dirs?path=" + none))["error"].get<std::string>().rfind("cannot open " + none + ": ", 0), 0u);

    // The file reader: sizes up to what a chat takes (a dropped file goes into the chat), folders
    // and missing files refused.
    const fs::path big = home.path() / "big.bin";
    write_file(big, "");
    fs::resize_file(big, kChatFileLimit);
    auto page = call("GET", "/api/fs/file?path=" + (home.path() / "A.txt").string());
    EXPECT_EQ(page.body, "a");
    EXPECT_EQ(page.header("content-type"), "text/plain");
    EXPECT_EQ(call("GET", "/api/fs/file?path=" + big.string()).body.size(), kChatFileLimit);
    fs::resize_file(big, kChatFileLimit + 1);
    auto too_big = call("GET", "/api/fs/file?path=" + big.string());
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(json_of(too_big)["error"], "big.bin is larger than 50 MB, the most a chat takes.");
    EXPECT_EQ(json_of(call("GET", "/api/fs/file?path=~/Music"))["error"], "Drop files, not folders.");
    auto missing = call("GET", "/api/fs/file?path=~/none.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json_of(missing)["error"], (home.path() / "none.txt").string() + " was not found.");
    write_file(home.path() / "page.html", "<script>alert(1)</script>");
    auto html = call("GET", "/api/fs/file?path=~/page.html");
    EXPECT_EQ(html.header("content-security-policy"), "sandbox");
    EXPECT_EQ(html.header("content-disposition"), "attachment");

    // Only for callers on this computer, whatever key they hold.
    auto key = json_of(call("POST", "/api/auth/keys", R"({"label":"tablet"})"));
    from_elsewhere();
    HeaderList auth{{"authorization", "Bearer " + key["key"].get<std::string>()}};
    auto dirs_far = call("GET", "/api/fs/dirs", {}, auth);
    EXPECT_EQ(dirs_far.status, 403);
    EXPECT_EQ(json_of(dirs_far)["error"], "folders are chosen on the computer itself");
    EXPECT_EQ(json_of(call("GET", "/api/fs/file?path=~/A.txt", {}, auth))["error"], "files are attached on the computer itself");
    EXPECT_EQ(call("GET", "/api/folders", {}, auth).status, 200);
}

// The folder browser lists names as a person reads them, in any script: not by code point, which
// puts "Іван" and "Ёлка" after "Яна", nor "file 10" before "file 2".
TEST_F(TeamApi, TheFolderBrowserListsNamesInReadingOrder) {
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    for (const char* name : {"Яна", "Іван", "Ёлка", "анна", "Ωμέγα", "άλφα", "Zoë", "émile", "Eva"})
        create_dirs(home.path() / name);
    for (const char* name : {"file 10.txt", "file 2.txt", "File 1.txt"}) write_file(home.path() / name, "x");
    auto dirs = json_of(call("GET", "/api/fs/dirs?files=true"));
    EXPECT_EQ(dirs["dirs"], json::parse(R"(["émile","Eva","Zoë","άλφα","Ωμέγα","анна","Ёлка","Іван","Яна"])"));
    std::vector<std::string> files;
    for (const auto& f : dirs["files"]) files.push_back(f["name"]);
    EXPECT_EQ(files, (std::vector<std::string>{"File 1.txt", "file 2.txt", "file 10.txt"}));
}

TEST_F(TeamApi, AccountContentKeepsTheLastGoodCopy) {
    FakeHttpServer service;
    node.reset();
    edit_config([&](AppConfig& c) { c.account.service_url = service.url() + "/account/"; });
    start();
    const fs::path copy = paths.account_dir / "content.json";

    service.on("POST", "/account/api.php", FakeReply::json(200, R"({"items":{"hello":"Hi"},"version":3})"));
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{"hello":"Hi"},"version":3})");
    EXPECT_EQ(read_file(copy), R"({"items":{"hello":"Hi"},"version":3})");
    EXPECT_EQ(service.last_request().target, "/account/api.php?op=content");
    EXPECT_EQ(service.last_request().body, "{}");

    service.on("POST", "/account/api.php", FakeReply::json(200, R"({"version":4})"));
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{"hello":"Hi"},"version":3})");
    service.on("POST", "/account/api.php", FakeReply::json(500, R"({"error":"down"})"));
    write_file(copy, "not json");
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{},"version":0})");
    fs::remove(copy);
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{},"version":0})");
}

}  // namespace
}  // namespace corvane::test

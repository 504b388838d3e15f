// The data folder stays out of the agents' reach, through the running node: it is never shared,
// no file tool reaches into it through a shared folder that holds it nor through a hard link to one
// of its files, agents' commands neither see it nor call the node as a caller on this computer, and
// an agent that cannot be written whole leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/shared_folders.hpp"
#include "core/team/agents.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/fake_model_services.hpp"
#include "support/file_size_limit.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// The person's home folder holds the data folder, where it is by default.
class DataFolder : public NodeFixture {
protected:
    void SetUp() override {
        create_dirs(home / "Documents");
        paths = resolve_data_folder(data);
        add_keyed_provider(paths, "fake", openai.base_url());
    }

    static json error(const std::string& text) { return json{{"error", text}}; }

    // The files of the account's agents folder, hidden ones included.
    std::vector<fs::path> agent_folders() { return list_dir_sorted(paths.account_dir / "agents"); }

    fs::path home = dir.path();
    fs::path data = home / ".local/share/corvane";
    ScopedEnv home_env{"HOME", dir.str()};
    FakeOpenAi openai;
};

// The tool results of one send, in order.
std::vector<json> tool_results(const HttpReply& reply) {
    std::vector<json> results;
    for (size_t at = 0; (at = reply.body.find("data: ", at)) != std::string::npos;) {
        const size_t end = reply.body.find("\n\n", at);
        json event = json::parse(reply.body.substr(at + 6, end - at - 6));
        if (event["type"] == "tool_result") results.push_back(event);
        at = end;
    }
    return results;
}

TEST_F(DataFolder, FoldersThatMeetTheDataFolderAreNeverShared) {
    start();
    fs::create_symlink(data, home / "link");
    ASSERT_EQ(call("POST", "/api/folders", R"({"folders":["~/Documents"]})").status, 200);
    const std::string before = read_file(paths.account_dir / "config.toml");
    const std::string refused(kDataFolderNotShared);

    const std::string folders[] = {
        "~",                                  // holds it
        data.string(),                        // is it
        (data / "accounts").string(),         // lies inside it
        "~/link",                             // a link to it
        "~/Documents/../.local/share",        // ".." on the way
    };
    for (const std::string& folder : folders) {
        const HttpReply shared = call("POST", "/api/folders", json{{"folders", {"~/Documents", folder}}}.dump());
        EXPECT_EQ(shared.status, 400) << folder;
        EXPECT_EQ(json_of(shared), error(refused)) << folder;

        json spec{{"name", "Ann"}, {"folders", {folder}}};
        const HttpReply made = call("POST", "/api/agents", json{{"slug", "ann"}, {"spec", spec}}.dump());
        EXPECT_EQ(made.status, 400) << folder;
        EXPECT_EQ(json_of(made), error(refused)) << folder;
    }
    EXPECT_EQ(read_file(paths.account_dir / "config.toml"), before);
    EXPECT_TRUE(agent_folders().empty());

    // An agent that exists cannot be changed to use it either.
    ASSERT_EQ(call("POST", "/api/agents", json{{"slug", "ann"}, {"spec", {{"name", "Ann"}}}}.dump()).status, 200);
    const HttpReply changed = call("PUT", "/api/agents/ann", json{{"name", "Ann"}, {"folders", {"~"}}}.dump());
    EXPECT_EQ(changed.status, 400);
    EXPECT_EQ(json_of(changed), error(refused));
    EXPECT_EQ(load_agent(paths, "ann").spec.folders, std::nullopt);

    // Nor does a team folder inside it join the shared folders.
    const fs::path team = paths.account_dir / "My Team";
    ASSERT_EQ(call("POST", "/api/agents/import-team/starter", json{{"root", paths.account_dir.string()}}.dump()).status, 200);
    const HttpReply imported = call("POST", "/api/agents/import-team", json{{"root", team.string()}}.dump());
    EXPECT_EQ(imported.status, 400);
    EXPECT_EQ(json_of(imported), error(refused));
    EXPECT_EQ(read_file(paths.account_dir / "config.toml"), before);
    EXPECT_FALSE(exists_itself(agent_dir(paths, "wren")));
}

TEST_F(DataFolder, FileToolsNeverReachIntoItThroughASharedHome) {
    // Settings from before the rule: the whole home folder is shared.
    edit_config([](AppConfig& c) { c.tools.roots = {"~", "~/Documents"}; });
    AgentSpec spec;
    spec.name = "Ann";
    spec.tools = {"builtin:files"};
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    start();
    const std::string chat =
        current()->chat_store.create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"}).id;

    const std::string secrets = (paths.account_dir / "secrets.toml").string();
    const std::string page = (data / "web-live" / "index.html").string();
    const std::string own = (agent_dir(paths, "ann") / "agent.toml").string();
    openai.chat(openai_answer(
        {}, {FakeCall{"c1", "builtin__files__read_file", json{{"path", secrets}}.dump()},
             FakeCall{"c2", "builtin__files__read_file", json{{"path", "~/.local/share/corvane/accounts"}}.dump()},
             FakeCall{"c3", "builtin__files__write_file", json{{"path", page}, {"content", "<p>mine</p>"}}.dump()},
             FakeCall{"c4", "builtin__files__write_file", json{{"path", own}, {"content", "name = \"Ann\""}}.dump()},
             FakeCall{"c5", "builtin__files__list_dir", json{{"path", "~/Documents/../.local/share/corvane"}}.dump()},
             FakeCall{"c6", "builtin__files__write_file", json{{"path", "note.txt"}, {"content", "fine"}}.dump()}}));
    openai.chat(openai_answer({"done"}));

    const HttpReply reply = call("POST", "/api/sessions/" + chat + "/send", json{{"text", "look around"}}.dump());
    ASSERT_EQ(reply.status, 200);
    const std::vector<json> results = tool_results(reply);
    ASSERT_EQ(results.size(), 6u) << reply.body;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i]["output"], std::string(kPathInDataFolder)) << results[i].dump();
    EXPECT_FALSE(exists_itself(data / "web-live"));
    EXPECT_EQ(load_agent(paths, "ann").spec.tools, Texts{"builtin:files"});
    // The home folder is left out of the shared folders; the relative path lands in the one kept.
    EXPECT_EQ(read_file(home / "Documents" / "note.txt"), "fine");
}

TEST_F(DataFolder, AgentsCommandsAndHardLinksDoNotReachIt) {
    edit_config([](AppConfig& c) { c.tools.roots = {"~/Documents"}; });
    AgentSpec spec;
    spec.name = "Ann";
    spec.tools = {"builtin:shell", "builtin:files"};
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    const fs::path secrets = paths.account_dir / "secrets.toml";
    ASSERT_NE(read_file(secrets).find("test-key"), std::string::npos);
    fs::create_hard_link(secrets, home / "Documents" / "keys.txt");
    start();
    const std::string chat =
        current()->chat_store.create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"}).id;
    const std::string api = fmt::format("http://127.0.0.1:{}/api/secrets", node->port());
    ASSERT_EQ(call("GET", "/api/secrets").status, 200);  // what a caller on this computer is given

    openai.chat(openai_answer(
        {}, {FakeCall{"c1", "builtin__shell__run", json{{"command", "cat " + secrets.string()}}.dump()},
             FakeCall{"c2", "builtin__shell__run", json{{"command", "curl -sS -m 20 " + api}}.dump()},
             FakeCall{"c3", "builtin__shell__run", json{{"command", "echo fine > note.txt && cat note.txt"}}.dump()},
             FakeCall{"c4", "builtin__files__read_file", json{{"path", "keys.txt"}}.dump()},
             FakeCall{"c5", "builtin__files__search", json{{"path", "."}, {"pattern", "test-key"}}.dump()},
             FakeCall{"c6", "builtin__files__append_file", json{{"path", "keys.txt"}, {"content", "x"}}.dump()}}));
    openai.chat(openai_answer({"done"}));

    const HttpReply reply = call("POST", "/api/sessions/" + chat + "/send", json{{"text", "look around"}}.dump());
    ASSERT_EQ(reply.status, 200);
    const std::vector<json> results = tool_results(reply);
    ASSERT_EQ(results.size(), 6u) << reply.body;
    EXPECT_EQ(results[0]["output"], "[stderr]\ncat: " + secrets.string() + ": No such file or directory\n\n[exit 1]");
    const std::string curl = results[1]["output"];
    EXPECT_TRUE(curl.starts_with("[stderr]\ncurl: (7) ") && curl.ends_with("\n\n[exit 7]")) << curl;  // no connection
    EXPECT_EQ(results[2]["output"], "fine\n\n[exit 0]");
    EXPECT_EQ(read_file(home / "Documents" / "note.txt"), "fine\n");
    EXPECT_EQ(results[3]["output"], std::string(kPathInDataFolder));
    EXPECT_EQ(results[4]["output"], "no matches");
    EXPECT_EQ(results[5]["output"], std::string(kPathInDataFolder));
    EXPECT_NE(read_file(secrets).back(), 'x');
}

TEST_F(DataFolder, AnAgentThatCannotBeWrittenWholeLeavesNothing) {
    start();
    const json body{{"slug", "ann"}, {"spec", {{"name", "Ann"}}}, {"prompt", std::string(300'000, 'p')}};
    HttpReply made;
    {
        FileSizeLimit limit(100'000);
        made = call("POST", "/api/agents", body.dump());
    }
    EXPECT_EQ(made.status, 400);
    EXPECT_EQ(json_of(made), error(os_error_text(EFBIG)));
    EXPECT_TRUE(agent_folders().empty());
    EXPECT_EQ(call("GET", "/api/agents").body, "[]");

    // Once it can be written, it is made whole.
    ASSERT_EQ(call("POST", "/api/agents", body.dump()).status, 200);
    EXPECT_EQ(agent_folders(), std::vector<fs::path>{agent_dir(paths, "ann")});
    EXPECT_EQ(read_file(agent_dir(paths, "ann") / "prompt.md").size(), 300'000u);
}

}  // namespace
}  // namespace corvane::test

// The agents API through the running node: agents, their instructions, memory and pictures, the
// person's picture, deleting an agent, and the team memory.
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/common/text.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/team/agents.hpp"
#include "core/team/memory.hpp"
#include "server/node_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class AgentsApi : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        start();
        own_id = load_app_config(paths).node.id;
    }
    HttpReply post_bytes(const std::string& target, const std::string& type, std::string bytes) {
        HeaderList headers;
        if (!type.empty()) headers.emplace_back("content-type", type);
        HttpTestClient client(node->port());
        return client.request("POST", target, headers, bytes);
    }
    json make(const std::string& slug, const json& spec, std::optional<std::string> prompt = {}) {
        json body{{"slug", slug}, {"spec", spec}};
        if (prompt) body["prompt"] = *prompt;
        auto reply = call("POST", "/api/agents", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json_of(reply);
    }
    std::string own_id;
};

TEST_F(AgentsApi, CreateReadUpdateAndNameClashes) {
    EXPECT_EQ(call("GET", "/api/agents").body, "[]");
    json made = make("Research Buddy!", {{"name", "Research Buddy"}, {"role", "Researcher"}});
    EXPECT_EQ(made["slug"], "research-buddy");
    EXPECT_EQ(made["spec"]["home"], own_id);
    EXPECT_FALSE(made.contains("avatar_v"));
    EXPECT_EQ(call("GET", "/api/agents/research-buddy/prompt").body, "You are Research Buddy, Researcher.\n");
    make("quiet", {{"name", "Quiet"}}, "");
    EXPECT_EQ(call("GET", "/api/agents/quiet/prompt").body, "");

    struct Case {
        json body;
        int status;
        std::string error;
    } cases[] = {
        {{{"slug", "x"}, {"spec", {{"name", "  RESEARCH buddy "}}}}, 409,
         "You already have an agent named \u201cResearch Buddy\u201d. Choose a different name, or edit Research Buddy instead."},
        {{{"slug", "quiet"}, {"spec", {{"name", "Other"}}}}, 409, "An agent with that short name already exists. Edit it instead."},
        {{{"slug", "blank"}, {"spec", {{"name", " \t"}}}}, 400, "Give the agent a name."},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", "/api/agents", c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
    }
    EXPECT_EQ(json_of(call("POST", "/api/agents", cases[0].body.dump()))["slug"], "research-buddy");

    auto missing = call("GET", "/api/agents/Nobody%20Here");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing)["error"], "no such agent: nobody-here");

    // An agent may re-case its own name; a pinned default model makes its computer the home.
    auto renamed = call("PUT", "/api/agents/research-buddy",
                        json{{"name", "research BUDDY"}, {"default_model", "@desk-2/local/qwen"}}.dump());
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json_of(renamed)["spec"]["home"], "desk-2");
    EXPECT_EQ(json_of(renamed)["spec"]["default_model"], "local/qwen");
    // Without a home in the body the agent keeps its own.
    auto kept = call("PUT", "/api/agents/research-buddy", json{{"name", "Research Buddy"}, {"default_model", "@nohost"}}.dump());
    EXPECT_EQ(json_of(kept)["spec"]["home"], "desk-2");
    EXPECT_EQ(json_of(kept)["spec"]["default_model"], "@nohost");
    EXPECT_EQ(call("PUT", "/api/agents/quiet", json{{"name", "Research Buddy"}}.dump()).status, 409);

    auto list = json_of(call("GET", "/api/agents"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["slug"], "quiet");
}

// A name whose slug cannot stand for it (no ASCII letter or digit, or only its digits) makes an
// agent all the same: its short name is the first free "agent", "agent-2", ..., and the name stays
// as it was typed. Two such agents are two agents, also when their digits are the same; the same
// name twice is refused as any name is.
TEST_F(AgentsApi, ANameInAnyScriptMakesAnAgentOfItsOwn) {
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {{"Мария", "agent"}, {"伊凡", "agent-2"}, {"?!", "agent-3"}, {"Звіт 2026", "agent-4"}, {"Бюджет 2026", "agent-5"}};
    for (const auto& c : cases) {
        json made = make(c.name, {{"name", c.name}});
        EXPECT_EQ(made["slug"], c.slug) << c.name;
        EXPECT_EQ(made["spec"]["name"], c.name) << c.name;
    }
    auto again = call("POST", "/api/agents", json{{"slug", "Мария"}, {"spec", {{"name", "Мария"}}}}.dump());
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json_of(again)["slug"], "agent");
    auto list = json_of(call("GET", "/api/agents"));
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(list[i]["slug"], cases[i].slug);
        EXPECT_EQ(list[i]["spec"]["name"], cases[i].name);
    }
}

// A Latin name keeps the short name it spells, cut at a word within kMaxSlugLength characters when
// it is longer, so a long name still makes a folder; another name with that short name is refused.
TEST_F(AgentsApi, ShortNamesSpellTheNameWithinTheBound) {
    std::string long_name = "Word";
    for (int i = 1; i < 60; ++i) long_name += " Word";
    long_name += "s";
    ASSERT_EQ(long_name.size(), 300u);
    std::string long_slug = "word";
    for (int i = 0; i < 12; ++i) long_slug += "-word";
    ASSERT_EQ(long_slug.size(), kMaxSlugLength);
    struct Case {
        std::string name;
        int status;
        std::string slug_or_error;
    } cases[] = {
        {"Mail Helper", 200, "mail-helper"},
        {"mail helper!", 409, "An agent with that short name already exists. Edit it instead."},
        {long_name, 200, long_slug},
        {long_name + " Other", 409, "An agent with that short name already exists. Edit it instead."},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", "/api/agents", json{{"slug", c.name}, {"spec", {{"name", c.name}}}}.dump());
        ASSERT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(json_of(reply)[c.status == 200 ? "slug" : "error"], c.slug_or_error) << c.name;
    }
    EXPECT_EQ(load_agent(paths, long_slug).spec.name, long_name);
}

// Two agents made at the same moment with one short name, or with one name that has no short name
// of its own (each would take a free "agent-<n>" of its own): one is made, the other refused as
// either is refused when made alone, and the folder holds the one made, never the other written over
// it. Each round starts both at once.
TEST_F(AgentsApi, TwoAgentsMadeAtOnceWithOneNameMakeOne) {
    struct Case {
        std::string names[2];
        std::string slug;
        std::string refusal;
        std::string refused_slug;  // the slug the refusal names; empty when it names none
    };
    std::vector<Case> cases;
    const std::string cyrillic[] = {"Мария", "Анна", "Ольга", "Ирина", "Елена", "Дарья", "Софья", "Вера"};
    for (int round = 0; round < 8; ++round) {
        const std::string n = std::to_string(round);
        cases.push_back({{"Helper " + n, "helper " + n + "!"}, "helper-" + n,
                         "An agent with that short name already exists. Edit it instead.", ""});
        const std::string& name = cyrillic[round];
        const std::string slug = round == 0 ? "agent" : "agent-" + std::to_string(round + 1);
        cases.push_back({{name, name}, slug,
                         "You already have an agent named \u201c" + name + "\u201d. Choose a different name, or edit " +
                             name + " instead.",
                         slug});
    }
    for (const Case& c : cases) {
        HttpReply replies[2];
        {
            std::latch ready(2);
            auto make_one = [&](int i) {
                const std::string body = json{{"slug", c.names[i]},
                                              {"spec", {{"name", c.names[i]}}},
                                              {"prompt", "prompt " + std::to_string(i) + " of " + c.names[i]}}
                                             .dump();
                ready.arrive_and_wait();
                replies[i] = call("POST", "/api/agents", body);
            };
            std::thread other(make_one, 1);
            make_one(0);
            other.join();
        }
        int made = -1;
        for (int i = 0; i < 2; ++i) {
            if (replies[i].status == 200) {
                EXPECT_EQ(made, -1) << "both were made: " << c.names[i];
                made = i;
                continue;
            }
            EXPECT_EQ(replies[i].status, 409) << replies[i].body;
            const json refused = json_of(replies[i]);
            EXPECT_EQ(refused["error"], c.refusal);
            EXPECT_EQ(refused.value("slug", ""), c.refused_slug);
        }
        ASSERT_NE(made, -1) << "none was made: " << c.names[0];
        EXPECT_EQ(json_of(replies[made])["slug"], c.slug);
        const AgentEntry agent = load_agent(paths, c.slug);
        EXPECT_EQ(agent.spec.name, c.names[made]);
        EXPECT_EQ(read_file(agent.dir / "prompt.md"), "prompt " + std::to_string(made) + " of " + c.names[made]);
    }
    EXPECT_EQ(json_of(call("GET", "/api/agents")).size(), cases.size());
}

// Two agents renamed at the same moment to one name: one is saved, the other refused as a rename to a
// name another agent has is refused, and the other agent keeps its name. Each round starts both at
// once.
TEST_F(AgentsApi, TwoAgentsRenamedAtOnceToOneNameSaveOne) {
    for (int round = 0; round < 8; ++round) {
        const std::string n = std::to_string(round);
        const std::string slugs[2] = {"ada-" + n, "bo-" + n};
        const std::string names[2] = {"Ada " + n, "Bo " + n};
        const std::string wanted = "Cy " + n;
        for (int i = 0; i < 2; ++i) make(slugs[i], {{"name", names[i]}});
        HttpReply replies[2];
        {
            std::latch ready(2);
            auto rename = [&](int i) {
                const std::string body = json{{"name", wanted}, {"role", "renamed " + std::to_string(i)}}.dump();
                ready.arrive_and_wait();
                replies[i] = call("PUT", "/api/agents/" + slugs[i], body);
            };
            std::thread other(rename, 1);
            rename(0);
            other.join();
        }
        int saved = -1;
        for (int i = 0; i < 2; ++i)
            if (replies[i].status == 200) {
                EXPECT_EQ(saved, -1) << "both took the name " << wanted;
                saved = i;
            }
        ASSERT_NE(saved, -1) << "neither took the name " << wanted;
        const int refused = 1 - saved;
        EXPECT_EQ(replies[refused].status, 409) << replies[refused].body;
        EXPECT_EQ(json_of(replies[refused]),
                  (json{{"error", "You already have an agent named \u201c" + wanted + "\u201d. Choose a different name, or edit " +
                                      wanted + " instead."},
                        {"slug", slugs[saved]}}));
        EXPECT_EQ(load_agent(paths, slugs[saved]).spec.role, "renamed " + std::to_string(saved));
        EXPECT_EQ(load_agent(paths, slugs[refused]).spec.name, names[refused]);
    }
}

// Every agents answer writes an agent with slug, settings, folder and picture first, and its settings in their own order.
TEST_F(AgentsApi, AnswersKeepTheDocumentedMemberOrder) {
    auto names = [](const nlohmann::ordered_json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    };
    const std::vector<std::string> agent_order{"slug", "spec", "dir", "has_avatar"};
    auto made = call("POST", "/api/agents", json{{"slug", "ada"}, {"spec", {{"name", "Ada"}}}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    auto changed = call("PUT", "/api/agents/ada", json{{"name", "Ada"}, {"role", "Writer"}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    const auto listed = nlohmann::ordered_json::parse(call("GET", "/api/agents").body);
    ASSERT_EQ(listed.size(), 1u);
    for (const auto& agent : {nlohmann::ordered_json::parse(made.body), nlohmann::ordered_json::parse(changed.body),
                              listed[0]}) {
        EXPECT_EQ(names(agent), agent_order) << agent.dump();
        EXPECT_EQ(names(agent["spec"]).front(), "name") << agent.dump();
    }
}

TEST_F(AgentsApi, InstructionsMemoryAndPictures) {
    make("ada", {{"name", "Ada"}});
    EXPECT_EQ(call("POST", "/api/agents/ada/prompt", "Be brief.").body, R"({"ok":true})");
    EXPECT_EQ(call("GET", "/api/agents/ada/prompt").body, "Be brief.");
    call("POST", "/api/agents/ada/memory", "Ann likes tea  \n\n");
    call("POST", "/api/agents/ada/memory", "");
    EXPECT_EQ(call("GET", "/api/agents/ada/memory").body, "Ann likes tea\n\n");
    EXPECT_EQ(call("GET", "/api/agents/nobody/memory").status, 400);

    struct Case {
        const char* type;
        size_t size;
        int status;
        const char* error;
    } cases[] = {
        {"image/png", 10, 200, nullptr},
        {"image/svg+xml", 10, 200, nullptr},
        {"image/jpeg; charset=x", 10, 400, "unsupported image type: image/jpeg; charset=x"},
        {"IMAGE/PNG", 10, 400, "unsupported image type: IMAGE/PNG"},
        {"", 10, 400, "unsupported image type: "},
        {"image/webp", 5 * 1024 * 1024, 200, nullptr},
        {"image/webp", 5 * 1024 * 1024 + 1, 400, "avatar larger than 5 MB"},
        {"image/webp", 9 * 1024 * 1024, 400, "avatar larger than 5 MB"},
    };
    for (const auto& c : cases) {
        auto reply = post_bytes("/api/agents/ada/avatar", c.type, std::string(c.size, 'p'));
        EXPECT_EQ(reply.status, c.status) << c.type << " " << c.size;
        if (c.error) {
            EXPECT_EQ(json_of(reply)["error"], c.error) << c.type << " " << c.size;
        }
    }
    const fs::path dir = paths.account_dir / "agents" / "ada";
    EXPECT_TRUE(exists_itself(dir / "avatar.webp"));
    EXPECT_FALSE(exists_itself(dir / "avatar.png"));
    EXPECT_FALSE(exists_itself(dir / "avatar.svg"));

    auto avatar = call("GET", "/api/agents/ada/avatar");
    EXPECT_EQ(avatar.status, 200);
    EXPECT_EQ(avatar.header("content-type"), "image/webp");
    EXPECT_EQ(avatar.header("cache-control"), "private, max-age=86400");
    EXPECT_EQ(avatar.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(avatar.body.size(), 5u * 1024 * 1024);
    EXPECT_TRUE(json_of(call("GET", "/api/agents/ada"))["avatar_v"].is_number_integer());

    post_bytes("/api/agents/ada/avatar", "image/svg+xml", "<svg/>");
    auto svg = call("GET", "/api/agents/ada/avatar");
    EXPECT_EQ(svg.header("content-security-policy"), "sandbox");

    for (const char* target : {"/api/agents/nobody/avatar"}) {
        EXPECT_EQ(call("GET", target).status, 404);
        auto up = post_bytes(target, "image/png", "x");
        EXPECT_EQ(up.status, 404);
        EXPECT_EQ(up.body, "");
    }

    // The person's picture: no SVG, its own texts.
    EXPECT_EQ(call("GET", "/api/me/avatar").status, 404);
    EXPECT_EQ(json_of(post_bytes("/api/me/avatar", "image/svg+xml", "<svg/>"))["error"], "Use a PNG, JPEG or WebP picture");
    EXPECT_EQ(json_of(post_bytes("/api/me/avatar", "image/png", std::string(5 * 1024 * 1024 + 1, 'x')))["error"],
              "That picture is larger than 5 MB");
    EXPECT_EQ(post_bytes("/api/me/avatar", "image/jpeg", "jpg").status, 200);
    auto me = call("GET", "/api/me/avatar");
    EXPECT_EQ(me.body, "jpg");
    EXPECT_EQ(me.header("cache-control"), "no-cache");
    EXPECT_EQ(call("DELETE", "/api/me/avatar").body, R"({"ok":true})");
    EXPECT_EQ(call("DELETE", "/api/me/avatar").body, R"({"ok":true})");
    EXPECT_EQ(call("GET", "/api/me/avatar").status, 404);
}

TEST_F(AgentsApi, TeamMemoryIsAppendedDated) {
    EXPECT_EQ(call("GET", "/api/team-memory").body, "");
    EXPECT_EQ(json_of(call("POST", "/api/team-memory", " \n \n"))["error"], "empty");
    const fs::path file = paths.account_dir / "team-memory.md";
    write_file(file, "- [Ada] no line break");
    EXPECT_EQ(call("POST", "/api/team-memory", "  Ann moved to Oslo \n").status, 200);
    call("POST", "/api/team-memory", "second");
    const std::string text = read_file(file);
    const std::string day = text.substr(text.find('\n') + 3, 10);
    EXPECT_EQ(text, "- [Ada] no line break\n- " + day + " Ann moved to Oslo\n- " + day + " second\n");
    EXPECT_EQ(call("GET", "/api/team-memory").body, text);
}

TEST_F(AgentsApi, DeletingAnAgentPutsItIntoRecentlyDeleted) {
    make("ada", {{"name", "Ada"}});
    make("leo", {{"name", "Leo"}});
    auto plan = json_of(call("GET", "/api/agents/ada/delete-plan"));
    EXPECT_EQ(plan.dump(), R"({"agent":{"name":"Ada","slug":"ada"},"chats":[],"has_memory":false,"others":[{"name":"Leo","slug":"leo"}],"projects":[]})");
    EXPECT_EQ(json_of(call("GET", "/api/agents/nobody/delete-plan"))["error"], "no such agent: nobody");

    auto own = call("POST", "/api/agents/ada/delete", R"({"projects":{"x":"ada"},"memory_to":null})");
    EXPECT_EQ(own.status, 200);  // a choice for a project Ada does not have is passed over
    auto gone = json_of(own);
    EXPECT_EQ(gone["summary"], "Ada was deleted.");
    auto trash = json_of(call("GET", "/api/trash"));
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["id"], gone["id"]);
    EXPECT_EQ(trash[0]["kind"], "agent");
    EXPECT_EQ(trash[0]["days_left"], 30);
    EXPECT_EQ(json_of(call("GET", "/api/agents")).size(), 1u);

    // An editor left open on the deleted agent saves nothing: no empty agent takes its place, and
    // restoring it brings back the one agent under its own name.
    auto late = call("PUT", "/api/agents/ada", json{{"name", " Ada "}, {"role", "Writer"}}.dump());
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(json_of(late)["error"], "Ada was deleted, so it cannot be saved.");
    EXPECT_FALSE(exists_itself(paths.account_dir / "agents" / "ada"));
    ASSERT_EQ(call("POST", "/api/trash/" + gone["id"].get<std::string>() + "/restore").status, 200);
    auto back = json_of(call("GET", "/api/agents"));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]["slug"], "ada");
    EXPECT_EQ(back[0]["spec"].value("role", ""), "");

    // A folder that is there but does not load is still written over by a save.
    create_dirs(paths.account_dir / "agents" / "broken");
    write_file(paths.account_dir / "agents" / "broken" / "agent.toml", "name = [");
    auto mended = call("PUT", "/api/agents/broken", json{{"name", "Mended"}}.dump());
    ASSERT_EQ(mended.status, 200) << mended.body;
    EXPECT_EQ(json_of(call("GET", "/api/agents/broken"))["spec"]["name"], "Mended");

    EXPECT_EQ(json_of(call("POST", "/api/agents/leo/delete", R"({"projects":{"x":"leo"}})"))["summary"], "Leo was deleted.");
}

}  // namespace
}  // namespace corvane::test

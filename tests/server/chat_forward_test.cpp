// Routes of a chat that another computer of the account serves, between two real nodes.
#include <string>

#include "core/team/agents.hpp"
#include "server/two_computers.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class ChatForward : public TwoComputers {
protected:
    void SetUp() override {
        start_both();
        AgentSpec spec;
        spec.name = "Ada";
        create_agent(here.paths, "ada", spec);
        create_agent(there.paths, "ada", spec);
    }
    // A chat of a local model made on `there`, known to both; `there` has one more message.
    Session chat_served_there() {
        Session chat = there.store().create_session("ada", std::nullopt, "Far", ModelRef{"local", "qwen"});
        there.store().add_message(chat.id, Role::user, "first", std::nullopt, "text", std::nullopt);
        copy_chat(there, here, chat.id);
        there.store().add_message(chat.id, Role::assistant, "second", std::nullopt, "text", std::nullopt);
        return chat;
    }
    static std::vector<std::string> contents(const json& messages) {
        std::vector<std::string> out;
        for (const json& m : messages) out.push_back(m["content"]);
        return out;
    }
};

TEST_F(ChatForward, MessagesComeFromTheChatsComputerWhenItAnswers) {
    Session chat = chat_served_there();
    const std::string path = "/api/sessions/" + chat.id + "/messages";
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(here.others->calls(), std::vector<std::string>{there.id + " GET " + path});

    // Offline in the account's list: not asked, this computer's copy answers.
    here.others->set(there.id, TestComputer{"Desk", false, "", there.url()});
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), std::vector<std::string>{"first"});
    EXPECT_EQ(here.others->calls().size(), 1u);
    // Online but out of reach: this computer's copy.
    here.others->set(there.id, TestComputer{"Desk", true, "", ""});
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), std::vector<std::string>{"first"});

    // The chat list marks it with its computer.
    here.others->set(there.id, TestComputer{"Desk", true, "", there.url()});
    auto list = json::parse(here.call("GET", "/api/sessions").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["home"], there.id);
    EXPECT_EQ(list[0]["home_name"], "Desk");
    EXPECT_EQ(list[0]["home_online"], true);
}

TEST_F(ChatForward, AHomeEntryDecidesWhereAChatWithoutARowIsServed) {
    Session only_there = there.store().create_session("ada", std::nullopt, "T", ModelRef{"openai", "gpt"});
    there.store().add_message(only_there.id, Role::user, "hello", std::nullopt, "text", std::nullopt);
    const std::string path = "/api/sessions/" + only_there.id + "/messages";
    EXPECT_EQ(here.call("GET", path).body, "[]");
    here.store().kv_set("chat.home." + only_there.id, there.id);
    EXPECT_EQ(contents(json::parse(here.call("GET", path).body)), std::vector<std::string>{"hello"});
    // The row route never forwards.
    EXPECT_EQ(here.call("GET", "/api/sessions/" + only_there.id).status, 404);
}

}  // namespace
}  // namespace corvane::test

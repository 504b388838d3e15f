// The node's own office loop against a local stand-in for the office server: its supervisor keeps
// the lines in step with the settings, and the lines end with their engine state (an account
// switch, as after a sign-out), each with its held poll cancelled, before the switch answers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/office/office.hpp"
#include "core/team/agents.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_office.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class OfficeLoop : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        for (FakeOffice* o : {&office, &other}) {
            o->hold_limit = 20s;  // a poll is held as long as the line asks: it is under way when the line stops
            o->hello_answer(200, json::object());
        }
        AgentSpec ava;
        ava.name = "Ava";
        ava.office = "Ava Smith";
        create_agent(paths, "ava", ava, std::string());
        AgentSpec bo;
        bo.name = "Bo";
        bo.office = "Bo";
        bo.home = "another-computer";
        create_agent(paths, "bo", bo, std::string());
        AgentSpec cy;
        cy.name = "Cy";
        cy.office = "...";
        create_agent(paths, "cy", cy, std::string());
        edit_config([this](AppConfig& c) {
            c.office.address = office.url();
            c.office.enabled = true;
        });
    }

    // Starts the node, noting which loops end for which engine state.
    void start_noting_ends() {
        NodeOptions options;
        options.on_loop_end = [ends = ends, mutex = ends_mutex](std::string_view loop, const EngineState& state) {
            std::lock_guard lock(*mutex);
            ++(*ends)[{&state, std::string(loop)}];
        };
        start(std::move(options));
    }
    int ended(const std::shared_ptr<EngineState>& state, const std::string& loop) {
        std::lock_guard lock(*ends_mutex);
        return (*ends)[{state.get(), loop}];
    }

    // The office settings, saved through the node as the settings page saves them.
    void set_office(const std::string& address, bool enabled) {
        const HttpReply reply =
            call("POST", "/api/office", json{{"config", {{"address", address}, {"enabled", enabled}}}}.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    static std::optional<LineState> line_of(const EngineState& state, const std::string& slug) {
        std::lock_guard lock(state.office_state->lines_mutex);
        auto it = state.office_state->lines.find(slug);
        if (it == state.office_state->lines.end()) return std::nullopt;
        return it->second;
    }
    std::optional<LineState> line(const std::string& slug = "ava") { return line_of(*current(), slug); }
    // Switches the node to another account folder, one whose office is switched off (a new folder
    // starts with the settings of the data folder), so that no line of the new state polls.
    void switch_to(const std::string& folder) {
        AppPaths next = open_account_folder(paths, folder);
        AppConfig config = load_app_config(next);
        config.office.enabled = false;
        save_app_config(config, next);
        on_node(switch_account_folder(node->context(), folder));
    }

    FakeOffice office;
    FakeOffice other;
    std::shared_ptr<std::map<std::pair<const EngineState*, std::string>, int>> ends =
        std::make_shared<std::map<std::pair<const EngineState*, std::string>, int>>();
    std::shared_ptr<std::mutex> ends_mutex = std::make_shared<std::mutex>();
};

TEST_F(OfficeLoop, TheSupervisorKeepsTheLinesInStep) {
    start_noting_ends();
    ASSERT_TRUE(eventually([&] { return line() && line()->state == "online"; }, 15s));
    ASSERT_TRUE(eventually([&] { return office.held() == 1; }));
    EXPECT_EQ(office.hellos(), std::vector<json>({json{{"agent", "avasmith"}, {"app", "corvane"}, {"voice", "avasmith"}}}));
    EXPECT_FALSE(line("bo"));  // its home is another computer
    EXPECT_FALSE(line("cy"));  // its office name is empty

    // A changed address restarts the line within a cycle: the old office's held poll is cancelled,
    // after which nothing more of that line reaches it (the cancellation ends the line's task).
    set_office(other.url(), true);
    ASSERT_TRUE(eventually([&] { return office.dropped() == 1; }));
    const size_t polls_before = office.polls();
    ASSERT_TRUE(eventually([&] { return other.held() == 1; }, 15s));
    EXPECT_EQ(other.hellos().size(), 1u);

    // Switched off, the line stops and its state goes in the same cycle; its held poll is cancelled.
    set_office(other.url(), false);
    ASSERT_TRUE(eventually([&] { return other.dropped() == 1; }));
    EXPECT_FALSE(line());
    const size_t polls_off = other.polls();

    // Switched on again: a new line; then the state is retired by an account switch. The switch
    // answers only once the old state's office loop has ended with its lines, whose states stay.
    set_office(other.url(), true);
    ASSERT_TRUE(eventually([&] { return other.held() == 1 && other.polls() > polls_off; }, 15s));
    const auto first = current();
    switch_to("second");
    EXPECT_EQ(ended(first, "office"), 1);
    EXPECT_TRUE(first->retired.load());
    ASSERT_TRUE(eventually([&] { return other.dropped() == 2; }));
    EXPECT_TRUE(line_of(*first, "ava"));
    EXPECT_EQ(other.held(), 0u);
    EXPECT_EQ(office.polls(), polls_before);  // the first line never came back
}

// After a sign-out (or a sign-in) the node moves to another account folder: the old account's lines
// stop within the switch, and their held polls are cancelled, so that no ask reaches an agent of the
// account that was left (it would have answered in that account's chat).
TEST_F(OfficeLoop, TheLinesOfAnAccountThatWasLeftTakeNoAsk) {
    start_noting_ends();
    ASSERT_TRUE(eventually([&] { return office.held() == 1; }, 15s));
    const auto first = current();
    const size_t polls = office.polls();
    switch_to("elsewhere");
    EXPECT_EQ(ended(first, "office"), 1);
    // The held poll was cancelled, not left to hand the next ask to the old account's agent.
    ASSERT_TRUE(eventually([&] { return office.dropped() == 1; }));
    office.queue_ask({{"id", "late"}, {"text", "Are you there?"}});
    EXPECT_EQ(office.held(), 0u);
    EXPECT_EQ(office.polls(), polls);
    EXPECT_TRUE(office.replies().empty());
    EXPECT_FALSE(first->chat_store.kv_get("office_chat:ava"));
}

}  // namespace
}  // namespace corvane::test

// The VR office line against a local stand-in for the office server: the address and key rules, the
// line states, the turns of asks and their replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/office/office.hpp"
#include "core/office/office_line.hpp"
#include "core/turn/office_chat_turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_office.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeOffice;
using test::FakeReply;
using test::openai_answer;

TEST(OfficeLineRules, WhichAddressesAreThisComputer) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"http://127.0.0.1:8080/", true},   {"http://127.1.2.3", true},          {"https://localhost:8080", true},
        {"http://[::1]:8080", true},        {"localhost", true},                {"127.0.0.1", true},
        {"http://LOCALHOST:8080", true},    {"http://[::ffff:127.0.0.1]:80", true}, {"http://127.0.0.1://x", true},
        {"http://192.168.1.20:8080", false}, {"http://127.example.net", false}, {"http://localhost.example", false},
        {"http://127.0.0.1.example.net", false}, {"http://0127.0.0.1", false},  {"http://127.0.0.256", false},
        {"http://127.0.0", false},          {"http://127.1", false},            {"http://[::1", false},
        {"http://[::2]:80", false},         {"http://::1", false},              {"", false},
        {"http://[::127.0.0.1]:8080", false}, {"http://[64:ff9b::7f00:1]:8080", false},
        // A user part names one host to a person and another to the connection.
        {"http://localhost:1@192.168.1.20:8080", false}, {"http://127.0.0.1\\@192.168.1.20:8080", false},
        {"http://user@127.0.0.1:8080", false},
    };
    for (const Case& c : cases) EXPECT_EQ(office_address_is_local(c.address), c.local) << c.address;
}

TEST(OfficeLineRules, AnAddressWithAUserPartIsRefusedWithItsReason) {
    try {
        read_office_address("http://localhost:1@192.168.1.20:8080");
        // Reached only if the address was accepted; without this line the test would pass when
        // nothing is thrown.
        ADD_FAILURE() << "read";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "not a valid address: http://localhost:1@192.168.1.20:8080 (a user name or password is not accepted)");
        EXPECT_EQ(e.status(), 400);
    }
    // Without a scheme the text before the colon is still the host, not a scheme, and the port
    // stays in the authority.
    EXPECT_EQ(read_office_address("localhost:8080").authority(), "localhost:8080");
}

// Names keep just ASCII letters and digits, in lower case, and may end up empty. Of an error, the
// trimmed first line is spoken unless it looks technical or is longer than 160 characters: 160
// times "a" passes unchanged, 161 times gives the stock sentence.
TEST(OfficeLineRules, NamesAndSpokenErrors) {
    EXPECT_EQ(normalize_office_name("Ava Smith"), "avasmith");
    EXPECT_EQ(normalize_office_name("ÉLODIE-2"), "lodie2");  // é is no ASCII letter
    EXPECT_EQ(normalize_office_name("!!! ..."), "");
    struct Case {
        std::string error;
        std::string spoken;
    } cases[] = {
        {"Disk full.", "Disk full."},
        {"  Disk full. \r\nmore detail", "Disk full."},
        {"", ""},
        {"error sending request for url (http://x)", "My model is not answering right now."},
        {"Connection refused", "My model is not answering right now."},
        {"bad {json}", "My model is not answering right now."},
        {"Jinja template failed", "My model is not answering right now."},
        {"std::bad_alloc", "My model is not answering right now."},
        {"HTTP 500", "My model is not answering right now."},
        {std::string(161, 'a'), "My model is not answering right now."},
        {std::string(160, 'a'), std::string(160, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(office_spoken_error(c.error), c.spoken) << c.error;
}

// Looks for the text anywhere within a single captured line, so a message split over two lines
// would not be found.
bool logged(const test::CapturedLog& log, const std::string& text) {
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Runs the real office lines against a FakeOffice, with one agent whose slug is "ava" and whose
// office name is "Ava Smith", thus "avasmith" on the wire. The tests call the supervisor's cycles
// by hand, while the lines work on the runtime in the background. That is why states are awaited
// with eventually instead of being read once.
class OfficeLine : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("ava", "Ava", "", [](AgentSpec& a) {
            a.default_model = "fake/gpt-test";
            a.office = "Ava Smith";
        });
        // The files_root sent here is what the first test expects to find in the engine's office
        // state after the hello.
        office.hello_answer(200, {{"caps", {{"files_root", "~/Office"}}}});
        // Short pauses, so that the retries the tests wait for come within their waiting time.
        timings.office_unreachable = 100ms;
        timings.office_key_wanted = 100ms;
        timings.office_unprotected = 100ms;
        timings.office_reply_retry = 50ms;
    }
    // The lines use the engine and the runtime, so they are stopped and dropped before the
    // fixture's members go. The pointer is still null if a test ends before its first cycle.
    void TearDown() override {
        if (lines) lines->stop_all();
        lines.reset();
    }

    // Puts the address into the config, loads the engine if there is none yet and runs one cycle.
    // A test that wants its own timings or a stored key from the first hello on must set them
    // before this call. The extra edit comes last, so it can override the address and the enabled
    // flag.
    void start(const std::string& address, const std::function<void(AppConfig&)>& more = {}) {
        edit_config([&](AppConfig& c) {
            c.office.address = address;
            c.office.enabled = true;
            if (more) more(c);
        });
        if (!engine) load();
        cycle();
    }
    // Runs one supervisor pass to its end. The OfficeLines object is made at the first pass and
    // then kept, because the following passes must find the lines that are already running in
    // order to add, replace or end them.
    void cycle() {
        if (!lines) lines = std::make_unique<OfficeLines>(runtime.io().get_executor(), engine, runtime.blocking, timings, office_chat_turn);
        runtime.run(office_line_supervisor_cycle(engine, runtime.blocking, *lines));
    }
    // Returns a copy taken under the mutex, as the running lines may change the map meanwhile; the
    // caller then needs no lock. Empty if the agent has no line.
    std::optional<LineState> line(const std::string& slug = "ava") {
        std::lock_guard lock(engine->office_state->lines_mutex);
        auto it = engine->office_state->lines.find(slug);
        if (it == engine->office_state->lines.end()) return std::nullopt;
        return it->second;
    }
    // Compares state and detail from one snapshot, so a change between two reads cannot mix an old
    // state with a new detail.
    bool shows(const std::string& state, const std::string& detail) {
        auto now = line();
        return now && now->state == state && now->detail == detail;
    }
    // Loads all secrets, sets one and saves them all back, so that the others survive.
    void store_key(const std::string& key) {
        Secrets secrets = load_secrets(paths);
        secrets["office_line_key"] = key;
        save_secrets(secrets, paths);
    }
    // Covers the requests received so far, so a false means something only after the test has
    // waited for the line to reach the office.
    bool any_request_with_key() {
        for (const auto& r : office.requests())
            if (r.header("X-Line-Key")) return true;
        return false;
    }

    FakeOffice office;
    LineTimings timings;
    std::unique_ptr<OfficeLines> lines;
};

TEST_F(OfficeLine, ALocalOfficeHearsTheAgentAndGetsItsAnswers) {
    // The blanks around the key are deliberate: the office wants "k-1", so the line must trim the
    // key before sending it.
    store_key("  k-1  ");
    office.require_key("k-1");
    // The extra slashes must vanish when paths are appended: the targets checked below begin with
    // a single "/line/".
    start(office.url() + "//");
    ASSERT_TRUE(eventually([&] { return shows("online", "On the office line"); }));
    ASSERT_EQ(office.hellos().size(), 1u);
    EXPECT_EQ(office.hellos()[0], json({{"agent", "avasmith"}, {"app", "corvane"}, {"voice", "avasmith"}}));
    {
        std::lock_guard lock(engine->office_state->files_root_mutex);
        EXPECT_EQ(engine->office_state->files_root, "~/Office");
    }
    ASSERT_TRUE(eventually([&] { return office.requests().size() >= 2; }));  // the first poll is under way
    const auto requests = office.requests();
    EXPECT_EQ(requests[0].target, "/line/hello");  // on this computer: no probe
    EXPECT_EQ(requests[1].target, "/line/inbox?agent=avasmith&wait=20&app=corvane");
    // State and detail read the same before and after the asks, so only this value can show that
    // the line left "online" in between.
    const std::string since = line()->since;

    // The fenced office block has to come out as the reply's commands and be cut from the spoken
    // text, which leaves just "Here is the plan."
    openai.chat(openai_answer({"Here is the plan.\n```office\n{\"do\":\"hand\",\"file\":\"plan.pdf\"}\n```"}));
    office.queue_ask({{"id", "q-1"}, {"text", "Hand me the plan"}, {"from", "leo"}});
    // This ask has neither an id nor a sender. It is answered all the same, with a null id.
    office.queue_ask({{"text", "And now?"}});
    ASSERT_TRUE(eventually([&] { return office.replies().size() == 2; }));
    EXPECT_EQ(office.replies()[0], json({{"agent", "avasmith"},
                                         {"commands", {{{"do", "hand"}, {"file", "plan.pdf"}}}},
                                         {"id", "q-1"},
                                         {"text", "Here is the plan."},
                                         {"voice", "avasmith"}}));
    EXPECT_EQ(office.replies()[1]["id"], nullptr);
    // The second ask's turn started only after the first reply had been posted.
    ASSERT_EQ(openai.chat_requests().size(), 2u);
    const auto replies = office.requests();
    auto first_reply = std::find_if(replies.begin(), replies.end(), [](const auto& r) { return r.path == "/line/reply"; });
    EXPECT_LT(first_reply->received, openai.chat_requests()[1].received);
    EXPECT_TRUE(eventually([&] { return shows("online", "On the office line"); }));
    EXPECT_NE(line()->since, since);  // answering came between
    // The key belongs on polls and replies too, not just on the hello.
    for (const auto& r : office.requests()) EXPECT_EQ(r.header("X-Line-Key"), "k-1") << r.target;
}

TEST_F(OfficeLine, FailedLateAndUndeliveredAnswers) {
    // Set before start, and half of the 3000 ms that the slow answer below takes: the office gets
    // its apology after about 1.5 s while the turn is still waiting for the model.
    timings.office_turn_limit = 1500ms;
    start(office.url());
    ASSERT_TRUE(eventually([&] { return shows("online", "On the office line"); }));
    test::CapturedLog log;

    openai.chat(FakeReply::json(400, R"({"error":{"message":"Disk full."}})"));
    office.queue_ask({{"id", 1}, {"text", "Hi"}});
    ASSERT_TRUE(eventually([&] { return office.replies().size() == 1; }));
    const std::string failed = office.replies()[0]["text"];
    // Only the opening is pinned; what follows it depends on how the model's error gets worded.
    EXPECT_TRUE(failed.starts_with("Sorry, I could not answer that. ")) << failed;
    // A failed ask still carries a commands array, an empty one, rather than leaving the field
    // out.
    EXPECT_EQ(office.replies()[0]["commands"], json::array());

    {
        FakeReply slow = openai_answer({"Finally."});
        slow.first_delay = 3000ms;
        openai.chat(std::move(slow));
    }
    office.queue_ask({{"id", 2}, {"text", "Think hard"}});
    ASSERT_TRUE(eventually([&] { return office.replies().size() == 2; }));
    EXPECT_EQ(office.replies()[1]["text"],
              "Sorry, that is taking me longer than the office can wait. I will keep working on it in my VR Office chat.");
    EXPECT_EQ(office.replies()[1]["commands"], json::array());
    // The turn goes on to its end in the chat.
    const std::string chat = *engine->chat_store.kv_get("office_chat:ava");
    EXPECT_TRUE(eventually([&] { return engine->chat_store.list_messages(chat).back().content == "Finally."; }));

    openai.chat(openai_answer({"Fine."}));
    // One status for each try: the fake office counts refused replies as well, so the two earlier
    // ones plus three tries make the five awaited below.
    office.reply_statuses({500, 502, 503});
    office.queue_ask({{"id", 3}, {"text", "Again"}});
    ASSERT_TRUE(eventually([&] { return office.replies().size() == 5; }));
    ASSERT_TRUE(eventually([&] { return logged(log, "office reply for ava could not be delivered"); }));
    // The line has given the reply up once it polls again: no fourth try can come after that.
    const size_t polls = office.polls();
    ASSERT_TRUE(eventually([&] { return office.polls() > polls; }));
    EXPECT_EQ(office.replies().size(), 5u);
    EXPECT_TRUE(logged(log, "office ask for ava failed: "));
}

// Goes through both refusals of an office on another computer: first it lets a caller without a
// key in, then it wants a key but is reached over plain http. The line stays off in both cases.
TEST_F(OfficeLine, RemoteOfficesMustProtectThemselvesAndNeverGetTheKeyInTheClear) {
    // "127.1" is no address as written, only a name, though the HTTP client reaches 127.0.0.1 with
    // it: the office counts as another computer.
    const std::string remote = "http://127.1:" + std::to_string(office.port());
    store_key("k-2");
    start(remote);
    // The fake office demands no key yet, so the probe succeeds without one, and that is the very
    // reason for the refusal.
    ASSERT_TRUE(eventually([&] { return shows("refused", std::string(kOfficeUnprotected)); }));
    EXPECT_TRUE(eventually([&] { return office.requests().size() >= 2; }));  // probed again after the pause
    EXPECT_TRUE(office.hellos().empty());
    // Until the office has proved that it asks for a key, the probe path is all it gets to see: no
    // hello, no poll.
    for (const auto& r : office.requests()) EXPECT_EQ(r.path, "/line/desktop.jpg");

    office.require_key("k-2");  // now it protects itself, but the key cannot be sent over plain http
    ASSERT_TRUE(eventually([&] { return shows("refused", std::string(kOfficeKeyNotInClear)); }));
    // Checked last so that it covers both phases, although a key was stored from the start.
    EXPECT_FALSE(any_request_with_key());
}

// An address with a user part is not used at all: the line says why, and the key goes nowhere.
TEST_F(OfficeLine, AnAddressWithAUserPartIsNeverCalled) {
    store_key("k-4");
    const std::string address = "http://localhost:1@127.0.0.1:" + std::to_string(office.port());
    start(address);
    ASSERT_TRUE(eventually([&] {
        return shows("refused", std::string(kOfficeBadAddress) + "not a valid address: " + address +
                                    " (a user name or password is not accepted)");
    }));
    // The part after the @ is the running fake office, so any call would have been recorded here.
    EXPECT_TRUE(office.requests().empty());
}

// After start no further cycle is run by hand: the line itself retries after its pauses and finds
// its way through the states as the office changes.
TEST_F(OfficeLine, StatesOfAnOfficeThatRefusesOrIsGone) {
    office.hello_answer(401, json::object());
    start(office.url());
    // An error status as the answer to the hello counts as unreachable and is named in the detail,
    // unlike the demand for a key below, which shows as refused.
    ASSERT_TRUE(eventually([&] { return shows("unreachable", "The office answered 401 Unauthorized at " + office.url()); }));

    office.hello_answer(200, json::object());
    office.require_key("k-3");
    ASSERT_TRUE(eventually([&] { return shows("refused", std::string(kOfficeKeyWanted)); }));
    EXPECT_FALSE(any_request_with_key());
    store_key("k-3");  // used from the next cycle on
    ASSERT_TRUE(eventually([&] { return shows("online", "On the office line"); }));

    // The hello would still succeed here; a failing poll alone is enough to take the line offline.
    office.inbox_status(500);
    ASSERT_TRUE(eventually([&] { return shows("unreachable", "Office not reachable at " + office.url()); }));
    const size_t hellos = office.hellos().size();
    office.inbox_status(200);
    ASSERT_TRUE(eventually([&] { return shows("online", "On the office line"); }));
    EXPECT_GT(office.hellos().size(), hellos);  // a failed poll means hello again
}

// The supervisor keeps the agents it listed between cycles; every change to them shows at the next
// cycle, a hand edit in place included (same file, same size).
TEST_F(OfficeLine, TheSupervisorSeesEveryChangeToTheAgentsAtItsNextCycle) {
    // Searches all hellos since the start, so it proves something only for a name not used before.
    // Each step below therefore brings in a new one: bo, avajones, cy.
    auto hello_for = [&](const std::string& agent) {
        return eventually([&] {
            for (const json& hello : office.hellos())
                if (hello["agent"] == agent) return true;
            return false;
        });
    };
    start(office.url());
    ASSERT_TRUE(hello_for("avasmith"));
    EXPECT_EQ(lines->size(), 1u);

    add_agent("bo", "Bo", "", [](AgentSpec& a) { a.office = "Bo"; });
    cycle();
    EXPECT_EQ(lines->size(), 2u);
    EXPECT_TRUE(hello_for("bo"));

    const fs::path toml = paths.account_dir / "agents" / "ava" / "agent.toml";
    std::string text = *read_file_if_exists(toml);
    const auto at = text.find("Ava Smith");
    ASSERT_NE(at, std::string::npos);
    // "Ava Smith" and "Ava Jones" both have 9 characters, so the file keeps its size and a check
    // of the size alone would miss the edit.
    text.replace(at, 9, "Ava Jones");
    {
        // The stream lives in its own block so that it is flushed and closed before the next cycle
        // reads the file.
        std::ofstream out(toml, std::ios::binary | std::ios::trunc);
        out << text;
    }
    cycle();
    EXPECT_TRUE(hello_for("avajones"));
    // Still two: the line under the new name takes the place of the old one instead of joining it.
    EXPECT_EQ(lines->size(), 2u);

    // The agent stays but loses its office name, which must end its line just as deleting the
    // folder does further down: two lines, then one, then none.
    add_agent("bo", "Bo", "", [](AgentSpec& a) { a.office.reset(); });
    cycle();
    EXPECT_EQ(lines->size(), 1u);
    fs::remove_all(paths.account_dir / "agents" / "ava");
    cycle();
    EXPECT_EQ(lines->size(), 0u);
    // With no line left, the same supervisor must still pick up a new agent.
    add_agent("cy", "Cy", "", [](AgentSpec& a) { a.office = "Cy"; });
    cycle();
    EXPECT_EQ(lines->size(), 1u);
    EXPECT_TRUE(hello_for("cy"));
}

// The supervisor keeping the lines in step, and the lines ending with their engine state, go
// through the node's own office loop: tests/server/office_loop_test.cpp.

}  // namespace
}  // namespace corvane

// The e-mail and calendar tools answered through a whole turn against the local model stand-in: an
// agent lists, reads and sends mail (Dovecot, the SMTP receiver) and reads and adds calendar entries
// (Radicale).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/turn/turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "core/connectors/mail_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::openai_answer;
using test::read_all_events;

// Runs whole turns in which a scripted model asks for e-mail and calendar tools, and checks each
// tool's result and what reached the servers. A test writes secrets, configuration and an agent
// first, then calls load and open_chat, and only then turn, so that the engine and the chat start
// from those settings. turn queues the model's answers, runs the agent on the open chat and
// collects the results by call id. The mail servers come from the fixture; the calendar server is
// started in its own test.
class ConnectorToolsTurn : public test::WithMailWorld<test::StandInTurnFixture> {
protected:
    // Every tool result of a turn that makes `calls` and then answers "Done.", by call id.
    std::map<std::string, json> turn(const std::vector<FakeCall>& calls) {
        // Two answers are queued because the model is asked twice: the first asks for the tools,
        // and the second, given after their results, ends the turn.
        openai.chat(openai_answer({}, calls));
        openai.chat(openai_answer({"Done."}));
        std::vector<std::string> none;
        // The inner run starts the turn and the outer one reads its events to the end, so all
        // results are in before they are sorted out.
        const auto events = runtime.run(read_all_events(runtime.run(run_agent_on_chat(engine, runtime.blocking, chat, "go", none))));
        // Calls of one turn need different ids, since a later result with the same id would
        // replace the earlier one.
        std::map<std::string, json> results;
        for (const auto& e : events)
            if (e["type"] == "tool_result") results[e["id"]] = e;
        return results;
    }
};

TEST_F(ConnectorToolsTurn, AnAgentListsReadsAndSendsMail) {
    world->dovecot->add_user("ann@example.test", "secret1");
    // Added first to an empty inbox, so the invoice becomes uid 1 and the lunch message uid 2; the
    // calls below count on these numbers.
    world->dovecot->append("ann@example.test", "secret1", "INBOX", test::mail_text("Invoice", "Bob <bob@example.test>", "Pay me.\r\n"));
    // The last argument stores the message as already read, which is why only the invoice is
    // listed as unread.
    world->dovecot->append("ann@example.test", "secret1", "INBOX", test::mail_text("Lunch"), true);
    // Loads the stored secrets, adds one and saves the set, so that others already there are kept.
    Secrets secrets = load_secrets(paths);
    secrets["email_work_password"] = "secret1";
    save_secrets(secrets, paths);
    edit_config([&](AppConfig& c) {
        c.email["work"] = world->account("ann@example.test", "secret:email_work_password");
        // A full copy that differs only in being disabled, so a refusal of "off" can have no other
        // cause.
        c.email["off"] = c.email["work"];
        c.email["off"].enabled = false;
    });
    // The one entry "builtin:email" gives the agent the list, read and send tools called below.
    add_agent("ann", "Ann", "", [](AgentSpec& s) { s.tools = {"builtin:email"}; });
    load();
    open_chat("ann");
    // All four calls come in a single model answer. The last one fails, which must not keep the
    // others from giving their results.
    auto results = turn({FakeCall{"l", "builtin__email__list", R"({"account":"work"})"},
                         FakeCall{"r", "builtin__email__read", R"({"account":"work","uid":1,"mark_seen":false})"},
                         FakeCall{"s", "builtin__email__send",
                                  R"({"account":"work","to":"bob@example.test","subject":"Re: Invoice","body":"Paid."})"},
                         FakeCall{"x", "builtin__email__list", R"({"account":"off"})"}});
    // The newest message comes first, so uid 2 stands above uid 1.
    EXPECT_EQ(results["l"]["output"],
              "uid 2 | 2003-07-01T10:52:37+02:00 | Bob <bob@example.test> | Lunch\n"
              "uid 1 | 2003-07-01T10:52:37+02:00 | Bob <bob@example.test> | Invoice [unread]");
    EXPECT_EQ(results["r"]["output"],
              "From: Bob <bob@example.test>\nTo: ann@example.test\nDate: 2003-07-01T10:52:37+02:00\nSubject: Invoice\n"
              "Attachments: none\n\nPay me.\r\n");
    EXPECT_EQ(results["s"]["output"], "sent: 250 2.0.0 Ok: queued as TEST1");
    // The refusal names every account, the disabled one too, and reaches the model as an error
    // result; the turn itself goes on.
    EXPECT_EQ(results["x"]["output"], "no enabled email account 'off'; accounts: off, work");
    EXPECT_EQ(results["x"]["is_error"], true);
    // The read call passed mark_seen as false, so the server must still hold the invoice as
    // unread.
    EXPECT_FALSE(world->dovecot->is_seen("ann@example.test", "secret1", "INBOX", 1));
    // Exactly one message may have gone out; the check also guards the index on the next line.
    ASSERT_EQ(world->smtp->messages().size(), 1u);
    EXPECT_EQ(world->smtp->messages()[0]["rcpt_tos"], json::array({"bob@example.test"}));

    // The uid as the list shows it, given as a text, reads that message; one that names no message
    // (missing, 0, not a number, out of range) is refused and reads nothing.
    results = turn({FakeCall{"t", "builtin__email__read", R"({"account":"work","uid":" 2 ","mark_seen":false})"},
                    FakeCall{"f", "builtin__email__read", R"({"account":"work","uid":1.0,"mark_seen":false})"},
                    FakeCall{"m", "builtin__email__read", R"({"account":"work"})"},
                    FakeCall{"z", "builtin__email__read", R"({"account":"work","uid":"0"})"},
                    FakeCall{"w", "builtin__email__read", R"({"account":"work","uid":"two"})"},
                    FakeCall{"o", "builtin__email__read", R"({"account":"work","uid":4294967297})"}});
    // The outer spaces of " 2 " are dropped before the number is read.
    EXPECT_NE(results["t"]["output"].get<std::string>().find("Subject: Lunch"), std::string::npos) << results["t"];
    // 1.0 is written as a fraction but is a whole number, so it counts as uid 1.
    EXPECT_NE(results["f"]["output"].get<std::string>().find("Subject: Invoice"), std::string::npos) << results["f"];
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and read the invoice, so the range
    // has to be checked before the number is narrowed.
    for (const char* refused : {"m", "z", "w", "o"}) {
        EXPECT_EQ(results[refused]["is_error"], true) << refused;
        EXPECT_EQ(results[refused]["output"],
                  "uid must be the number of a message as the list shows it (\"uid 42\" is 42)")
            << refused;
    }
}

TEST_F(ConnectorToolsTurn, AnAgentReadsAndAddsCalendarEntries) {
    // In UTC the times typed in the calls and the times stored on the server are the same clock
    // times.
    ScopedEnv zone("TZ", "UTC");
    test::RadicaleServer radicale(dir / "radicale");
    ASSERT_TRUE(radicale.ready()) << radicale.why();
    const std::string url = radicale.make_calendar("ann", "secret1", "work");
    // The account holds its password directly, so no secret has to be saved as in the mail test.
    edit_config([&](AppConfig& c) {
        CalendarAccount cal;
        cal.label = "Work";
        cal.url = url;
        cal.user = "ann";
        cal.password = "secret1";
        c.calendars["work"] = cal;
    });
    // The calendar tools belong to the time group, so this entry is what allows them.
    add_agent("ann", "Ann", "", [](AgentSpec& s) { s.tools = {"builtin:time"}; });
    load();
    open_chat("ann");
    // The add call stands before the listing, which is expected to show the new entry; swapped,
    // the listing would find an empty day.
    auto results = turn({FakeCall{"a", "builtin__time__calendar_add",
                                  R"({"title":"Review","start":"2026-11-21 09:00","location":"Room 4"})"},
                         FakeCall{"e", "builtin__time__calendar_events", R"({"from":"2026-11-21","to":"2026-11-21"})"},
                         FakeCall{"b", "builtin__time__calendar_events", R"({"from":"soon","to":"later"})"}});
    EXPECT_EQ(results["a"]["output"], "Added 'Review' to Work: 2026-11-21 09:00 to 10:00.");
    // The call gave no end, so the hour up to 10:00 is the default length, stored on the server
    // and read back.
    EXPECT_EQ(results["e"]["output"], "2026-11-21 09:00 to 10:00 \u2014 Review @ Room 4 [Work]");
    // "soon" cannot be read as a date, which fails this call alone; the two before it have their
    // normal results.
    EXPECT_EQ(results["b"]["is_error"], true);
}

}  // namespace
}  // namespace corvane

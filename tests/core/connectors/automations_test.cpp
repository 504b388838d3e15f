// The automation loop's passes (schedules, watched folders) with a recording of what they start, the
// fill-ins of instructions, and whole runs of an automation against the local model stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/connectors/automations.hpp"
#include "core/turn/automation_fires.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/mail_fixture.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/state/state.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/turn/entries.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::openai_answer;

// The fill-in makes one pass over the prompt. A name that is not in the map stays as written,
// braces included, and so does an opening without its close. In "{{{uid}}}" the outer pair of
// braces is ordinary text, which leaves "{4711}".
TEST(FillPrompt, FillsEachPlaceholderOnceFromLeftToRight) {
    const std::map<std::string, std::string> fill{{"file", "/home/a/Inbox/report.pdf"},
                                                 {"filename", "report.pdf"},
                                                 {"body", "{{now}} and {{file}}"},
                                                 {"uid", "4711"}};
    struct Case {
        const char* prompt;
        const char* want;
    } cases[] = {
        {"No braces here.", "No braces here."},
        {"Read {{file}} ({{filename}}).", "Read /home/a/Inbox/report.pdf (report.pdf)."},
        {"At {{now}}: {{uid}}", "At NOW: 4711"},
        {"{{subject}} stays", "{{subject}} stays"},
        {"{{body}}", "{{now}} and {{file}}"},  // what goes in is never read again
        {"{{{uid}}}", "{4711}"},
        {"{{uid", "{{uid"},
        {"}}{{uid}}{{", "}}4711{{"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fill_prompt_template(c.prompt, fill, "NOW"), c.want) << c.prompt;
    // {{now}} comes from its own argument and not from the map, so it is filled even when the map
    // is empty.
    EXPECT_EQ(fill_prompt_template("{{file}} at {{now}}", {}, "NOW"), "{{file}} at NOW");
}

// What a pass started: "cron:<id>", "file:<id>:<path>".
struct Recorder {
    std::vector<std::string> started;
    // The callbacks capture this, so the Recorder has to outlive every pass that is given them.
    TriggerStarts starts() {
        TriggerStarts s;
        s.cron = [this](TriggerConfig t) { started.push_back("cron:" + t.id); };
        s.file = [this](TriggerConfig t, std::string path) { started.push_back("file:" + t.id + ":" + path); };
        // Mail starts are noted as "mail:<id>:<uid>"; the account and the secrets handed over are
        // not recorded.
        s.mail = [this](TriggerConfig t, EmailAccount, Secrets, MailHeader h) {
            started.push_back("mail:" + t.id + ":" + std::to_string(h.uid));
        };
        return s;
    }
};

// Drives single passes of the automation loop at times the test picks, so nothing has to sleep.
// The memory is carried from one pass to the next within a test, as in a running loop, and
// GoogleTest builds a new fixture, and so a new memory, for each test.
class AutomationLoop : public test::TurnFixture {
protected:
    void add_trigger(TriggerConfig t) {
        edit_config([&](AppConfig& c) { c.triggers.push_back(t); });
    }
    static TriggerConfig trigger(std::string id, TriggerKind kind) {
        TriggerConfig t;
        t.id = std::move(id);
        t.kind = kind;
        t.agent = "ann";
        t.prompt = "go";
        return t;
    }
    // Returns only what this one pass started: the recording is cleared first, and the pass has
    // run to its end before the list is read. The starts are recorded and no real run begins.
    std::vector<std::string> pass(SysTime t) {
        recorder.started.clear();
        runtime.run(trigger_loop_pass(engine, runtime.blocking, memory, t, recorder.starts()));
        return recorder.started;
    }
    static SysTime at_seconds(int64_t s) { return SysTime(std::chrono::seconds(s)); }
    // Sets a file's modification time to `t`.
    static void stamp(const fs::path& file, SysTime t) {
        // utimensat wants whole seconds and the remaining nanoseconds apart: a time of 5.25 s
        // becomes 5 and 250,000,000. Both the access and the modification time are set. A failing
        // ASSERT here leaves only this helper, so the calling test goes on.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    TriggerLoopMemory memory;
    Recorder recorder;
};

TEST_F(AutomationLoop, AScheduleFiresOncePerMinuteHoweverManyPassesFallIntoIt) {
    ScopedEnv zone("TZ", "UTC");
    TriggerConfig every = trigger("every", TriggerKind::cron);
    every.schedule = "* * * * *";
    // Copied after the schedule is set, so being disabled is all that sets it apart from "every"
    // besides its id.
    TriggerConfig off = every;
    off.id = "off";
    off.enabled = false;
    TriggerConfig none = trigger("none", TriggerKind::cron);  // no schedule
    TriggerConfig hook = trigger("hook", TriggerKind::webhook);
    for (const auto& t : {every, off, none, hook}) add_trigger(t);
    load();
    // This time is divisible by 60, so it is the start of a minute: offsets 10, 20 and 59 fall
    // into the same minute, and offset 60 opens the next.
    const int64_t minute = 1795415400;  // 06:30:00 UTC
    EXPECT_EQ(pass(at_seconds(minute)), std::vector<std::string>{"cron:every"});
    for (int s : {10, 20, 59}) EXPECT_TRUE(pass(at_seconds(minute + s)).empty()) << s;
    EXPECT_EQ(pass(at_seconds(minute + 60)), std::vector<std::string>{"cron:every"});
    // A minute no pass began in is missed, not caught up.
    EXPECT_EQ(pass(at_seconds(minute + 300)), std::vector<std::string>{"cron:every"});
}

TEST_F(AutomationLoop, AWatchedFolderStartsRunsForSettledNewAndChangedFilesOnly) {
    const fs::path inbox = dir / "Inbox";
    create_dirs(inbox);
    // Present before the first pass, so it is recorded as known and must never start a run.
    write_file(inbox / "old.txt", "there before");
    TriggerConfig watch = trigger("w", TriggerKind::watch);
    watch.path = inbox.string();
    add_trigger(watch);
    load();
    const SysTime t0 = at_seconds(1795415400);
    stamp(inbox / "old.txt", t0 - 100s);
    EXPECT_TRUE(pass(t0).empty());  // the first reading only records

    write_file(inbox / "report.pdf", "new");
    // At t0 + 10 s the file is 1 s old and is held back; at t0 + 12 s it is exactly 3 s old, which
    // already counts as settled. The wait keeps a run from picking up a file that is still being
    // written.
    stamp(inbox / "report.pdf", t0 + 9s);  // written a second before the pass at t0 + 10 s
    // The hidden file, the file in a subfolder and the symbolic link must all stay out of the
    // results. The first two are stamped well in the past, so the settling wait cannot be what
    // keeps them out.
    write_file(inbox / ".hidden", "x");
    stamp(inbox / ".hidden", t0 - 100s);
    create_dirs(inbox / "sub");
    write_file(inbox / "sub" / "deep.txt", "x");
    stamp(inbox / "sub" / "deep.txt", t0 - 100s);
    ASSERT_EQ(::symlink((inbox / "old.txt").c_str(), (inbox / "link.txt").c_str()), 0);
    EXPECT_TRUE(pass(t0 + 10s).empty());  // not settled for 3 s yet
    EXPECT_EQ(pass(t0 + 12s), std::vector<std::string>{"file:w:" + (inbox / "report.pdf").string()});
    EXPECT_TRUE(pass(t0 + 20s).empty());  // unchanged

    // A file already taken counts as new again when its modification time differs from the
    // remembered one, here t0 + 30 s against t0 + 9 s.
    stamp(inbox / "report.pdf", t0 + 30s);  // rewritten
    EXPECT_EQ(pass(t0 + 40s), std::vector<std::string>{"file:w:" + (inbox / "report.pdf").string()});
    // Deleted and put back with the same time: nothing.
    fs::remove(inbox / "report.pdf");
    // This pass sees the folder without the file, yet the remembered time has to survive it;
    // otherwise the file put back below would start a second run.
    EXPECT_TRUE(pass(t0 + 50s).empty());
    write_file(inbox / "report.pdf", "new");
    stamp(inbox / "report.pdf", t0 + 30s);
    EXPECT_TRUE(pass(t0 + 60s).empty());
    // A time in the future is taken at once.
    write_file(inbox / "future.txt", "x");
    // At t0 + 70 s this stamp lies 3530 s ahead, so waiting for it to be 3 s old would hold the
    // file back for almost an hour.
    stamp(inbox / "future.txt", t0 + 3600s);
    EXPECT_EQ(pass(t0 + 70s), std::vector<std::string>{"file:w:" + (inbox / "future.txt").string()});
}

TEST_F(AutomationLoop, AFolderMissingAtFirstCountsAsReadAndMemorySurvivesSwitchingOff) {
    const fs::path later = dir / "Later";
    TriggerConfig watch = trigger("w", TriggerKind::watch);
    watch.path = later.string();
    add_trigger(watch);
    load();
    const SysTime t0 = at_seconds(1795415400);
    // This pass counts as the first reading although the folder does not exist. Were the first
    // reading put off until the folder appears, a.txt would be recorded as old and start nothing.
    EXPECT_TRUE(pass(t0).empty());
    create_dirs(later);
    write_file(later / "a.txt", "a");
    stamp(later / "a.txt", t0);
    EXPECT_EQ(pass(t0 + 10s), std::vector<std::string>{"file:w:" + (later / "a.txt").string()});

    // While the automation is off, b.txt arrives and a pass goes by without a run.
    edit_config([](AppConfig& c) { c.triggers[0].enabled = false; });
    write_file(later / "b.txt", "b");
    stamp(later / "b.txt", t0 + 10s);
    EXPECT_TRUE(pass(t0 + 20s).empty());
    edit_config([](AppConfig& c) { c.triggers[0].enabled = true; });
    // Only b.txt starts. Had the memory been dropped, this pass would be a first reading and start
    // nothing; a.txt is still known and does not start again.
    EXPECT_EQ(pass(t0 + 30s), std::vector<std::string>{"file:w:" + (later / "b.txt").string()});
}

// A mail automation is polled once 120 seconds have passed since its last poll, and at once when
// that poll is stamped ahead of now: a clock once set ahead and then put right stops no polls.
TEST_F(AutomationLoop, AMailPollIsDueAfterItsWaitOrWhenItsStampLiesAhead) {
    add_trigger(trigger("inbox", TriggerKind::mail));  // no mailbox: only its poll stamp is kept
    load();
    const int64_t now = 1795415400;
    // The wait includes its limit: 120 s after the last poll is due, 119 s is not. A stamp 1 s
    // ahead is already enough to poll, and the poll pulls it back to now.
    const struct {
        int64_t last;
        bool polled;
    } cases[] = {{now - 600, true}, {now - 120, true}, {now - 119, false}, {now, false},
                 {now + 1, true},   {now + 86400, true}};
    for (const auto& c : cases) {
        // The stamp is kept in the chat store as text, in seconds. Setting it before each pass
        // makes the cases independent of each other.
        engine->chat_store.kv_set("mailpoll:inbox", std::to_string(c.last));
        pass(at_seconds(now));
        EXPECT_EQ(engine->chat_store.kv_get("mailpoll:inbox"), std::to_string(c.polled ? now : c.last))
            << (c.last - now);
    }
}

// New unread mail against the suite's Dovecot: one run per unread message, each message once, the
// mailbox read at most every 120 seconds.
using AutomationMail = test::WithMailWorld<AutomationLoop>;

TEST_F(AutomationMail, EachNewUnreadMessageStartsOneRunOnce) {
    const std::string user = "auto@example.test";
    world->dovecot->add_user(user, "secret1");
    // The last argument marks the message as read on arrival, so uid 1 must not turn up among the
    // runs.
    world->dovecot->append(user, "secret1", "INBOX", test::mail_text("Already read"), true);  // uid 1
    world->dovecot->append(user, "secret1", "INBOX", test::mail_text("First"));               // uid 2
    world->dovecot->append(user, "secret1", "INBOX", test::mail_text("Second"));              // uid 3
    // The account in the configuration carries only a reference; the password itself is stored
    // under the name that reference uses.
    save_secrets(Secrets{{"email_box_password", "secret1"}}, paths);
    edit_config([&](AppConfig& c) { c.email["box"] = world->account(user, "secret:email_box_password"); });
    TriggerConfig t = trigger("inbox", TriggerKind::mail);
    t.account = "box";
    add_trigger(t);
    TriggerConfig elsewhere = trigger("nobox", TriggerKind::mail);
    elsewhere.account = "missing";  // names no mailbox: passed over
    add_trigger(elsewhere);
    load();

    const int64_t start = 1795415400;
    // The newest message comes first. The automation without a known mailbox adds nothing and does
    // not stop the other one.
    EXPECT_EQ(pass(at_seconds(start)), (std::vector<std::string>{"mail:inbox:3", "mail:inbox:2"}));
    world->dovecot->append(user, "secret1", "INBOX", test::mail_text("Third"));  // uid 4
    EXPECT_TRUE(pass(at_seconds(start + 119)).empty());  // not read again yet
    EXPECT_EQ(pass(at_seconds(start + 120)), std::vector<std::string>{"mail:inbox:4"});
    // The mailbox is due again and its messages are still unread, so only the record of messages
    // already taken prevents repeats.
    EXPECT_TRUE(pass(at_seconds(start + 240)).empty());  // still unread, but each was taken once
    // Starting a run leaves the message unread on the server, so its owner still sees it as new.
    EXPECT_FALSE(world->dovecot->is_seen(user, "secret1", "INBOX", 2));
}

// A message is taken only once its record is written: while the store refuses writes, the mailbox
// is passed over and no run starts, however many passes come; once it takes them again, one run.
TEST_F(AutomationMail, NoRunStartsWhileItsRecordCannotBeWritten) {
    const std::string user = "unrecorded@example.test";
    world->dovecot->add_user(user, "secret1");
    world->dovecot->append(user, "secret1", "INBOX", test::mail_text("Only"));  // uid 1
    save_secrets(Secrets{{"email_box_password", "secret1"}}, paths);
    edit_config([&](AppConfig& c) { c.email["box"] = world->account(user, "secret:email_box_password"); });
    TriggerConfig t = trigger("inbox", TriggerKind::mail);
    t.account = "box";
    add_trigger(t);
    load();
    sql::Database db = sql::Database::open(paths.account_dir / kChatDbName);
    // The SQL trigger makes every INSERT into kv fail while reads still work. It belongs to the
    // database's schema, so it also binds the engine's own connection, although it is created
    // through a second one. The kv table must exist before the trigger can be created.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");

    const int64_t start = 1795415400;
    // The last pass comes 130 s after the first, so the refusal is also met once a full poll wait
    // has gone by.
    for (int64_t s : {0, 10, 20, 130}) EXPECT_TRUE(pass(at_seconds(start + s)).empty()) << s;
    db.exec("DROP TRIGGER refuse");
    // Only 10 s have passed since the last refused pass, so a mailbox passed over in this way does
    // not have to sit out the 120 s wait.
    EXPECT_EQ(pass(at_seconds(start + 140)), std::vector<std::string>{"mail:inbox:1"});
    // Another 120 s later the mailbox is due again, and the message, now on record, starts
    // nothing.
    EXPECT_TRUE(pass(at_seconds(start + 260)).empty());
}

// Carries out whole runs with the model's answers scripted beforehand. A test queues the reply,
// runs the automation to its end, and then looks at the request that was sent and at the record
// left in the chat store.
class AutomationRun : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("ann", "Ann");
        load();
    }
    // The outcome of a run is stored under "run:<automation>:<chat>". A missing record reads as an
    // empty string, so a check on it fails with a message instead of reading an empty optional.
    std::string record(const std::string& trigger, const std::string& chat) {
        return engine->chat_store.kv_get("run:" + trigger + ":" + chat).value_or("");
    }
};

TEST_F(AutomationRun, ARunOpensAChatWithTheFilledInstructionsAndRecordsItsEnd) {
    openai.chat(openai_answer({"Done."}));
    TriggerConfig t;
    t.id = "inbox";
    t.agent = "ann";
    t.model = "fake/gpt-test";
    // Covers three cases at once: a value from the map, the time of the run, and a name nobody
    // supplies. The time is not known beforehand, so the checks below look only at the text around
    // it.
    t.prompt = "File {{filename}} came in at {{now}}; {{subject}} stays.";
    const std::string chat =
        runtime.run(run_trigger(engine, runtime.blocking, t, {{"filename", "report.pdf"}, {"file", "/x/report.pdf"}}));
    const Session session = *engine->chat_store.get_session(chat);
    EXPECT_TRUE(session.title.starts_with("[inbox] ")) << session.title;
    // "fake/gpt-test" is split at the slash into the provider and the model name.
    EXPECT_EQ(session.model, (ModelRef{"fake", "gpt-test"}));
    // The filled instructions are the last message of the first request.
    const std::string sent = request(0)["messages"].back()["content"];
    EXPECT_TRUE(sent.starts_with("File report.pdf came in at ")) << sent;
    EXPECT_NE(sent.find("; {{subject}} stays."), std::string::npos) << sent;
    EXPECT_TRUE(record("inbox", chat).ends_with("|ok")) << record("inbox", chat);
}

TEST_F(AutomationRun, ATurnThatReportsErrorsRecordsTheLast) {
    // The error arrives inside the reply stream, followed by the usual end mark.
    openai.chat(test::FakeReply::sse({test::openai_error("the model is tired"), "[DONE]"}));
    TriggerConfig t;
    t.id = "tired";
    t.agent = "ann";
    t.model = "fake/gpt-test";
    t.prompt = "go";
    // A failed turn does not throw here: the run still returns its chat, and the failure is found
    // in the record.
    const std::string chat = runtime.run(run_trigger(engine, runtime.blocking, t, {}));
    const std::string rec = record("tired", chat);
    EXPECT_NE(rec.find("|error: "), std::string::npos) << rec;
    EXPECT_NE(rec.find("the model is tired"), std::string::npos) << rec;
}

using AutomationMailRun = test::WithMailWorld<AutomationRun>;

TEST_F(AutomationMailRun, AMailRunIsToldOfTheMessageAndLeavesItUnread) {
    const std::string user = "run@example.test";
    world->dovecot->add_user(user, "secret1");
    world->dovecot->append(user, "secret1", "INBOX", test::mail_text("Invoice 12", "Carl <carl@example.test>", "Please pay.\r\n"));
    const EmailAccount account = world->account(user, "secret:pw");
    // at(0) throws when the list is empty, which fails the test at once instead of going on with
    // no header.
    const MailHeader header = list_mail(Secrets{{"pw", "secret1"}}, account, "INBOX", 20, true, *engine->google_sign_ins).at(0);
    openai.chat(openai_answer({"Noted."}));
    TriggerConfig t;
    t.id = "bills";
    t.agent = "ann";
    t.model = "fake/gpt-test";
    t.prompt = "#{{uid}} from {{from}}: {{subject}} / {{body}}";
    // The secrets are passed in directly, so "secret:pw" resolves although no secrets file is
    // written in this test.
    runtime.run(mail_trigger_fire(engine, runtime.blocking, t, account, Secrets{{"pw", "secret1"}}, header));
    const std::string sent = request(0)["messages"].back()["content"];
    // This is the mailbox's first message, hence uid 1. Comparing only the start leaves open how
    // the line end after the body is passed on.
    EXPECT_TRUE(sent.starts_with("#1 from Carl <carl@example.test>: Invoice 12 / Please pay.")) << sent;
    // Putting the body into the prompt must not mark the message as read.
    EXPECT_FALSE(world->dovecot->is_seen(user, "secret1", "INBOX", 1));
}

}  // namespace
}  // namespace corvane

// The account loop against the fake account service, with its pauses and timed jobs shortened or
// lengthened so that each case shows itself within a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/account/account_loop.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/backup/scheduled_backups.hpp"
#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "support/edit_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::hours;
using std::chrono::milliseconds;
using test::eventually;
using test::FakeAccountService;
using test::FakeReply;

class AccountLoop : public ::testing::Test {
protected:
    AccountLoop() {
        paths = resolve_data_folder(dir.path());
        test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = account.service_url(); });
        account.set_hold(milliseconds(20));
        // Every pause long unless a case needs it short: a pass that should not pause shows itself.
        options->timings.no_token_pause = hours(1);
        options->timings.approval_pause = hours(1);
        options->timings.failed_poll_pause = hours(1);
        options->backups = account_backups();
        options->on_start = [this](std::string_view task) {
            std::lock_guard lock(mutex);
            tasks.emplace_back(task);
        };
        options->on_pass = [this] { ++passes; };
        options->on_end = [this] { ended = true; };
        options->wall_clock = [this] { return SysTime(std::chrono::seconds(wall_seconds.load())); };
    }
    ~AccountLoop() override {
        if (engine) engine->retired = true;
        if (loop.valid()) loop.wait_for(std::chrono::seconds(10));
        // The tasks the loop started (backups, the publication) hold the engine state: they end on
        // the running io_context, so none of their transfers completes into a context that is gone.
        if (engine) eventually([&] { return engine.use_count() == 1; }, std::chrono::seconds(10));
        engine.reset();
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        // The pool's jobs have handed back their results before the context goes, as the node's
        // own stop waits for them (src/server/THREADS.md).
        pool->wait_idle(std::chrono::seconds(30));
    }

    void edit_config(const std::function<void(AppConfig&)>& change) { test::edit_config(paths, change); }
    void store_token() {
        if (!engine) {
            Secrets secrets = load_secrets(paths);
            secrets["account_token"] = "tok";
            save_secrets(secrets, paths);
            return;
        }
        change_secrets(paths, engine->secrets, [](Secrets& s) { s["account_token"] = "tok"; });
    }

    void start(uint16_t port = 9) {
        engine = load_engine(paths);
        loop = asio::co_spawn(io, account_poll_loop(engine, pool, port, options), asio::use_future);
        thread = std::thread([this] { io.run(); });
    }
    bool passes_at_least(int n) {
        return eventually([&] { return passes.load() >= n; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex);
        return tasks;
    }
    size_t count(const std::vector<std::string>& list, const std::string& name) {
        return std::count(list.begin(), list.end(), name);
    }

    FakeAccountService account;
    TempDir dir;
    AppPaths paths;
    std::shared_ptr<AccountLoopOptions> options = std::make_shared<AccountLoopOptions>();
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<EngineState> engine;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
    std::future<void> loop;
    std::mutex mutex;
    std::vector<std::string> tasks;  // guarded by mutex
    std::atomic<int> passes{0};
    std::atomic<bool> ended{false};
    std::atomic<int64_t> wall_seconds{1'800'000'000};
    std::atomic<int> sync_starts{0};  // the sync after an approved sign-in, when a case hands one in
};

TEST_F(AccountLoop, FirstPassRegistersStartsTheJobsAndKeepsPolling) {
    edit_config([](AppConfig& c) { c.account.backup = true; });
    store_token();
    account.answer("node_register", FakeAccountService::oops());
    start();
    // The second poll comes without a pause: every pause here is an hour long.
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_poll").size() >= 3; }));
    EXPECT_EQ(account.last_body("tunnel_poll"), json({{"node_id", engine->config.read_blocking()->node.id}}));
    const auto all = account.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.front().target.find("op=node_register"), std::string::npos);
    // A failed registration waits for its next turn, ten minutes on.
    EXPECT_EQ(account.calls("node_register").size(), 1u);
    EXPECT_EQ(started(), (std::vector<std::string>{kPublishServicesTask, kLocalBackupTask, kCloudBackupTask}));
    EXPECT_EQ(account.calls("approval_status").size(), 0u);
}

TEST_F(AccountLoop, WithoutATokenNothingIsSentUntilOneIsStored) {
    options->timings.no_token_pause = milliseconds(10);
    start();
    ASSERT_TRUE(passes_at_least(3));
    EXPECT_TRUE(account.requests().empty());
    EXPECT_TRUE(started().empty());
    store_token();
    EXPECT_TRUE(eventually([&] { return !account.calls("tunnel_poll").empty(); }));
}

// Missing, it is started once per run (FirstPassRegistersStartsTheJobsAndKeepsPolling).
TEST_F(AccountLoop, ServicesFilePresentNoPublication) {
    write_file(paths.account_dir / "services.json", "{}");
    store_token();
    start();
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_poll").size() >= 3; }));
    EXPECT_EQ(count(started(), kPublishServicesTask), 0u);
    EXPECT_EQ(count(started(), kLocalBackupTask), 1u);
}

TEST_F(AccountLoop, WaitingApprovalAsksAndDoesNothingElseUntilApproved) {
    edit_config([](AppConfig& c) { c.account.pending = true; });
    store_token();
    options->timings.approval_pause = milliseconds(10);
    // Answers that are not an approval, one after the other.
    for (FakeReply reply : {FakeReply::json(200, R"({"status":"waiting"})"), FakeReply::json(200, R"({"status":"Approved"})"),
                            FakeReply::json(200, R"({"status":true})"), FakeReply::json(200, R"(["approved"])"),
                            FakeAccountService::oops(), FakeAccountService::not_json()})
        account.answer_once("approval_status", reply);
    account.answer("approval_status", 200, R"({"status":"waiting"})");
    options->start_sync = [this](const std::shared_ptr<EngineState>&, std::shared_ptr<BlockingPool>,
                              const asio::any_io_executor&) { ++sync_starts; };
    start();
    ASSERT_TRUE(eventually([&] { return account.calls("approval_status").size() >= 8; }));
    EXPECT_EQ(sync_starts.load(), 0);
    EXPECT_TRUE(account.calls("node_register").empty());
    EXPECT_TRUE(account.calls("tunnel_poll").empty());
    EXPECT_EQ(count(started(), kLocalBackupTask), 0u);
    EXPECT_TRUE(load_app_config(paths).account.pending);

    account.answer("approval_status", 200, R"({"status":"approved"})");
    ASSERT_TRUE(eventually([&] { return !account.calls("tunnel_poll").empty(); }));
    EXPECT_FALSE(load_app_config(paths).account.pending);
    // Registered by the approval, and again by the first timed registration.
    EXPECT_EQ(account.calls("node_register").size(), 2u);
    EXPECT_EQ(count(started(), kLocalBackupTask), 1u);
    // The approved sign-in starts the sync it was handed, once.
    EXPECT_EQ(sync_starts.load(), 1);
}

TEST(CloudBackupDue, ByTheAgeOfTheLastBackup) {
    const SysTime at(std::chrono::seconds(1'800'000'000));
    struct Case {
        std::optional<std::string> last;
        bool due;
    } cases[] = {
        {std::nullopt, true},
        {"not a time", true},
        {"", true},
        {rfc3339(at - hours(23)), false},
        {rfc3339(at - hours(24)), true},
        {rfc3339(at - hours(24) + std::chrono::seconds(1)), false},
        {rfc3339(at - hours(24 * 40)), true},
        {rfc3339(at + hours(30)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud_backup_due(c.last, at), c.due) << c.last.value_or("(none)");
}

TEST_F(AccountLoop, CloudBackupStartsOnlyWhenSwitchedOnAndDueAtAnHourlyCheck) {
    const SysTime at(std::chrono::seconds(wall_seconds.load()));
    edit_config([&](AppConfig& c) {
        c.account.backup = true;
        c.account.last_backup = rfc3339(at - hours(23));
    });
    store_token();
    options->timings.cloud_check_every = milliseconds(30);
    start();
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_poll").size() >= 4; }));
    EXPECT_EQ(count(started(), kCloudBackupTask), 0u);
    wall_seconds += 3600;  // now 24 hours after the last backup
    EXPECT_TRUE(eventually([&] { return count(started(), kCloudBackupTask) >= 1; }));

    // Switched off: never, however old the last backup.
    engine->config.write_blocking()->account.backup = false;
    wall_seconds += 3600 * 24 * 30;
    const size_t before = count(started(), kCloudBackupTask);
    const size_t polls = account.calls("tunnel_poll").size();
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_poll").size() >= polls + 4; }));
    EXPECT_EQ(count(started(), kCloudBackupTask), before);
}

TEST_F(AccountLoop, ARefusedCloudBackupIsKeptAndNotBuiltAgainUntilABackupsAgeLater) {
    edit_config([](AppConfig& c) { c.account.backup = true; });
    store_token();
    Secrets secrets = load_secrets(paths);
    secrets["backup_key"] = account_key_hex(derive_account_key("pw", "acc-1", kBackupPurpose));
    save_secrets(secrets, paths);
    write_file(paths.account_dir / "services.json", "{}");
    const std::string refusal = "The backup is larger than this account service keeps (2.1 GB).";
    account.answer("backup_begin", 413, json({{"error", refusal}}).dump());
    options->timings.cloud_check_every = milliseconds(1);
    start();
    ASSERT_TRUE(eventually([&] { return load_app_config(paths).account.last_backup_error.has_value(); }));
    const AccountConfig kept = load_app_config(paths).account;
    EXPECT_EQ(kept.last_backup_error, refusal);
    EXPECT_EQ(kept.last_backup_attempt, rfc3339(SysTime(std::chrono::seconds(wall_seconds.load()))));
    EXPECT_EQ(kept.last_backup, std::nullopt);
    // Many hourly checks later, the same day: nothing is built again.
    const size_t polls = account.calls("tunnel_poll").size();
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_poll").size() >= polls + 6; }));
    EXPECT_EQ(account.calls("backup_begin").size(), 1u);
    EXPECT_EQ(count(started(), kCloudBackupTask), 1u);
    // A backup's age after the attempt, it is tried again.
    wall_seconds += 86'400;
    EXPECT_TRUE(eventually([&] { return account.calls("backup_begin").size() >= 2; }));
}

// A backup that counts its runs and ends only once `released` is set.
asio::awaitable<void> held_backup(std::shared_ptr<std::atomic<int>> runs, std::shared_ptr<std::atomic<bool>> released) {
    ++*runs;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*released) {
        timer.expires_after(milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

TEST_F(AccountLoop, ABackupStillRunningIsNotStartedAgain) {
    store_token();
    write_file(paths.account_dir / "services.json", "{}");
    options->timings.local_backup_every = milliseconds(1);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto released = std::make_shared<std::atomic<bool>>(false);
    options->backups.local = [runs, released](std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>) {
        return held_backup(runs, released);
    };
    start();
    ASSERT_TRUE(eventually([&] { return runs->load() == 1 && account.calls("tunnel_poll").size() >= 5; }));
    EXPECT_EQ(runs->load(), 1);
    EXPECT_EQ(count(started(), kLocalBackupTask), 1u);
    // Once it ended, the next one is started when due.
    *released = true;
    EXPECT_TRUE(eventually([&] { return runs->load() >= 2; }));
}

TEST(RelayedRequests, EveryElementOfAnArrayCountsWhateverItsForm) {
    for (const char* none : {R"([])", R"("x")", R"({})", R"({"requests":null})", R"({"requests":{"id":"a"}})",
                             R"({"requests":[]})"})
        EXPECT_TRUE(relayed_requests(json::parse(none)).empty()) << none;
    const auto got = relayed_requests(json::parse(
        R"({"requests":[{"id":"t1","request":{"path":"/api/x"}},{"request":{"path":"/"}},{"id":5,"request":"odd"},7]})"));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (std::pair<std::string, json>{"t1", json{{"path", "/api/x"}}}));
    EXPECT_EQ(got[1], (std::pair<std::string, json>{"", json{{"path", "/"}}}));
    EXPECT_EQ(got[2], (std::pair<std::string, json>{"", "odd"}));
    EXPECT_EQ(got[3], (std::pair<std::string, json>{"", nullptr}));
}

TEST(SignInApproved, OnlyTheExactText) {
    EXPECT_TRUE(sign_in_approved(json::parse(R"({"status":"approved","x":1})")));
    for (const char* no : {R"({"status":"Approved"})", R"({"status":"approved "})", R"({})", R"(["approved"])",
                           R"("approved")", R"({"status":["approved"]})"})
        EXPECT_FALSE(sign_in_approved(json::parse(no))) << no;
}

TEST_F(AccountLoop, PolledRequestsAreServedAgainstTheOwnApiAndAFailedPollPauses) {
    test::FakeHttpServer own_api;
    own_api.on("GET", "/api/x", FakeReply::json(200, R"({"ok":1})"));
    store_token();
    account.answer_once("tunnel_poll", FakeReply::json(200, R"({"requests":[{"id":"t1","request":{"path":"/api/x"}},7]})"));
    account.answer("tunnel_poll", FakeAccountService::oops());
    options->timings.failed_poll_pause = milliseconds(50);
    start(own_api.port());
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_respond").size() >= 2; }));
    std::map<std::string, int> status;
    for (const auto& r : account.calls("tunnel_respond")) {
        json part = json::parse(r.body);
        status[part["id"]] = part["status"];
        EXPECT_TRUE(part["done"].get<bool>());
    }
    EXPECT_EQ(status, (std::map<std::string, int>{{"t1", 200}, {"", 403}}));
    EXPECT_EQ(count(started(), kTunnelRequestTask), 2u);
    EXPECT_EQ(own_api.requests().size(), 1u);
    // After a failed poll the loop pauses before asking again.
    ASSERT_TRUE(eventually([&] { return account.calls("tunnel_poll").size() >= 3; }));
    const auto polls = account.calls("tunnel_poll");
    EXPECT_GE(polls[2].received - polls[1].received, milliseconds(50));
}

TEST_F(AccountLoop, RetiredStateEndsTheRun) {
    store_token();
    start();
    ASSERT_TRUE(eventually([&] { return !account.calls("tunnel_poll").empty(); }));
    engine->retired = true;
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace corvane

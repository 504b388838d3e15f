// The status refresh and the small reads of the account service, against the fake account service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/account/service/account_memory.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "support/edit_config.hpp"
#include "support/fake_account_service.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeAccountService;
using test::FakeReply;
using test::run_async;

class StatusRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = account.service_url(); });
        engine = load_engine(paths);
    }
    void set_token(bool stored) {
        change_secrets(paths, engine->secrets, [stored](Secrets& s) {
            if (stored) s["account_token"] = "tok";
            else s.erase("account_token");
        });
    }
    std::optional<std::string> hook_box() { return run_async(fetch_hook_box_url(engine, pool)); }

    FakeAccountService account;
    TempDir dir;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
};

TEST_F(StatusRefresh, EveryReadGoesOutOnceAndOnlyMailListNamesTheNode) {
    set_token(true);
    account.answer("me", FakeAccountService::oops());
    // (Not a dropped connection: the HTTP library may try that again on a fresh one.)
    account.answer("devices", FakeAccountService::error(503, "busy"));
    account.answer("content", FakeAccountService::not_json());
    run_async(refresh_account_status(engine, pool));
    const std::string node_id = engine->config.read_blocking()->node.id;
    for (std::string_view op : account_status_reads()) {
        SCOPED_TRACE(op);
        ASSERT_EQ(account.calls(std::string(op)).size(), 1u);
        const json expected = op == "mail_list" ? json{{"node_id", node_id}} : json::object();
        EXPECT_EQ(account.last_body(std::string(op)), expected);
        EXPECT_EQ(account.calls(std::string(op))[0].header("authorization"), "Bearer tok");
    }
    EXPECT_EQ(account.requests().size(), account_status_reads().size());
    // The good answers wait in the cache: a second refresh within 20 s asks only for the failed ones.
    run_async(refresh_account_status(engine, pool));
    EXPECT_EQ(account.calls("nodes").size(), 1u);
    EXPECT_EQ(account.calls("me").size(), 2u);
}

// On several threads the reads end while the refresh may still be starting the later ones (cached
// answers end at once): every refresh still waits for all of them, and nothing is used after its end.
TEST_F(StatusRefresh, RefreshesOnSeveralThreadsWaitForEveryRead) {
    set_token(true);
    run_async(refresh_account_status(engine, pool));  // now the answers wait in the cache
    boost::asio::thread_pool threads(4);
    for (int round = 0; round < 40; ++round)
        boost::asio::co_spawn(threads, refresh_account_status(engine, pool), boost::asio::use_future).get();
    threads.join();
    pool->wait_idle(std::chrono::seconds(30));  // its jobs have handed their results to `threads`, which goes next
    // A read answered well went out once (then cached); one the fake does not answer well goes out
    // at every refresh, and every refresh's own read had ended by its return.
    for (std::string_view op : account_status_reads()) {
        const size_t calls = account.calls(std::string(op)).size();
        EXPECT_TRUE(calls == 1u || calls == 41u) << op << ": " << calls;
    }
}

TEST_F(StatusRefresh, HookBoxAddressIsKeptFromTheFirstGoodAnswer) {
    // No token, nothing kept: none, nothing asked.
    EXPECT_EQ(hook_box(), std::nullopt);
    EXPECT_TRUE(account.calls("hook_url").empty());

    set_token(true);
    struct Case {
        FakeReply reply;
        const char* why;
    } refused[] = {
        {FakeReply::json(200, R"({"other":"x"})"), "no url"},
        {FakeReply::json(200, R"({"url":5})"), "url not a text"},
        {FakeReply::json(200, R"(["https://h"])"), "not an object"},
        {FakeAccountService::oops(), "service error"},
    };
    size_t asked = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        engine->account_memory->answers.clear();  // hook_url is a cached read: each case asks anew
        account.answer_once("hook_url", c.reply);
        EXPECT_EQ(hook_box(), std::nullopt);
        EXPECT_EQ(account.calls("hook_url").size(), ++asked);
    }

    engine->account_memory->answers.clear();
    account.answer("hook_url", 200, R"({"url":""})");
    EXPECT_EQ(hook_box(), "");
    EXPECT_EQ(account.last_body("hook_url"), json({{"node_id", engine->config.read_blocking()->node.id}}));
    // Kept: answered without asking, also once signed out.
    set_token(false);
    engine->account_memory->answers.clear();
    EXPECT_EQ(hook_box(), "");
    EXPECT_EQ(account.calls("hook_url").size(), asked + 1);

    // Another account signed in here has a box of its own: the kept address is not its.
    test::edit_config(paths, [](AppConfig& c) { c.account.account_id = "acc-other"; });
    run_async(reload_engine_settings(engine, *pool));
    set_token(true);
    engine->account_memory->answers.clear();
    account.answer("hook_url", 200, R"({"url":"https://h/hook.php?box=other"})");
    EXPECT_EQ(hook_box(), "https://h/hook.php?box=other");
    EXPECT_EQ(account.calls("hook_url").size(), asked + 2);
}

TEST_F(StatusRefresh, AccountRecordAndNotifyStatusPassAnswerAndFailure) {
    set_token(true);
    account.answer("me", 200, R"({"account":{"owner":true}})");
    EXPECT_EQ(run_async(fetch_me(engine, pool)), json::parse(R"({"account":{"owner":true}})"));
    account.answer("notify_status", FakeAccountService::error(400, "no such feature"));
    try {
        run_async(fetch_notify_status(engine, pool));
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "no such feature");
    }
}

}  // namespace
}  // namespace corvane

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "support/edit_config.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;
using test::RecordedRequest;
using test::run_async;

// The op of a request to the fake: the text after "op=".
std::string op_of(const RecordedRequest& r) {
    const auto at = r.target.find("op=");
    return at == std::string::npos ? "" : r.target.substr(at + 3);
}

asio::awaitable<void> count_sign_out(std::atomic<int>* counter, std::shared_ptr<EngineState>) {
    ++*counter;
    co_return;
}

// A node's engine state against a fake account service at "<fake>/account///", with a clock the
// test moves and a counter of the signed-out hook's runs. Replies are scripted per operation.
class AccountCall : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = service.url() + "/account///"; });
        engine = load_engine(paths);
        engine->account_memory->clock = [this] { return start + std::chrono::seconds(seconds.load()); };
        engine->account_memory->set_signed_out_hook(
            [this](std::shared_ptr<EngineState> e) { return count_sign_out(&sign_outs, std::move(e)); });
        service.on("POST", "/account/api.php", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            auto it = replies.find(op_of(r));
            return it == replies.end() ? FakeReply::json(200, R"({"ok":true})") : it->second;
        });
    }

    void reply(const std::string& op, FakeReply r) {
        std::lock_guard lock(mutex);
        replies[op] = std::move(r);
    }
    void store_token(const std::string& token) {
        change_secrets(paths, engine->secrets, [&](Secrets& s) { s["account_token"] = token; });
    }
    json call(const std::string& op, json body = json::object(), bool signed_in = true) {
        return run_async(account_call(engine, pool, op, std::move(body), signed_in));
    }
    // The error text of a call, or "" when it succeeded.
    std::string failure(const std::string& op, json body = json::object(), bool signed_in = true) {
        try {
            call(op, std::move(body), signed_in);
            return "";
        } catch (const Error& e) {
            return e.what();
        }
    }
    size_t sent() const { return service.requests().size(); }

    FakeHttpServer service;
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<EngineState> engine;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int64_t> seconds{0};
    std::atomic<int> sign_outs{0};
    std::mutex mutex;  // guards replies
    std::map<std::string, FakeReply> replies;
};

TEST_F(AccountCall, WhatIsSent) {
    store_token("tok-1");
    call("device_rename", json{{"name", "Lab"}, {"node_id", "n1"}, {"a", json::array({1, 2})}});
    call("login", json{{"email", "a@x"}}, false);
    EXPECT_EQ(failure("me", json::object(), false), "");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/account/api.php?op=device_rename");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
    EXPECT_EQ(requests[0].body, R"({"a":[1,2],"name":"Lab","node_id":"n1"})");
    EXPECT_EQ(requests[1].target, "/account/api.php?op=login");
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].body, R"({"email":"a@x"})");
    EXPECT_EQ(requests[2].header("authorization"), std::nullopt);

    EXPECT_EQ(account_service_base_of("http://h/account///"), "http://h/account/");
    EXPECT_EQ(account_service_base_of(""), "/");
}

// Without a stored token a signed-in call fails before sending, a cacheable read too.
TEST_F(AccountCall, SignedInWithoutATokenSendsNothing) {
    for (const char* op : {"me", "device_rename", "tunnel_poll"}) EXPECT_EQ(failure(op), kSignInFirst) << op;
    EXPECT_EQ(sent(), 0u);
    EXPECT_EQ(failure("status", json::object(), false), "");
    EXPECT_EQ(sent(), 1u);
}

// The answer or the error text of each kind of answer, and which 401s run the signed-out hook.
TEST_F(AccountCall, AnswersAndErrorTexts) {
    store_token("tok");
    struct Case {
        std::string op;
        FakeReply reply;
        std::string outcome;  // the answer as JSON text, or "error: <text>"
        int sign_outs;        // runs of the hook so far
    };
    FakeReply cut_head = FakeReply::pieces({R"({"error":)"}, "application/json");
    cut_head.status = 500;
    cut_head.cut();
    FakeReply cut_ok = FakeReply::pieces({R"({"ok":)"}, "application/json");
    cut_ok.cut();
    const std::string unexpected = kUnexpectedAccountAnswer;
    std::vector<Case> cases = {
        {"node_forget", FakeReply::json(409, R"({"error":"x"})"), "error: x", 0},
        {"node_forget", FakeReply::json(200, R"({"error":"x"})"), R"({"error":"x"})", 0},
        {"node_forget", FakeReply::text(500, "oops"), "error: " + unexpected, 0},
        {"node_forget", FakeReply::text(200, "oops"), R"({"error":")" + unexpected + R"("})", 0},
        {"node_forget", cut_head, "error: " + unexpected, 0},
        {"node_forget", cut_ok, R"({"error":")" + unexpected + R"("})", 0},
        {"node_forget", FakeReply::json(400, R"({"error":5})"), std::string("error: ") + kAccountServiceError, 0},
        {"node_forget", FakeReply::json(400, R"([1])"), std::string("error: ") + kAccountServiceError, 0},
        {"devices", FakeReply::json(401, R"({"error":"Sign in first"})"), "error: Sign in first", 1},
        {"login", FakeReply::json(401, R"({"error":"Sign in first"})"), "error: Sign in first", 1},
        {"signup", FakeReply::json(401, R"({"signed_out":true})"), std::string("error: ") + kAccountServiceError, 1},
        {"devices", FakeReply::json(403, R"({"error":"Sign in first"})"), "error: Sign in first", 1},
        {"devices", FakeReply::json(401, R"({"error":"Sign in first."})"), "error: Sign in first.", 1},
        {"devices", FakeReply::json(401, R"({"signed_out":"true","error":"y"})"), "error: y", 1},
        {"devices", FakeReply::json(401, R"({"signed_out":true,"error":"x"})"), "error: x", 2},
        {"events", FakeReply::json(401, R"({"signed_out":true})"), std::string("error: ") + kAccountServiceError, 3},
    };
    for (auto& c : cases) {
        reply(c.op, c.reply);
        std::string outcome;
        try {
            outcome = call(c.op).dump();
        } catch (const Error& e) {
            outcome = std::string("error: ") + e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.op << " " << c.reply.status;
        EXPECT_EQ(sign_outs.load(), c.sign_outs) << c.op << " " << c.reply.status;
    }
    // Not signed in, a 401 that says signed out runs nothing.
    reply("devices", FakeReply::json(401, R"({"signed_out":true})"));
    EXPECT_EQ(failure("devices", json::object(), false), kAccountServiceError);
    EXPECT_EQ(sign_outs.load(), 3);
}

// No answer head (nothing listens, or an address that does not parse): the one transport text.
TEST(AccountCallTransport, AnUnreachableServiceIsToldAsSuch) {
    test::TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    uint16_t closed_port = 0;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    auto pool = std::make_shared<BlockingPool>(1);
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
    // Signed in at accounts kept on another computer nearby, that computer is named: this computer's
    // internet is not what failed. Signing in, or an address that does not read, gives the one text.
    const struct {
        std::string url;
        bool signed_in;
        std::string text;
    } cases[] = {
        {"http://" + closed + "/account/", false, kAccountServiceUnreachable},
        {"http://" + closed + "/account/", true, "Could not reach " + closed + kAccountsComputerAway},
        {"::nonsense", false, kAccountServiceUnreachable},
        {"::nonsense", true, kAccountServiceUnreachable},
    };
    for (const auto& c : cases) {
        test::edit_config(paths, [&](AppConfig& config) { config.account.service_url = c.url; });
        auto engine = load_engine(paths);
        if (c.signed_in) change_secrets(paths, engine->secrets, [](Secrets& s) { s["account_token"] = "tok"; });
        try {
            run_async(account_call(engine, pool, "status", json::object(), c.signed_in));
            ADD_FAILURE() << c.url;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.text) << c.url << " " << c.signed_in;
            EXPECT_TRUE(is_account_unreachable_text(e.what())) << c.url;
        }
        change_secrets(paths, engine->secrets, [](Secrets& s) { s.erase("account_token"); });
    }
}

// Which settings name the computer that keeps the accounts when it does not answer.
TEST(AccountCallTransport, AnUnreachableComputerNearbyIsNamed) {
    test::ScopedEnv env("MG_ACCOUNT_URL", std::optional<std::string>());
    const std::string away = kAccountsComputerAway;
    const std::pair<std::string, std::string> cases[] = {
        {"/account/", kAccountServiceUnreachable},
        {"http://192.168.1.20:7788/account/", "Could not reach 192.168.1.20:7788" + away},
        {"http://10.0.0.5/account/", "Could not reach 10.0.0.5" + away},
        {"http://[fd00::5]:7788/account/", "Could not reach [fd00::5]:7788" + away},
        {"http://169.254.1.2:7788/account/", "Could not reach 169.254.1.2:7788" + away},
        {"http://localhost:7788/account/", "Could not reach localhost:7788" + away},
        {"https://accounts.example/account/", kAccountServiceUnreachable},
        {"http://203.0.113.5:7788/account/", kAccountServiceUnreachable},
        {"http://[2001:db8::1]:7788/account/", kAccountServiceUnreachable},
        {"", kAccountServiceUnreachable},
    };
    for (const auto& [url, text] : cases) EXPECT_EQ(account_unreachable_text(url), text) << url;
    // The default service, set for this computer by the environment, is not another computer.
    test::ScopedEnv chosen("MG_ACCOUNT_URL", std::string("http://192.168.1.20:7788/account/"));
    EXPECT_EQ(account_unreachable_text("http://192.168.1.20:7788/account/"), kAccountServiceUnreachable);
    EXPECT_FALSE(is_account_unreachable_text("Could not reach the mail server."));
}

// Fresh, stale and expired answers by the injected clock; a failed read leaves the entry.
TEST_F(AccountCall, CacheAges) {
    store_token("tok");
    reply("me", FakeReply::json(200, R"({"v":1})"));
    EXPECT_EQ(call("me", json{{"a", 1}, {"b", 2}}), json({{"v", 1}}));
    seconds = 19;
    EXPECT_EQ(call("me", json{{"b", 2}, {"a", 1}}), json({{"v", 1}}));
    EXPECT_EQ(sent(), 1u);

    // Stale: the stored answer at once, a refresh behind it for every such call (the service slow
    // enough that no refresh lands between the two reads).
    FakeReply slow = FakeReply::json(200, R"({"v":2})");
    slow.first_delay = std::chrono::milliseconds(300);
    reply("me", slow);
    seconds = 30;
    auto two_reads = [](std::shared_ptr<EngineState> e, std::shared_ptr<BlockingPool> p)
        -> asio::awaitable<std::pair<json, json>> {
        json body = {{"a", 1}, {"b", 2}};
        json first = co_await account_call(e, p, "me", body, true);
        json second = co_await account_call(e, p, "me", body, true);
        co_return std::make_pair(std::move(first), std::move(second));
    };
    auto [first, second] = run_async(two_reads(engine, pool));  // returns once the refreshes are done too
    EXPECT_EQ(first, json({{"v", 1}}));
    EXPECT_EQ(second, json({{"v", 1}}));
    EXPECT_EQ(sent(), 3u);
    EXPECT_EQ(call("me", json{{"a", 1}, {"b", 2}}), json({{"v", 2}}));  // stored at 30 s: fresh
    EXPECT_EQ(sent(), 3u);

    // A stale entry whose refresh fails is kept as it was.
    reply("me", FakeReply::text(500, "oops"));
    seconds = 60;
    EXPECT_EQ(call("me", json{{"a", 1}, {"b", 2}}), json({{"v", 2}}));
    EXPECT_EQ(sent(), 4u);
    // Expired: the caller waits for the service, sees its failure, and the old entry stays.
    seconds = 30 + 600;
    EXPECT_EQ(failure("me", json{{"a", 1}, {"b", 2}}), kUnexpectedAccountAnswer);
    EXPECT_EQ(sent(), 5u);
    seconds = 35;
    EXPECT_EQ(call("me", json{{"a", 1}, {"b", 2}}), json({{"v", 2}}));
    EXPECT_EQ(sent(), 5u);
}

// Which calls use, fill and empty the cache.
TEST_F(AccountCall, CacheUseAndEmptying) {
    store_token("tok");
    call("nodes");
    ASSERT_EQ(sent(), 1u);
    size_t expected = 1;

    // Unsigned: neither used nor filled nor emptied.
    call("nodes", json::object(), false);
    call("device_rename", json::object(), false);
    EXPECT_EQ(sent(), expected += 2);
    call("nodes");
    EXPECT_EQ(sent(), expected);

    // Operations that leave the cache alone, succeeding or failing.
    for (const char* op : {"events", "node_register", "approval_status", "tunnel_respond"}) {
        call(op);
        reply(op, FakeReply::json(500, R"({"error":"no"})"));
        EXPECT_EQ(failure(op), "no");
        call("nodes");
        EXPECT_EQ(sent(), expected += 2) << op;
    }

    // Any other signed-in operation empties it, succeeding or failing.
    for (const FakeReply& answer : {FakeReply::json(200, "{}"), FakeReply::json(409, R"({"error":"taken"})")}) {
        reply("device_rename", answer);
        failure("device_rename");
        call("nodes");
        EXPECT_EQ(sent(), expected += 2);
        call("nodes");
        EXPECT_EQ(sent(), expected);
    }

    // Answers of one token are never given for another.
    store_token("tok-2");
    call("nodes");
    EXPECT_EQ(sent(), expected += 1);
    EXPECT_EQ(service.last_request().header("authorization"), "Bearer tok-2");
}

// A read the service answered before a write went through is not kept once the write has emptied
// the cache: the next read asks the service again. (The people key pair's read after a put answered
// `exists` found the "none yet" of a read made at the same time, and the shared chats failed.)
TEST_F(AccountCall, AReadAnsweredBeforeAWriteIsNotKeptAfterIt) {
    store_token("tok");
    std::atomic<int> reads{0};
    test::IoLoop writer(*pool);
    service.on("POST", "/account/api.php", [this, &reads, &writer](const RecordedRequest& r) {
        if (op_of(r) != "people_keys_get") return FakeReply::json(200, R"({"exists":true})");
        if (reads++ > 0) return FakeReply::json(200, R"({"sealed_private":"pair"})");
        // The first read is answered "none yet"; before that answer reaches the node, another
        // computer publishes its pair and a put of this node, told so, empties the cache.
        writer.run(account_call(engine, pool, "people_keys_put", json::object(), true));
        return FakeReply::json(200, "{}");
    });
    EXPECT_EQ(call("people_keys_get"), json::object());
    EXPECT_EQ(call("people_keys_get"), json({{"sealed_private", "pair"}}));
    EXPECT_EQ(reads.load(), 2);
    // An answer read after the write is kept as before.
    EXPECT_EQ(call("people_keys_get"), json({{"sealed_private", "pair"}}));
    EXPECT_EQ(reads.load(), 2);
}

// An account switch hands the memory on: the cache and the sign-in state stay.
TEST_F(AccountCall, AnAccountSwitchHandsTheMemoryOn) {
    store_token("tok");
    call("me");
    engine->account_memory->sign_in.set_signed_out_elsewhere(true);
    engine->account_memory->sign_in.set_link_error("could not register");
    AppPaths other = open_account_folder(paths, "other");
    auto next = load_engine(other, engine);
    EXPECT_EQ(next->account_memory, engine->account_memory);
    EXPECT_TRUE(next->account_memory->sign_in.signed_out_elsewhere());
    EXPECT_EQ(next->account_memory->sign_in.link_error(), "could not register");
    EXPECT_EQ(next->account_memory->answers.size(), 1u);

    auto unrelated = load_engine(other);
    EXPECT_FALSE(unrelated->account_memory->sign_in.signed_out_elsewhere());
    EXPECT_EQ(unrelated->account_memory->sign_in.link_error(), std::nullopt);
}

// The service address: MG_ACCOUNT_URL when set and not empty, else the service this node hosts.
TEST(AccountCallRules, TheServiceAddressDefault) {
    {
        test::ScopedEnv env("MG_ACCOUNT_URL", std::string("http://127.0.0.1:9/acct"));
        EXPECT_EQ(default_account_service_url(), "http://127.0.0.1:9/acct");
        EXPECT_EQ(AccountConfig{}.service_url, "http://127.0.0.1:9/acct");
    }
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv env("MG_ACCOUNT_URL", value);
        EXPECT_EQ(default_account_service_url(), "/account/");
        EXPECT_EQ(resolve_service_url(default_account_service_url(), 7788), "http://127.0.0.1:7788/account/");
    }
    EXPECT_EQ(resolve_service_url("http://10.0.0.2:7788/account/", 7788), "http://10.0.0.2:7788/account/");
}

// What a person types for another computer's accounts, as the setting keeps it.
TEST(AccountCallRules, AnAddressTypedForAnotherComputersAccounts) {
    test::ScopedEnv env("MG_ACCOUNT_URL", std::optional<std::string>());
    const std::vector<std::pair<std::string, std::string>> taken = {
        {"  ", "/account/"},
        {"192.168.1.20:7788", "http://192.168.1.20:7788/account/"},
        {"http://host:7788/", "http://host:7788/account/"},
        {"https://accounts.example.test/account", "https://accounts.example.test/account/"},
        {"https://example.test/custom/path//", "https://example.test/custom/path/"},
    };
    for (const auto& [typed, kept] : taken) EXPECT_EQ(service_url_for_address(typed), kept) << typed;
    for (const char* refused : {"ftp://host", "http://", "http://a b", "http://user@host", "http://host/?x"}) {
        try {
            service_url_for_address(refused);
            ADD_FAILURE() << refused;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_STREQ(e.what(), "That is not the address of a computer.");
        }
    }
}

TEST(AccountCallRules, AgesAndKeys) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using std::chrono::milliseconds;
    const std::vector<std::pair<milliseconds, AnswerAge>> ages = {
        {milliseconds(-5000), AnswerAge::fresh}, {milliseconds(19'999), AnswerAge::fresh},
        {milliseconds(20'000), AnswerAge::stale}, {milliseconds(599'999), AnswerAge::stale},
        {milliseconds(600'000), AnswerAge::expired}};
    for (const auto& [after, age] : ages) EXPECT_EQ(answer_age(t0, t0 + after), age) << after.count();

    EXPECT_EQ(account_cache_key("me", json{{"b", 2}, {"a", json{{"y", 1}, {"x", nullptr}}}}, "tok"),
              std::string("me\x01{\"a\":{\"x\":null,\"y\":1},\"b\":2}\x01tok"));
    EXPECT_TRUE(is_cacheable_account_read("people_keys_get"));
    EXPECT_FALSE(is_cacheable_account_read("Me"));
    EXPECT_TRUE(leaves_account_cache_alone("tunnel_respond"));
    EXPECT_FALSE(leaves_account_cache_alone("tunnel_poll"));
}

}  // namespace
}  // namespace corvane

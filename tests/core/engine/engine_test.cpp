// The engine state: its fair lock, opening it for an account folder (and for a switch), reloading
// the settings, listing every provider's models and judging the default choices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/config/config_file.hpp"
#include "core/config/defaults.hpp"
#include "core/common/error.hpp"
#include "core/engine/engine.hpp"
#include "core/common/files.hpp"
#include "core/providers/async_test_util.hpp"
#include "support/fake_model_services.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using testing::run_async;

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> order;

    // Two readers share the lock.
    ASSERT_TRUE(lock.try_lock_shared());
    ASSERT_TRUE(lock.try_lock_shared());
    // One of the two shared holds remains, which is what makes the writer below wait.
    lock.unlock_shared();

    auto writer = [&]() -> asio::awaitable<void> {
        co_await lock.lock();
        order.push_back("writer");
        lock.unlock();
    };
    auto late_reader = [&]() -> asio::awaitable<void> {
        co_await lock.lock_shared();
        order.push_back("late reader");
        lock.unlock_shared();
    };
    // The writer is spawned first so that it is first in the queue; the expected order rests on
    // this.
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, late_reader(), asio::detached);
    // poll runs whatever is ready and returns without waiting, leaving both coroutines suspended
    // on the lock.
    io.poll();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(lock.try_lock_shared());  // a writer waits: newcomers queue behind it

    lock.unlock_shared();
    // An io_context that has run out of work stays stopped, and run would return at once; restart
    // clears that state before the waiters are resumed.
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
    // An exclusive lock can be had only if the writer and the reader both gave back their holds.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(AsyncRwLock, ReadersQueuedTogetherAreLetInTogether) {
    asio::io_context io;
    AsyncShared<int> value(0);
    // The write guard is taken before any reader starts, so both readers have to queue.
    auto write = value.write_blocking();
    int inside = 0, most_inside = 0;
    auto reader = [&]() -> asio::awaitable<void> {
        auto guard = co_await value.read();
        // Counts the readers that hold the lock at the same moment. Plain ints suffice because
        // both coroutines run on the one thread that calls poll and run.
        most_inside = std::max(most_inside, ++inside);
        // Staying inside for 20 ms gives the second reader time to enter. If readers were let in
        // one by one, the highest count would be 1.
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        --inside;
        EXPECT_EQ(*guard, 7);
    };
    asio::co_spawn(io, reader(), asio::detached);
    asio::co_spawn(io, reader(), asio::detached);
    io.poll();
    *write = 7;
    // Releasing the guard lets the queued readers go on. The value is set before this, so both of
    // them see 7.
    write.release();
    io.restart();
    io.run();
    EXPECT_EQ(most_inside, 2);
}

// Gives each test an account folder of its own in a temporary directory. Tests prepare the
// configuration on disk, open an engine on it with load_engine and then look at the engine's
// parts.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { paths = resolve_data_folder(dir.path()); }

    // Changes the configuration file and nothing else. An engine that is already open keeps its
    // old settings until reload_engine_settings runs, so call this before load_engine or follow it
    // with a reload.
    void edit_config(const std::function<void(AppConfig&)>& change) {
        AppConfig config = load_app_config(paths);
        change(config);
        save_app_config(config, paths);
    }

    TempDir dir;
    AppPaths paths;
};

TEST_F(Engine, LoadOpensTheAccountFolder) {
    // HOME has to be set before the engine is loaded, because "~/notes" is expanded against it.
    // "~elsewhere" has no slash after the tilde and stays as written.
    ScopedEnv home("HOME", "/home/someone");
    edit_config([](AppConfig& c) {
        c.tools.roots = {"~/notes", "/srv", "~elsewhere"};
        McpServerConfig m;
        m.kind = McpServerKind::http;
        c.mcp["web"] = m;
        c.server = ServerConfig{"127.0.0.1", 9000, true};
    });
    auto engine = load_engine(paths);

    EXPECT_EQ(engine->app_paths.account_dir, paths.account_dir);
    EXPECT_EQ(engine->shared_paths->account_dir, paths.account_dir);
    EXPECT_EQ(engine->shared_paths->data_dir, paths.data_dir);
    EXPECT_TRUE(fs::exists(paths.account_dir / "mossgate.db"));
    EXPECT_EQ(engine->chat_store.node_id(), engine->config.read_blocking()->node.id);
    EXPECT_TRUE((*engine->provider_registry.read_blocking())->count("local"));
    EXPECT_EQ(engine->server_settings(), (ServerConfig{"127.0.0.1", 9000, true}));
    EXPECT_EQ(engine->sync_state->port.load(), 0);
    EXPECT_FALSE(engine->retired.load());

    // Copies the pointer out of the guard, so the tool state can be examined without holding the
    // lock.
    auto tools = *engine->tool_state.read_blocking();
    EXPECT_EQ(tools->builtin->roots, (std::vector<std::string>{"/home/someone/notes", "/srv", "~elsewhere"}));
    EXPECT_EQ(tools->builtin->shell_timeout, std::chrono::seconds(120));
    // Compares pointers: the tools hold the engine's own paths object, not a copy with equal
    // contents.
    EXPECT_EQ(tools->builtin->app_paths, engine->shared_paths);
    EXPECT_TRUE(tools->mcp_hub->servers.count("web"));
    EXPECT_EQ(tools->mcp_hub->data_dir, paths.data_dir);
}

TEST_F(Engine, LoadFailsOnABrokenConfiguration) {
    // The first load leaves a working account folder behind, so the unclosed array written next is
    // the reason for the failure.
    load_engine(paths);
    write_file(paths.account_dir / "config.toml", "node = [");
    EXPECT_THROW(load_engine(paths), Error);
}

TEST_F(Engine, SwitchFormSharesTheProcessPartsAndTakesOverSync) {
    auto first = load_engine(paths);
    // Values that differ from the defaults, so that the second engine can have them only by taking
    // them over.
    first->sync_state->port.store(4321);
    first->sync_state->addresses = {"192.0.2.5", "fd00::5"};
    AppPaths other = open_account_folder(paths, "other");

    auto second = load_engine(other, first);
    EXPECT_EQ(second->app_paths.account_dir, paths.data_dir / "accounts" / "other");
    // The runner table, local runtime and HTTP client are the very same objects in both engines,
    // so switching accounts does not start them anew.
    EXPECT_EQ(second->runner_table, first->runner_table);
    EXPECT_EQ(second->local_runtime, first->local_runtime);
    EXPECT_EQ(second->http_client, first->http_client);
    // The sync state is a new object filled with the old values. Phone and office states are new
    // as well, since they belong to the account being opened.
    EXPECT_NE(second->sync_state, first->sync_state);
    EXPECT_EQ(second->sync_state->port.load(), 4321);
    EXPECT_EQ(second->sync_state->addresses, first->sync_state->addresses);
    EXPECT_NE(second->phone_state, first->phone_state);
    EXPECT_NE(second->office_state, first->office_state);
    EXPECT_TRUE(fs::exists(other.account_dir / "mossgate.db"));

    // Without a previous engine nothing is carried over: the runner table is another one and the
    // port starts at 0, although the first engine still holds 4321.
    auto fresh = load_engine(other);
    EXPECT_NE(fresh->runner_table, first->runner_table);
    EXPECT_EQ(fresh->sync_state->port.load(), 0);
}

TEST_F(Engine, ReloadOfABrokenFileReplacesNothing) {
    edit_config([](AppConfig& c) { c.compact_at = 40; });
    auto engine = load_engine(paths);
    // These pointers are kept to show afterwards that the very same objects are in place, which
    // comparing contents could not prove.
    auto registry = *engine->provider_registry.read_blocking();
    auto tools = *engine->tool_state.read_blocking();

    write_file(paths.account_dir / "config.toml", "compact_at = [");
    // The file has to be parsed before any part is exchanged. Replacing the registry or the tools
    // first would leave the engine half old and half new when the parse throws.
    EXPECT_THROW(run_async(reload_engine_settings(engine)), Error);
    EXPECT_EQ(*engine->provider_registry.read_blocking(), registry);
    EXPECT_EQ(*engine->tool_state.read_blocking(), tools);
    EXPECT_EQ(engine->config.read_blocking()->compact_at, 40);
}

TEST_F(Engine, ReloadPutsNewSettingsInPlaceWhileHoldersKeepTheOld) {
    auto engine = load_engine(paths);
    // Stands for work that began before the reload. The reload puts a new tool state in place and
    // does not alter this one, so such work keeps a consistent view to its end.
    auto old_tools = *engine->tool_state.read_blocking();
    edit_config([](AppConfig& c) {
        McpServerConfig m;
        m.kind = McpServerKind::stdio;
        c.mcp["files"] = m;
        c.server = ServerConfig{"::1", 7788, false};
    });
    run_async(reload_engine_settings(engine));
    auto new_tools = *engine->tool_state.read_blocking();
    EXPECT_TRUE(new_tools->mcp_hub->servers.count("files"));
    EXPECT_FALSE(old_tools->mcp_hub->servers.count("files"));
    EXPECT_TRUE(engine->config.read_blocking()->mcp.count("files"));
    // The guard's copy of the server settings follows every write of the configuration.
    EXPECT_EQ(engine->server_settings().bind, "::1");
}

TEST_F(Engine, AllModelsSkipAFailingProvider) {
    testing::FakeOpenAi up;
    up.models({"m1", "m2"});
    edit_config([&](AppConfig& c) {
        // Removes whatever providers the configuration came with, so the expected list depends on
        // the two added here and the local runtime.
        c.providers.clear();
        ProviderConfig down;
        // No model service is expected on port 1, so asking this provider for its list fails. That
        // must cost its own models only, not those of the others.
        down.base_url = "http://127.0.0.1:1/v1";
        c.providers["a-down"] = down;
        ProviderConfig good;
        good.base_url = up.base_url();
        c.providers["b-up"] = good;
    });
    auto engine = load_engine(paths);
    // The installed model is entered straight into the runtime's table; no model file is needed
    // for it to be listed.
    engine->local_runtime->installed["x.gguf"] = LocalModelInfo{};

    std::vector<std::string> keys;
    for (const auto& m : run_async(list_all_models(engine))) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b-up/m1", "b-up/m2", "local/x.gguf"}));
}

TEST(DefaultChoices, EachChoiceIsJudged) {
    ProviderRegistry registry;
    registry["local"] = nullptr;
    registry["openai"] = nullptr;
    struct Case {
        std::string choice;
        std::optional<ModelRef> model;
        std::string why;
    };
    // The computer is judged before the service: "@other-node/local/x" is refused as unreachable
    // although "local" is registered. In these cases a choice ends with either a model or a
    // reason, never both.
    const Case cases[] = {
        {"openai/gpt-5", ModelRef{"openai", "gpt-5"}, ""},
        {"@me/local/small.gguf", ModelRef{"local", "small.gguf"}, ""},
        {"no reference", std::nullopt, "the choice could not be read"},
        {"@other-node/local/x", std::nullopt, "its computer is not reachable from this device right now"},
        {"anthropic/claude", std::nullopt, "its service is not set up on this device"},
    };
    for (const auto& c : cases) {
        DefaultChoice judged = judge_default_choice(c.choice, "me", registry);
        EXPECT_EQ(judged.choice, c.choice);
        EXPECT_EQ(judged.model, c.model) << c.choice;
        EXPECT_EQ(judged.why, c.why) << c.choice;
    }
}

TEST_F(Engine, DefaultChoicesComeFromThisComputersList) {
    auto engine = load_engine(paths);
    // A missing file counts as an empty list, not as an error.
    EXPECT_TRUE(run_async(load_default_choices(engine)).empty());  // no defaults.json

    const std::string node_id = engine->config.read_blocking()->node.id;
    Defaults defaults;
    defaults.all = {"local/a"};
    // Two entries under this node's id, one of them unusable, against one in the general list: the
    // count of 2 shows which list was taken and that nothing was filtered out.
    defaults.devices[node_id] = {"nowhere/b", "local/c"};
    save_defaults(defaults, paths.account_dir);
    auto choices = run_async(load_default_choices(engine));
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].why, "its service is not set up on this device");
    EXPECT_EQ(choices[1].model, (ModelRef{"local", "c"}));
}

TEST_F(Engine, NewChatModelFallsBackFromChoicesToTheSettingToTheBuiltInDefault) {
    auto engine = load_engine(paths);
    EXPECT_EQ(run_async(default_model_for_new_chat(engine)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));

    const auto set_default_model = [&](std::optional<std::string> model) {
        // The guard is a temporary and ends with this statement. Holding it across the reload
        // below would keep the lock that the reload needs for writing.
        AppConfig c = *engine->config.read_blocking();
        c.default_model = std::move(model);
        save_app_config(c, paths);
        run_async(reload_engine_settings(engine));
    };
    // A setting that cannot be split into provider and model is passed over without an error.
    set_default_model("no-slash");
    EXPECT_EQ(run_async(default_model_for_new_chat(engine)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));
    set_default_model("openai/gpt-x/mini");
    EXPECT_EQ(run_async(default_model_for_new_chat(engine)), (ModelRef{"openai", "gpt-x/mini"}));

    Defaults defaults;
    // The usable choice beats the setting "openai/gpt-x/mini", which is still in force at this
    // point.
    defaults.all = {"nowhere/b", "local/c"};
    save_defaults(defaults, paths.account_dir);
    EXPECT_EQ(run_async(default_model_for_new_chat(engine)), (ModelRef{"local", "c"}));
}

TEST(RunBlocking, GivesTheJobsResultOrItsError) {
    auto value = []() -> boost::asio::awaitable<int> {
        auto job = [] { return 42; };
        co_return co_await run_blocking(std::move(job));
    };
    EXPECT_EQ(run_async(value()), 42);
    auto failing = []() -> boost::asio::awaitable<int> {
        // An Error thrown inside the job must come out of co_await with its text unchanged, so
        // callers can handle it as if the work had run in place.
        auto job = []() -> int { throw Error("disk full"); };
        co_return co_await run_blocking(std::move(job));
    };
    EXPECT_EQ(testing::error_of([&] { run_async(failing()); }), "disk full");
    auto strange = []() -> boost::asio::awaitable<void> {
        // An int carries no message, so the caller gets a fixed text instead of the foreign
        // exception.
        auto job = [] { throw 7; };
        co_await run_blocking(std::move(job));
    };
    EXPECT_EQ(testing::error_of([&] { run_async(strange()); }), "background task failed");
}

}  // namespace
}  // namespace corvane

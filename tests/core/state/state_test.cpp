// The engine state: opening it for an account folder (and for a switch), reloading the settings,
// the access keys kept in memory, and listing every provider's models.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/builtin_tools.hpp"
#include "core/state/state.hpp"
#include "core/state/model_lists.hpp"
#include "core/runtime/downloads.hpp"
#include "core/sync/sync_shared.hpp"
#include "support/gguf_builder.hpp"
#include "support/edit_config.hpp"
#include "support/fake_model_services.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::run_async;

class Engine : public ::testing::Test {
protected:
    void SetUp() override { paths = resolve_data_folder(dir.path()); }

    void edit_config(const std::function<void(AppConfig&)>& change) { test::edit_config(paths, change); }

    TempDir dir;
    AppPaths paths;
    BlockingPool pool{2};
};

TEST_F(Engine, LoadOpensTheAccountFolder) {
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
    EXPECT_EQ(engine->sync_shared->bound_port.load(), 0);
    EXPECT_FALSE(engine->retired.load());

    auto tools = *engine->tool_state.read_blocking();
    EXPECT_EQ(tools->builtin->roots, (std::vector<std::string>{"/home/someone/notes", "/srv", "~elsewhere"}));
    EXPECT_EQ(tools->builtin->shell_timeout, std::chrono::seconds(120));
    EXPECT_EQ(tools->builtin->app_paths, engine->shared_paths);
    EXPECT_TRUE(tools->mcp_hub->servers.count("web"));
    EXPECT_EQ(tools->mcp_hub->data_dir, paths.data_dir);
}

TEST_F(Engine, LoadFailsOnABrokenConfiguration) {
    load_engine(paths);
    write_file(paths.account_dir / "config.toml", "node = [");
    EXPECT_THROW(load_engine(paths), Error);
}

TEST_F(Engine, SwitchFormSharesTheProcessPartsAndTakesOverSync) {
    auto first = load_engine(paths);
    first->sync_shared->bound_port.store(4321);
    first->sync_shared->self_addresses = {"192.0.2.5", "fd00::5"};
    AppPaths other = open_account_folder(paths, "other");

    auto second = load_engine(other, first);
    EXPECT_EQ(second->app_paths.account_dir, paths.data_dir / "accounts" / "other");
    EXPECT_EQ(second->runner_table, first->runner_table);
    EXPECT_EQ(second->local_runtime, first->local_runtime);
    EXPECT_EQ(second->http_client, first->http_client);
    EXPECT_EQ(second->draft_http_client, first->draft_http_client);
    EXPECT_EQ(second->media_engine_run, first->media_engine_run);
    EXPECT_EQ(second->blobs_measures, first->blobs_measures);
    // The tool servers over HTTP are spoken to through the state's client.
    EXPECT_EQ((*second->tool_state.read_blocking())->mcp_hub->http_client, second->http_client);
    // The downloads' client goes with their registry: the same connections serve the next account.
    EXPECT_EQ(second->downloads, first->downloads);
    EXPECT_EQ(download_client(*second->downloads), download_client(*first->downloads));
    EXPECT_EQ(second->provider_caches, first->provider_caches);
    EXPECT_NE(second->sync_shared, first->sync_shared);
    EXPECT_EQ(second->sync_shared->bound_port.load(), 4321);
    EXPECT_EQ(second->sync_shared->self_addresses, first->sync_shared->self_addresses);
    EXPECT_NE(second->phone_state, first->phone_state);
    EXPECT_NE(second->office_state, first->office_state);
    EXPECT_TRUE(fs::exists(other.account_dir / "mossgate.db"));

    auto fresh = load_engine(other);
    EXPECT_NE(fresh->runner_table, first->runner_table);
    EXPECT_NE(fresh->http_client, first->http_client);
    EXPECT_NE(fresh->media_engine_run, first->media_engine_run);
    EXPECT_NE(fresh->blobs_measures, first->blobs_measures);
    EXPECT_EQ(fresh->sync_shared->bound_port.load(), 0);
}

TEST_F(Engine, ReloadOfABrokenFileReplacesNothing) {
    edit_config([](AppConfig& c) { c.compact_at = 40; });
    auto engine = load_engine(paths);
    auto registry = *engine->provider_registry.read_blocking();
    auto tools = *engine->tool_state.read_blocking();

    write_file(paths.account_dir / "config.toml", "compact_at = [");
    EXPECT_THROW(run_async(reload_engine_settings(engine, pool)), Error);
    EXPECT_EQ(*engine->provider_registry.read_blocking(), registry);
    EXPECT_EQ(*engine->tool_state.read_blocking(), tools);
    EXPECT_EQ(engine->config.read_blocking()->compact_at, 40);
}

TEST_F(Engine, ReloadPutsNewSettingsInPlaceWhileHoldersKeepTheOld) {
    auto engine = load_engine(paths);
    auto old_tools = *engine->tool_state.read_blocking();
    edit_config([](AppConfig& c) {
        McpServerConfig m;
        m.kind = McpServerKind::stdio;
        c.mcp["files"] = m;
        c.server = ServerConfig{"::1", 7788, false};
    });
    run_async(reload_engine_settings(engine, pool));
    auto new_tools = *engine->tool_state.read_blocking();
    EXPECT_TRUE(new_tools->mcp_hub->servers.count("files"));
    EXPECT_FALSE(old_tools->mcp_hub->servers.count("files"));
    EXPECT_TRUE(engine->config.read_blocking()->mcp.count("files"));
    // The guard's copy of the server settings follows every write of the configuration.
    EXPECT_EQ(engine->server_settings().bind, "::1");
}

// A rebuild of the tool state keeps what the state's maker handed the first one: the node's port
// (the sync state's, read when a tool runs) and the subsystems' tool sets (the mail and calendar tools).
TEST_F(Engine, SettingsRebuildsKeepThePortAndTheSubsystemsTools) {
    auto engine = load_engine(paths);
    engine->sync_shared->bound_port.store(4321);
    const size_t sets = connector_tool_sets().size();
    ASSERT_GT(sets, 0u);
    auto first = *engine->tool_state.read_blocking();
    ASSERT_EQ(first->builtin->more_tools.size(), sets);

    const std::vector<std::pair<const char*, std::function<void()>>> rebuilds = {
        {"reload", [&] { run_async(reload_engine_settings(engine, pool)); }},
        {"change", [&] { run_async(change_engine_config(engine, pool, [](AppConfig&) { return true; }, true)); }},
    };
    for (const auto& [name, rebuild] : rebuilds) {
        auto before = *engine->tool_state.read_blocking();
        rebuild();
        auto after = *engine->tool_state.read_blocking();
        ASSERT_NE(after, before) << name;
        EXPECT_EQ(after->builtin->more_tools.size(), sets) << name;
        ASSERT_TRUE(after->builtin->node_port) << name;
        EXPECT_EQ(after->builtin->node_port.get(), &engine->sync_shared->bound_port) << name;
        EXPECT_EQ(after->builtin->node_port->load(), 4321) << name;
    }
}

TEST_F(Engine, ConfigChangesAreSavedBeforeTheyAreInForce) {
    auto engine = load_engine(paths);
    const std::string before = read_file(paths.account_dir / "config.toml");
    auto registry = *engine->provider_registry.read_blocking();
    auto set_compact = [](uint8_t value, bool changed) {
        return [value, changed](AppConfig& c) {
            c.compact_at = value;
            return changed;
        };
    };

    // Declined or failing changes leave the file and the running state alone.
    EXPECT_FALSE(run_async(change_engine_config(engine, pool, set_compact(10, false))));
    auto failing = [](AppConfig& c) -> bool {
        c.compact_at = 11;
        throw Error("the import failed");
    };
    EXPECT_THROW(run_async(change_engine_config(engine, pool, failing)), Error);
    EXPECT_EQ(read_file(paths.account_dir / "config.toml"), before);
    EXPECT_EQ(engine->config.read_blocking()->compact_at, std::nullopt);

    // A change is saved and in force; with a rebuild the registry is made again from it.
    EXPECT_TRUE(run_async(change_engine_config(engine, pool, set_compact(12, true))));
    EXPECT_EQ(load_app_config(paths).compact_at, 12);
    EXPECT_EQ(engine->config.read_blocking()->compact_at, 12);
    EXPECT_EQ(*engine->provider_registry.read_blocking(), registry);
    EXPECT_TRUE(run_async(change_engine_config(engine, pool, set_compact(13, true), true)));
    EXPECT_NE(*engine->provider_registry.read_blocking(), registry);

    // A rebuild that cannot read the secrets leaves the saved configuration in force, and says so.
    registry = *engine->provider_registry.read_blocking();
    write_file(paths.account_dir / "secrets.toml", "broken = [");
    EXPECT_THROW(run_async(change_engine_config(engine, pool, set_compact(14, true), true)), Error);
    EXPECT_EQ(engine->config.read_blocking()->compact_at, 14);
    EXPECT_EQ(*engine->provider_registry.read_blocking(), registry);

    // Once an account switch has retired the state, nothing is changed through it.
    engine->retired.exchange(true);
    try {
        run_async(change_engine_config(engine, pool, set_compact(15, true)));
        ADD_FAILURE() << "a retired state was changed";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 409);
    }
    EXPECT_THROW(run_async(reload_engine_settings(engine, pool)), Error);
    EXPECT_EQ(load_app_config(paths).compact_at, 14);
}

// The guard's access keys are kept in memory: taken at load, after every write through
// change_secrets and at every reload; never read from the file by a request.
TEST_F(Engine, AccessKeysFollowTheSecretsFile) {
    Secrets secrets;
    secrets["api_key_phone"] = "k-1";
    secrets["other"] = "not a key";
    save_secrets(secrets, paths);
    auto engine = load_engine(paths);
    EXPECT_EQ(engine->secrets.access_keys(), std::vector<std::string>{"k-1"});

    change_secrets(engine->app_paths, engine->secrets, [](Secrets& s) { s["api_key_laptop"] = "k-2"; });
    EXPECT_EQ(engine->secrets.access_keys(), (std::vector<std::string>{"k-2", "k-1"}));
    EXPECT_EQ(load_secrets(paths).at("api_key_laptop"), "k-2");

    // A change made outside the node counts from the next reload.
    secrets.erase("api_key_phone");
    save_secrets(secrets, paths);
    EXPECT_EQ(engine->secrets.access_keys(), (std::vector<std::string>{"k-2", "k-1"}));
    run_async(reload_engine_settings(engine, pool));
    EXPECT_TRUE(engine->secrets.access_keys().empty());

    // A write that fails changes nothing in memory.
    write_file(paths.account_dir / "secrets.toml", "broken = [");
    EXPECT_THROW(change_secrets(engine->app_paths, engine->secrets, [](Secrets& s) { s["api_key_x"] = "k-3"; }),
                 Error);
    EXPECT_TRUE(engine->secrets.access_keys().empty());
}

TEST_F(Engine, AllModelsSkipAFailingProvider) {
    test::FakeOpenAi up;
    up.models({"m1", "m2"});
    edit_config([&](AppConfig& c) {
        c.providers.clear();
        ProviderConfig down;
        down.base_url = "http://127.0.0.1:1/v1";
        c.providers["a-down"] = down;
        ProviderConfig good;
        good.base_url = up.base_url();
        c.providers["b-up"] = good;
    });
    auto engine = load_engine(paths);
    test::GgufBuilder().text("general.architecture", "llama").write(paths.data_dir / "models" / "x.gguf");

    ModelListRead read;
    read.first_wait = std::chrono::seconds(20);
    KnownModels known = run_async(known_models(engine, read));
    std::vector<std::string> keys;
    for (const auto& m : known.models) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b-up/m1", "b-up/m2", "local/x.gguf"}));
    EXPECT_TRUE(known.complete);
    EXPECT_EQ(engine->model_lists->failures().count("a-down"), 1u);
}

TEST_F(Engine, AStalledModelListHoldsBackNoReaderAndNoReload) {
    test::FakeOpenAi stalled;
    stalled.models(test::FakeReply::hang());
    edit_config([&](AppConfig& c) {
        ProviderConfig p;
        p.base_url = stalled.base_url();
        c.providers["slow"] = p;
    });
    auto engine = load_engine(paths);
    boost::asio::io_context io;
    auto listing = boost::asio::co_spawn(io, known_models(engine), boost::asio::use_future);
    auto reload = boost::asio::co_spawn(io, reload_engine_settings(engine, pool), boost::asio::use_future);
    std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
    reload.get();
    // The reader answers with what is known while the stalled service's listing runs on.
    KnownModels known = listing.get();
    EXPECT_FALSE(known.complete);
    for (const auto& m : known.models) EXPECT_EQ(m.provider, "local");
    io.stop();
    runner.join();
    // The local models are listed on the blocking pool, whose job hands its result to this runtime:
    // it must have done so before the runtime goes.
    EXPECT_TRUE(engine->local_runtime->blocking->wait_idle(std::chrono::seconds(10)));
    // The listing still waits on the stalled service: its request lets go of the coroutine before
    // the runtime goes, as the node's own stop does.
    abandon_http_waits(io);
}

}  // namespace
}  // namespace corvane

// ---- the runner table ---------------------------------------------------------------------------

#include <signal.h>

#include "core/common/process.hpp"
#include "support/eventually.hpp"

namespace corvane {
namespace {

TEST(RunnerTable, StopAllRunnersEndsEveryChildAndEmptiesTheTable) {
    boost::asio::io_context io;
    RunnerTable table;
    std::vector<pid_t> pids;
    for (const char* id : {"a", "b"}) {
        std::shared_ptr<ChildProcess> child = ChildProcess::start(io.get_executor(), {{"sleep", "100"}});
        pids.push_back(child->pid());
        table.children[id] = RunnerTable::Child{std::move(child), "2026-01-01T00:00:00+00:00"};
    }
    stop_all_runners(table);
    EXPECT_TRUE(table.children.empty());
    for (pid_t pid : pids) EXPECT_TRUE(test::eventually([&] {
        stop_all_child_processes(std::chrono::milliseconds(0));  // reaps what has ended
        return ::kill(pid, 0) != 0;
    })) << pid;
    stop_all_runners(table);  // nothing runs: nothing happens
}

}  // namespace
}  // namespace corvane

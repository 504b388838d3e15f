// The running node: start-up steps, the busy-port fallback, background loops and their end, the
// account-folder switch, the agent placement, and the program itself started headless.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/team/agents.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/logfile.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/turn/agent_loop.hpp"
#include "server/node_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fsync_probe.hpp"
#include "support/gguf_builder.hpp"

extern char** environ;
#include "support/headless_program.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/ui_pack_builder.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::error_of;
using test::eventually;

class Node : public NodeFixture {};

TEST_F(Node, StartRecordsThePortAndServesTheWebInterface) {
    start();
    // The fixture asks for port 0, so the state must hold the port the system picked and not the
    // one asked for.
    EXPECT_EQ(engine->sync_shared->bound_port.load(), node->port());
    EXPECT_EQ(current(), engine);
    auto page = call("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(call("GET", "/api/changes").status, 200);
    // The loop's screenshots come from the desktop of this computer.
    ASSERT_TRUE(engine->capture_screen);
    // DISPLAY is unset for the rest of the test, so the call gives the same error on a computer
    // with a desktop as on one without.
    ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(error_of([&] { engine->capture_screen(); }),
              "No X11 desktop to see (DISPLAY is not set). Computer control works on X11 desktops such as Linux "
              "Mint's default session.");
}

// Anyone on the network may call the account service the node hosts: its work never waits for the
// node's own pool, here with every worker of that pool held.
TEST_F(Node, TheHostedAccountServiceWorksBesideTheNodesBusyPool) {
    start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lets the workers go when the body ends, also when an ASSERT leaves it early. Without it the
    // held jobs would still block the pool's workers when TearDown stops the node.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release_at_end{release};
    // With 8 hardware threads this makes 12 jobs. hardware_concurrency may return 0 when it cannot
    // tell, and then 4 jobs remain.
    const unsigned jobs = std::thread::hardware_concurrency() + 4;  // more than the pool has workers
    // Each job holds its own copy of the shared future, so none of them reads a local of this test
    // after it has ended.
    for (unsigned i = 0; i < jobs; ++i) boost::asio::post(node->blocking().workers(), [released] { released.wait(); });
    HttpTestClient client(node->port(), listen_on);
    client.send_request("POST", "/account/api.php?op=status", {{"content-type", "application/json"}}, "{}");
    // Waits for the first bytes before reading, so that an answer stuck behind the held workers
    // ends the test here rather than in a blocking read.
    ASSERT_TRUE(client.wait_readable());  // at fault, the answer waits for the node's workers
    HttpReply status = client.read_head();
    client.read_body(status);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, R"({"signup":"open"})");
}

TEST_F(Node, StartRaisesTheDescriptorLimitToTheHardOne) {
    // Every connection takes a descriptor: a node left at a low soft limit runs out long before the
    // computer does.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The test needs room between the lowered soft limit and the hard one: with a hard limit of
    // 256 or less, raising would change nothing that shows.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 256)
        GTEST_SKIP() << "this computer's hard limit of open files is not a finite one above 256, "
                        "which the setup does not change";
    rlimit lowered = limit;
    // Just the soft limit is lowered. A process may raise that again up to the hard limit without
    // privileges, but could not win back a lowered hard limit. With a hard limit of 4096 the soft
    // one goes to 256 here and must be 4096 after the start.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    start();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST_F(Node, PrivateFilesAreOwnerOnlyAndSavesSurvivePowerLoss) {
    // A data folder that does not exist yet, made the way the program makes it at start.
    paths = resolve_data_folder(dir / "fresh");
    // The log is opened before the node starts, so this call is the first to need the new folder;
    // the log file is among those checked below.
    ASSERT_TRUE(open_log_file(paths));
    start();
    EXPECT_EQ(call("POST", "/api/secrets", R"({"name": "k", "value": "v"})").status, 200);

    // Keeps the permission bits and drops the file type, so that folders and files compare with
    // plain octal modes. When stat fails, the zeroed struct gives mode 0, which matches neither
    // expected value.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    for (const fs::path& folder : {paths.data_dir, paths.data_dir / "accounts", paths.account_dir})
        EXPECT_EQ(mode(folder), 0700u) << folder;
    const fs::path db = paths.account_dir / "mossgate.db";
    // SQLite keeps recent writes in the -wal file beside the database, so it holds the same
    // private data and needs the same mode. The check runs while the node has the database open,
    // as SQLite normally removes the file at the last close.
    ASSERT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
    for (const fs::path& file : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"),
                                 paths.data_dir / "logs/corvane.log", paths.data_dir / "node-id",
                                 paths.account_dir / "secrets.toml", paths.account_dir / "config.toml"})
        EXPECT_EQ(mode(file), 0600u) << file;

    // A saved setting is flushed with its folder, so that the rename that put it in place stays.
    test::FsyncProbe probe;
    // A second save of the same name with a new value, made after the probe is in place, so that a
    // flush of this save is what the probe has to show.
    EXPECT_EQ(call("POST", "/api/secrets", R"({"name": "k", "value": "w"})").status, 200);
    const auto flushed = probe.flushed();
    const fs::path folder = fs::canonical(paths.account_dir);
    // The flush wanted is that of the temporary file: its contents must be on disk before the
    // rename gives them the final name.
    const auto file = std::find(flushed.begin(), flushed.end(), folder / "secrets.toml.cvn-tmp");
    ASSERT_NE(file, flushed.end());
    // The search goes on from the temporary file and not from the beginning, so a flush of the
    // folder counts when it comes after that of the file. A rename is an entry in the folder and
    // is lost with a power cut until the folder is flushed.
    EXPECT_NE(std::find(file, flushed.end(), folder), flushed.end());
}

TEST(NodeText, StartLineHasTwoBlanksBeforeTheDataFolder) {
    boost::asio::ip::tcp::endpoint v4(boost::asio::ip::make_address("127.0.0.1"), 7788);
    EXPECT_EQ(start_line("Desk", v4, "/data/accounts/a"),
              "Corvane node 'Desk' listening on http://127.0.0.1:7788  (data: /data/accounts/a)");
    // An IPv6 address goes into brackets, or its colons would run into the one before the port.
    // Port 80 is written out although it is the default of http.
    boost::asio::ip::tcp::endpoint v6(boost::asio::ip::make_address("::1"), 80);
    EXPECT_EQ(start_line("Desk", v6, "/d"), "Corvane node 'Desk' listening on http://[::1]:80  (data: /d)");
}

TEST_F(Node, BusyPortFallsBackToAFreeOne) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, and the listening acceptor keeps it taken until
    // the test ends. The io context need not run for that.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t busy = taken.local_endpoint().port();

    // The node is built by hand because the fixture's start() asks for port 0 and could never meet
    // a busy port.
    engine = load_engine(paths);
    NodeOptions options;
    options.timings = timings;
    node = std::make_unique<NodeProcess>(engine, "127.0.0.1", busy, std::move(options));
    EXPECT_NE(node->port(), busy);
    // port() must name the port really bound, not a 0 that was passed on to the system as the
    // fallback.
    EXPECT_NE(node->port(), 0);
    EXPECT_EQ(call("GET", "/api/changes").status, 200);
}

TEST_F(Node, ABindThatCannotBeUsedFallsBackToThisComputerAndSaysSo) {
    boost::asio::io_context io;
    struct Case {
        const char* bind;
        std::string error;
    };
    const Case cases[] = {
        {"no such host!", "cannot listen on no such host!: not an IP address or a host name"},
        {"not an address.invalid", "cannot listen on not an address.invalid: not an IP address or a host name"},
        // An address of no interface of this computer (a documentation network).
        {"192.0.2.1", "cannot listen on 192.0.2.1: " + os_error_text(EADDRNOTAVAIL)},
    };
    for (const auto& c : cases) {
        // A new capture for each bind, so that the count of one line below speaks of that bind
        // alone.
        CapturedLog log;
        // The io context is never run, so the call must have bound the listener by the time it
        // returns, the fallback included.
        auto listener = bind_node_listener(io.get_executor(), c.bind, 0);
        EXPECT_EQ(listener.local_endpoint().address().to_string(), "127.0.0.1") << c.bind;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.bind;
        EXPECT_EQ(lines[0], "error " + c.error + "; listening on 127.0.0.1 instead until the bind is mended\n");
    }
    // Started with such a bind, the node serves this computer.
    listen_on = "192.0.2.1";
    start();
    // The fixture's client connects to `listen_on`, and the node has fallen back to this address,
    // so the field must follow before the call.
    listen_on = "127.0.0.1";
    EXPECT_EQ(call("GET", "/api/changes").status, 200);
}

// The prefix that marks a provider for removal includes the hyphen: "pc-abc123" goes and "pcx"
// stays. Both the file and the running state's configuration are checked, since a removal in just
// one of them would leave the two apart.
TEST_F(Node, ComputerProvidersAreRemovedOnceAtStart) {
    edit_config([](AppConfig& c) {
        ProviderConfig p;
        p.base_url = "http://127.0.0.1:1";
        c.providers["pc-abc123"] = p;
        c.providers["pcx"] = p;
    });
    start();
    auto config = load_app_config(paths);
    EXPECT_FALSE(config.providers.count("pc-abc123"));
    EXPECT_TRUE(config.providers.count("pcx"));
    EXPECT_FALSE(engine->config.read_blocking()->providers.count("pc-abc123"));
    EXPECT_TRUE(engine->config.read_blocking()->providers.count("pcx"));
}

TEST_F(Node, AnAnswerLeftCutOffIsMarkedInItsChatAtStart) {
    std::string chat;
    {
        // The store is opened in a scope of its own, so that it is closed again before the node
        // opens the same database.
        ChatStore store = open_chat_store(chat_db_path(paths.account_dir), "earlier");
        chat = store.create_session("ann", std::nullopt, "t", {"p", "m"}).id;
        // Stands for an answer whose node ended in the middle: the text so far lies under the
        // prefix, with the chat it belongs to named in the value.
        store.kv_set(kCutAnswerPrefix + chat + ".t", json{{"chat", chat}, {"model", "p/m"}, {"text", "So far"}}.dump());
    }
    start();
    const auto messages = engine->chat_store.list_messages(chat);
    // The chat was empty, so the two messages are those the start made: the partial text first,
    // then the note that it was cut off.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "So far");
    EXPECT_EQ(messages[1].content, kCutOffText);
    // The kept entry must be gone once its text is in the chat, or the next start would find it
    // again and add the same messages once more.
    EXPECT_TRUE(engine->chat_store.kv_list_prefix(kCutAnswerPrefix).empty());
}

TEST_F(Node, ConfigurationWithoutComputerProvidersIsNotRewritten) {
    // An edit that changes nothing still makes the first configuration, so there is a file for the
    // start to leave alone.
    edit_config([](AppConfig&) {});
    // An old time stamp, so that any rewrite would show.
    const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (paths.account_dir / "config.toml").c_str(), long_ago, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat((paths.account_dir / "config.toml").c_str(), &before), 0);
    start();
    struct stat after {};
    ASSERT_EQ(::stat((paths.account_dir / "config.toml").c_str(), &after), 0);
    // The inode is compared as well as the time: a save that writes a temporary file and renames
    // it puts a new inode in place, whatever its time stamp says.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(Node, AutostartRunnersStartInOrderPastAFailureWhileTheNodeAlreadyAnswers) {
    edit_config([](AppConfig& c) {
        // "manual" stands between the two autostart runners, so the final list shows both that it
        // was passed over and that the order was kept.
        for (const char* id : {"first", "manual", "second"}) {
            RunnerConfig r;
            r.id = id;
            r.command = "true";
            r.autostart = std::string(id) != "manual";
            c.runners.push_back(r);
        }
    });
    // The first runner's start hangs until the test lets it go on (and then fails).
    struct Gate {
        std::mutex mutex;  // guards both
        std::vector<std::string> tried;
        std::shared_ptr<boost::asio::steady_timer> held;
    };
    auto gate = std::make_shared<Gate>();
    // Returns a copy made under the lock, as the node's threads add to the list while the test
    // compares it.
    auto tried = [gate] {
        std::lock_guard lock(gate->mutex);
        return gate->tried;
    };
    NodeOptions options;
    options.start_runner = [gate](std::shared_ptr<RunnerTable>, RunnerConfig runner) -> boost::asio::awaitable<void> {
        {
            std::lock_guard lock(gate->mutex);
            // Noted before the wait and the failure, so the list holds attempts to start and not
            // successes.
            gate->tried.push_back(runner.id);
        }
        if (runner.id != "first") co_return;
        // The hour is never meant to pass: the timer serves as something a coroutine can wait on
        // without blocking a thread, until the test cancels it.
        auto held = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                std::chrono::hours(1));
        {
            std::lock_guard lock(gate->mutex);
            gate->held = held;
        }
        boost::system::error_code ignored;
        // A cancelled wait ends with an error code. Redirecting it keeps async_wait from throwing,
        // so that the coroutine goes on to the failure below, which is the one under test.
        co_await held->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        throw Error("no such program");
    };
    start(std::move(options));
    ASSERT_TRUE(eventually([&] { return tried().size() == 1; }));
    EXPECT_EQ(call("GET", "/api/changes").status, 200);
    // "second" must not have been tried yet: the runners start one after another, and the first
    // has not finished.
    EXPECT_EQ(tried(), (std::vector<std::string>{"first"}));

    std::shared_ptr<boost::asio::steady_timer> held;
    {
        std::lock_guard lock(gate->mutex);
        held = gate->held;
    }
    ASSERT_TRUE(held);
    // A timer is not safe to use from several threads at once, so the cancel is posted to its own
    // executor instead of being called from the test's thread. The capture keeps the timer alive
    // until then.
    boost::asio::post(held->get_executor(), [held] { held->cancel(); });
    EXPECT_TRUE(eventually([&] { return tried().size() == 2; }));
    EXPECT_EQ(tried(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(Node, BackgroundLoopsRunOnTheirRhythm) {
    // A build that takes interface packs runs their loop too.
    ScopedEnv pack_key("MG_UI_PACK_KEY", TestPublisher().key_text());
    // Shared with the callback and not captured by reference: the node stops in TearDown, after
    // this body's locals are gone, and its loops may report passes until then.
    auto passes = std::make_shared<std::map<std::string, int>>();
    auto mutex = std::make_shared<std::mutex>();
    NodeOptions options;
    options.on_pass = [passes, mutex](std::string_view loop, const EngineState&) {
        std::lock_guard lock(*mutex);
        ++(*passes)[std::string(loop)];
    };
    start(std::move(options));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(*mutex);
        // A loop that has not reported yet reads as 0. Two passes are asked for because one would
        // show just that the loop started, not that it comes round again.
        for (const char* name : {"automations", "peer sync", "office", "phone hook box", "account", "interface pack"})
            if ((*passes)[name] < 2) return false;
        return true;
    }));
}

TEST_F(Node, SwitchRefusesBadNamesAndStaysPut) {
    start();
    const auto before = current();
    // Empty, one character too long, a dot, a blank, and a path that would lead out of the
    // accounts folder. The length limit is met from the other side by the next test, which
    // switches to a name of 64 characters.
    for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a b"),
                            std::string("../x")}) {
        try {
            on_node(switch_account_folder(node->context(), bad));
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "bad account folder name");
        }
        EXPECT_EQ(current(), before);
        // A refusal must come before the old state is touched: a retired state that is still
        // current would serve requests with its loops ended.
        EXPECT_FALSE(before->retired.load());
    }
    // Nor may a refused name leave a folder behind.
    EXPECT_FALSE(fs::exists(paths.data_dir / "accounts" / "a b"));
}

TEST_F(Node, SwitchMovesTheNodeAndRetiresTheOldState) {
    ScopedEnv pack_key("MG_UI_PACK_KEY", TestPublisher().key_text());
    // Passes are summed per state over all of its loops. The state's address serves as a key and
    // is not followed.
    auto passes = std::make_shared<std::map<const EngineState*, int>>();
    auto ended = std::make_shared<std::map<const EngineState*, int>>();
    auto mutex = std::make_shared<std::mutex>();
    NodeOptions options;
    options.on_pass = [passes, mutex](std::string_view, const EngineState& state) {
        std::lock_guard lock(*mutex);
        ++(*passes)[&state];
    };
    options.on_loop_end = [ended, mutex](std::string_view, const EngineState& state) {
        std::lock_guard lock(*mutex);
        ++(*ended)[&state];
    };
    auto passes_of = [&](const EngineState* state) {
        std::lock_guard lock(*mutex);
        return (*passes)[state];
    };
    auto loops_ended = [&](const EngineState* state) {
        std::lock_guard lock(*mutex);
        return (*ended)[state];
    };
    // Both folders sync as often as the node allows, so that their loops never wait long.
    edit_config([](AppConfig& c) { c.sync.interval_secs = 0; });
    start(std::move(options));
    const auto first = current();
    {
        std::lock_guard lock(first->sync_shared->self_addresses_mutex);
        // A documentation address that this computer does not have, so finding it in the second
        // state shows it was handed over and not worked out anew.
        first->sync_shared->self_addresses = {"192.0.2.1"};
    }

    const std::string name(64, 'n');
    // The folder and its configuration are written before the switch, because the new state loads
    // them during it; a later save would leave its sync loop on the default interval.
    AppPaths named = open_account_folder(paths, name);
    AppConfig quick = load_app_config(named);
    quick.sync.interval_secs = 0;
    save_app_config(quick, named);
    auto second = on_node(switch_account_folder(node->context(), name));
    EXPECT_EQ(current(), second);
    EXPECT_TRUE(first->retired.load());
    EXPECT_EQ(second->app_paths.account_dir, paths.data_dir / "accounts" / name);
    // The choice is kept on disk as well as in memory.
    EXPECT_EQ(read_file(paths.data_dir / "accounts" / "current"), name);
    EXPECT_TRUE(second->capture_screen);
    // What the process shares is handed on; the port and the addresses are taken over.
    EXPECT_EQ(second->runner_table, first->runner_table);
    EXPECT_EQ(second->local_runtime, first->local_runtime);
    EXPECT_EQ(second->http_client, first->http_client);
    EXPECT_EQ(second->sync_shared->bound_port.load(), node->port());
    {
        // Taken over at the switch; the new state's sync loop stores this computer's own addresses
        // at its first pass, which the test's short waits may already have reached.
        std::vector<std::string> addresses = second->sync_shared->copy_self_addresses();
        // Both outcomes are right, so the check depends on which came first: the address handed
        // over, or the computer's own addresses once the first sync pass has stored them.
        if (addresses != std::vector<std::string>{"192.0.2.1"})
            EXPECT_EQ(addresses, own_addresses(second->sync_shared->bound_port.load()));
    }
    EXPECT_EQ(json_of(call("GET", "/api/node"))["data_dir"], second->app_paths.account_dir.string());

    // The first state's six loops end at their next pass; the new state's run on.
    ASSERT_TRUE(eventually([&] { return loops_ended(first.get()) == 6; }));
    // Read after all six loops have reported their end, so the number is final unless something of
    // the old state still runs.
    const int settled = passes_of(first.get());
    // Six more passes of the new state give a left-over loop of the first one time to show itself
    // before its count is compared again.
    ASSERT_TRUE(eventually([&] { return passes_of(second.get()) >= settled + 6; }));
    EXPECT_EQ(passes_of(first.get()), settled);
    EXPECT_EQ(loops_ended(first.get()), 6);
    EXPECT_EQ(loops_ended(second.get()), 0);

    // A state that nothing but its loops held is released once they end. (The node start task keeps
    // the first state for good, so the second one shows it.)
    std::weak_ptr<EngineState> watched = second;
    auto third = on_node(switch_account_folder(node->context(), "third"));
    // The test's own reference must go too, or the weak pointer could not expire. The release may
    // take a moment, since the old loops end at their next pass.
    second.reset();
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
    EXPECT_EQ(current(), third);
    EXPECT_EQ(read_file(paths.data_dir / "accounts" / "current"), "third");
}

TEST_F(Node, SwitchThatCannotLoadLeavesTheOldStateCurrent) {
    start();
    const auto before = current();
    create_dirs(paths.data_dir / "accounts" / "broken");
    // An array that is opened and not closed is no valid TOML, so loading the new state fails
    // after the name itself has been accepted.
    write_file(paths.data_dir / "accounts" / "broken" / "config.toml", "node = [");
    EXPECT_THROW(on_node(switch_account_folder(node->context(), "broken")), Error);
    EXPECT_EQ(current(), before);
    EXPECT_FALSE(before->retired.load());
    // The file may not exist when no switch has succeeded, and then the empty text stands in for
    // it.
    EXPECT_NE(read_file_if_exists(paths.data_dir / "accounts" / "current").value_or(""), "broken");
}

// The placement is called directly with no delay, as the fixture's timings put the node's own run
// an hour off. Agents and model file are made after the start, so the placement has to read them
// from disk.
TEST_F(Node, PlacementGivesLocalAgentsThisComputerAsHome) {
    edit_config([](AppConfig& c) { c.providers.clear(); });
    start();
    test::GgufBuilder().write(paths.data_dir / "models" / "small.gguf");
    const std::string node_id = engine->config.read_blocking()->node.id;

    auto agent = [&](const char* slug, std::optional<std::string> model, std::optional<std::string> home) {
        AgentSpec spec;
        spec.name = slug;
        spec.default_model = std::move(model);
        spec.home = std::move(home);
        create_agent(paths, slug, spec, std::string("prompt of ") + slug);
    };
    // One agent meets every condition: its model is local, the file is there and it has no home
    // yet. Each of the others misses something: "homed" has a home, "cloudy" uses another
    // provider, "unknown" names a file that does not exist, and "no-model" has no model.
    agent("local-one", "local/small.gguf", std::nullopt);
    agent("homed", "local/small.gguf", "elsewhere");
    agent("cloudy", "openai/gpt", std::nullopt);
    agent("unknown", "local/missing.gguf", std::nullopt);
    agent("no-model", std::nullopt, std::nullopt);

    on_node(place_agents(engine, 0ms, node->context()->blocking));

    std::map<std::string, std::optional<std::string>> homes;
    // Scanned again from the folders, so a home counts when it was saved.
    for (const auto& a : scan_agents(paths)) homes[a.slug] = a.spec.home;
    EXPECT_EQ(homes["local-one"], node_id);
    EXPECT_EQ(homes["homed"], "elsewhere");
    EXPECT_EQ(homes["cloudy"], std::nullopt);
    EXPECT_EQ(homes["unknown"], std::nullopt);
    EXPECT_EQ(homes["no-model"], std::nullopt);
    // Saving the home must leave the agent's prompt as it was.
    EXPECT_EQ(read_file(paths.account_dir / "agents" / "local-one" / "prompt.md"), "prompt of local-one");
}

// ---- the program --------------------------------------------------------------------------------


TEST(Program, HeadlessNodeServesAndStopsOnSigterm) {
    const std::string program = HeadlessProgram::program();

    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    const uint16_t port = free_loopback_port();
    // Loaded and saved before the program runs, so that it starts with the node name the expected
    // line is built from.
    AppConfig config = load_app_config(paths);
    config.server = ServerConfig{"127.0.0.1", port, false};
    save_app_config(config, paths);

    const std::string expected = "Corvane node '" + config.node.name + "' listening on http://127.0.0.1:" +
                                 std::to_string(port) + "  (data: " + paths.account_dir.string() + ")";
    HeadlessProgram running(program, dir.path(), expected, true);
    // No ASSERT here: after a failed start the program must still be stopped and its log shown.
    if (running.started()) {
        HttpTestClient client(port);
        auto reply = client.request("GET", "/api/node");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json::parse(reply.body)["port"], port);
        // The person who started it is told where it listens (the log is in a file).
        const std::string told = "Corvane is listening on http://127.0.0.1:" + std::to_string(port) + "\n";
        // The whole output is compared, so any further line would fail the test. It is awaited
        // because it reaches the test through another process.
        EXPECT_TRUE(eventually([&] { return running.output() == told; })) << running.output();
    } else {
        ADD_FAILURE() << "no start line; log:\n" << running.log();
    }
    const std::optional<int> status = running.stop();
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
    // Without a handler SIGTERM ends a process by signal. A normal exit with status 0 shows that
    // the program caught it and shut itself down.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; log:\n" << running.log();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The libraries of e-mail messages, PDFs and the window are loaded on first use only: a node that
// has started and answered has mapped none of them, nor their modules.
TEST(Program, AHeadlessNodeAtRestHasNotLoadedTheModulesOfHeavyLibraries) {
    const std::string program = HeadlessProgram::program();
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    const uint16_t port = free_loopback_port();
    AppConfig config = load_app_config(paths);
    config.server = ServerConfig{"127.0.0.1", port, false};
    save_app_config(config, paths);

    HeadlessProgram running(program, dir.path(), "listening on http://127.0.0.1:");
    ASSERT_TRUE(running.started()) << "no start line; log:\n" << running.log();
    HttpTestClient client(port);
    ASSERT_EQ(client.request("GET", "/api/changes").status, 200);
    // Linux lists each mapped file of a process here, including libraries loaded later with
    // dlopen.
    const std::string maps = read_file("/proc/" + std::to_string(running.pid()) + "/maps");
    // Guards the checks below, which look for absence: an empty or failed read would pass them
    // all. A running program has at least one executable mapping.
    ASSERT_NE(maps.find("r-xp"), std::string::npos) << "the node's maps did not read";
    // The names are matched as parts of the paths, mostly cut before the version: "libgtk-" finds
    // any major version, while the dot in "libX11." keeps it from matching libX11-xcb.
    for (const char* library : {"libcorvane_mime.so", "libcorvane_pdf.so", "libcorvane_shell.so", "libcorvane_x11.so",
                                "libgmime-", "libglib-2.0", "libgio-2.0", "libpoppler", "libgtk-", "libwebkit", "libX11.",
                                "libxcb.", "libxdo.", "libXtst.", "libXext.", "libXinerama.", "libxkbcommon.", "libXau.",
                                "libXdmcp."})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded:\n" << maps;
}

TEST(Program, HeadlessNodeSaysWhichPortItTookWhenItsOwnWasBusy) {
    const std::string program = HeadlessProgram::program();
    boost::asio::io_context io;
    // Held by the test's own process until the end, so the program started below finds its
    // configured port taken.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t busy = taken.local_endpoint().port();

    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    AppConfig config = load_app_config(paths);
    config.server = ServerConfig{"127.0.0.1", busy, false};
    save_app_config(config, paths);

    HeadlessProgram running(program, dir.path(), "listening on http://127.0.0.1:", true);
    ASSERT_TRUE(running.started()) << "no start line; log:\n" << running.log();
    const std::string busy_line = "Port " + std::to_string(busy) + " was busy, so Corvane took port ";
    // Waits for the second of the two lines, so that the one about the busy port is already there
    // when the output is read.
    ASSERT_TRUE(eventually([&] { return running.output().find("Corvane is listening on") != std::string::npos; }))
        << running.output();
    const std::string told = running.output();
    // An ASSERT, because the next line cuts the text off after this prefix and reads a number
    // there.
    ASSERT_TRUE(told.starts_with(busy_line)) << told;
    // stoi stops at the first character that is no digit, so "40123 instead." gives 40123.
    const uint16_t port = static_cast<uint16_t>(std::stoi(told.substr(busy_line.size())));
    EXPECT_NE(port, busy);
    EXPECT_EQ(told, busy_line + std::to_string(port) + " instead.\nCorvane is listening on http://127.0.0.1:" +
                        std::to_string(port) + "\n");
    HttpTestClient client(port);
    // The node must also report the port it took, not the one in its configuration.
    EXPECT_EQ(json::parse(client.request("GET", "/api/node").body)["port"], port);
}

}  // namespace
}  // namespace corvane::test

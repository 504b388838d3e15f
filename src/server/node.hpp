// The running node: binding its listener, the node start task, the background loops of an engine
// state, the switch to another account folder, and the agent placement.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/account/account_loop.hpp"
#include "core/state/state.hpp"
#include "core/phone/line_timings.hpp"
#include "server/api/http_core.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

// When the node's background work runs. The defaults are the node's own rhythm; tests shorten them.
struct NodeTimings {
    std::chrono::milliseconds automations{10'000};
    std::chrono::milliseconds sync_first_wait{1'000};    // before this computer's addresses are refreshed
    std::chrono::milliseconds sync_second_wait{5'000};   // before the first sync pass
    std::chrono::milliseconds sync_min_interval{10'000};  // the sync setting's interval, at least this
    std::chrono::milliseconds office{5'000};
    std::chrono::milliseconds phone_hook_box{3'000};
    LineTimings line;  // the waits inside the phone line's events and the office lines
    AccountLoopTimings account;  // the account loop's pauses and timed jobs
    std::chrono::milliseconds ui_pack_first{20'000};
    std::chrono::milliseconds ui_pack_interval{21'600'000};
    std::chrono::milliseconds place_agents_delay{15'000};
    std::chrono::milliseconds runtime_check_delay{5'000};
    std::chrono::milliseconds runtime_check_retry{600'000};
    std::chrono::milliseconds runtime_check_interval{86'400'000};
    std::chrono::milliseconds sync_soon_delay{2'000};
    std::chrono::milliseconds training_follow{2'000};  // between two passes of a training job's follower
    // Each account-service read of GET /api/office/access ("me", then "notify_status").
    std::chrono::milliseconds office_access_read{8'000};
};

// Starts one runner of the runner table; throws Error when it cannot start.
using RunnerStarter = std::function<boost::asio::awaitable<void>(std::shared_ptr<RunnerTable>, RunnerConfig)>;

struct NodeOptions {
    NodeTimings timings;
    http::ServeOptions serve;
    // Starts the runners marked `autostart` (in order, once the node serves); empty: the runner
    // table's start_runner.
    RunnerStarter start_runner;
    // Called after every pass of a background loop with the loop's name (for tests).
    std::function<void(std::string_view loop, const EngineState&)> on_pass;
    // Called when a background loop ends, its state retired or its work stopped, after the loop's
    // own ending (the office loop's lines have ended) (for tests).
    std::function<void(std::string_view loop, const EngineState&)> on_loop_end;
    // Called as the account loop starts one of its tasks, with the task's name (for tests).
    std::function<void(std::string_view task, const EngineState&)> on_account_task;
    // The wall clock the account loop judges the cloud backup's age by; empty: the system clock.
    std::function<SysTime()> account_wall_clock;
    // Called once the router is built, just before serving (for tests and the program).
    std::function<void(const std::shared_ptr<NodeContext>&)> on_serving;
    // An access key the guard takes beside the stored ones, held in memory only: the desktop
    // window's, made when the program starts, so that its page passes while require_auth is on.
    // Empty: none.
    std::string window_key;
};

// Binds the node's listener on `bind` (an address or a host name) and `port`. When the port is taken
// it logs "port <p> busy (<error>); picking a free one" and binds a free port of the same address.
// When the bind names no usable address of this computer it logs the ERROR "cannot listen on <bind>:
// <reason>; ..." and listens on 127.0.0.1 instead (same port rule). Throws Error only when that fails too.
boost::asio::ip::tcp::acceptor bind_node_listener(const boost::asio::any_io_executor& executor, const std::string& bind,
                                                  uint16_t port);

// Turns an opened engine state and a bound listener into a serving node: records the port, starts the
// background tasks, removes computer providers, builds the router and serves; the agent placement,
// the local-runtime check and the autostart runners start beside serving, so that none of them holds
// back the first answer. Blocking work goes to `blocking`. Returns only when serving fails (it throws
// then). `listener` must stay alive until the task ends.
boost::asio::awaitable<void> start_node(boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<EngineState> engine,
                                        std::shared_ptr<NodeOptions> options, std::shared_ptr<BlockingPool> blocking);

// start_node, logging "node stopped: <error>" when it ends with an error.
boost::asio::awaitable<void> run_node(boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<EngineState> engine,
                                      std::shared_ptr<NodeOptions> options, std::shared_ptr<BlockingPool> blocking);

// Puts the answers left cut off in the state's chat store into their chats (keep_cut_answers), then
// starts every background loop of one engine state on `node.executor`, as tasks of the state's
// background tasks, and loads the active interface pack kept in the data folder (on the blocking
// pool); completes once all is done. Each loop ends at the start of its next pass once the state is
// retired, and at once when its task is cancelled (end_engine_state); a build that takes no interface
// packs starts no interface pack loop. Cannot fail.
boost::asio::awaitable<void> start_background(const NodeContext& node, std::shared_ptr<EngineState> state,
                                              uint16_t port);

// switch_account_folder (node_context.hpp) moves the node to another account folder.

// Ends an engine state's work, in the order of server/THREADS.md ("How a stop proceeds"): the state
// is retired; its background tasks (the loops and what they started) are stopped and waited for; its
// agent turns are cancelled and waited for; its tool servers are closed. Each wait takes at most
// `limit`; what has not ended by then is logged and left to end with the runtime. Run on a runtime
// that still runs; cannot fail. An account switch (and a restore) ends the state it replaced with it.
boost::asio::awaitable<void> end_engine_state(std::shared_ptr<EngineState> state, std::chrono::milliseconds limit);

// The node's share of its stop, on its executor: takes the switch lock for good (no account switch
// starts any more), stops the node's own tasks and waits for them (at most `limit`), then ends the
// current engine state (end_engine_state).
boost::asio::awaitable<void> end_node_work(std::shared_ptr<NodeContext> node, std::chrono::milliseconds limit);

// Once, after `delay`: every agent without a home whose default model is a local model of this
// computer gets this computer's node id as its home.
boost::asio::awaitable<void> place_agents(std::shared_ptr<EngineState> engine, std::chrono::milliseconds delay,
                                          std::shared_ptr<BlockingPool> blocking);

// Starts the delayed sync after a change (waits, clears the node's sync_soon_pending, syncs once).
void start_sync_soon(const std::shared_ptr<NodeContext>& node);

class MdnsDiscovery;

// Starts discovery on the local network for the node (core/sync/mdns.hpp): one thread, which follows
// the node's current engine state; it stops when the result is destroyed.
std::unique_ptr<MdnsDiscovery> start_discovery(const std::shared_ptr<NodeContext>& node);

// The start line: "Corvane node '<name>' listening on http://<address>  (data: <account folder>)".
std::string start_line(std::string_view node_name, const boost::asio::ip::tcp::endpoint& address,
                       const fs::path& account_dir);

// The node as the program runs it: `threads` io threads of its own (http::IoThreads, one io_context
// each), start_node on the given listener's port. The node's long-lived tasks (start, background
// loops, jobs handlers hand to the node's executor) run on the first context; connections are dealt
// to all of them in turn, and a request runs on its connection's. The constructor returns once the
// node serves; the destructor stops it.
class NodeProcess {
public:
    // Binds from the engine state's server settings (with the busy-port fallback).
    NodeProcess(std::shared_ptr<EngineState> engine, NodeOptions options = {}, unsigned threads = 2);
    // Binds `bind`:`port` (with the busy-port fallback).
    NodeProcess(std::shared_ptr<EngineState> engine, const std::string& bind, uint16_t port, NodeOptions options,
                unsigned threads = 2);
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    uint16_t port() const { return port_; }
    const std::shared_ptr<NodeContext>& context() const { return context_; }
    BlockingPool& blocking() { return *blocking_; }
    // The context of the node's long-lived tasks.
    boost::asio::io_context& io() { return io_threads_.main(); }
    // Stops serving and every task of the node; waits for the threads.
    void stop();

private:
    void start(std::shared_ptr<EngineState> engine, const std::string& bind, uint16_t port, NodeOptions options);

    http::IoThreads io_threads_;
    std::shared_ptr<BlockingPool> blocking_;  // the node's own; waited for when the node stops
    std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
    std::shared_ptr<NodeContext> context_;
    std::unique_ptr<MdnsDiscovery> discovery_;  // started once the node serves; stopped first
    uint16_t port_ = 0;
    bool stopped_ = false;  // stop() has run
};

}  // namespace corvane

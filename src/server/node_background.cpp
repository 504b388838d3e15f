// The background work of the node: the loops of an engine state, the delayed sync after a change,
// the agent placement and the account-folder switch.
#include "server/node.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/account_loop.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/account/reach/reach.hpp"
#include "core/connectors/automations.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/turn/automation_fires.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/backup/scheduled_backups.hpp"
#include "core/state/model_lists.hpp"
#include "core/media/engine_client.hpp"
#include "core/office/office_line.hpp"
#include "core/turn/office_chat_turn.hpp"
#include "core/phone/hook_box.hpp"
#include "core/turn/phone_turns.hpp"
#include "core/housekeeping/pack_update.hpp"
#include "core/team/agents.hpp"
#include "core/common/async_shared.hpp"
#include "core/common/error.hpp"
#include "core/common/sleep.hpp"
#include "core/tools/mcp_servers.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/turn_tasks.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/after_sign_in.hpp"
#include "core/sync/mdns.hpp"
#include "core/sync/sync_now.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// ---- the passes of the background loops --------------------------------------------------------
//
// Each pass does one round of its subsystem's work and says how long to wait before the next. The
// subsystems fill them in as they arrive; until then a pass does nothing but keep the rhythm.

using Pass = std::function<asio::awaitable<milliseconds>(std::shared_ptr<EngineState>)>;
// What a loop does as it ends, before it counts as ended.
using Ending = std::function<asio::awaitable<void>(std::shared_ptr<EngineState>)>;

struct LoopSpec {
    std::string name;
    milliseconds first_wait{0};
    Pass pass;
    Ending end{};  // none: the loop has nothing of its own to stop
};

// How long an engine state's end waits for each of its steps (end_engine_state), and the office
// loop for its lines.
constexpr milliseconds kEndLimit{10'000};

// The automations (schedules, watched folders, mail): one pass of the loop, whose memory lives with
// this pass, that is with the engine state it was made for, and ends with it.
Pass automation_pass(const NodeTimings& t, std::shared_ptr<BlockingPool> blocking) {
    auto memory = std::make_shared<TriggerLoopMemory>();
    return [every = t.automations, blocking, memory](std::shared_ptr<EngineState> state) -> asio::awaitable<milliseconds> {
        const TriggerStarts starts = spawning_trigger_starts(co_await asio::this_coro::executor, state, blocking);
        co_await trigger_loop_pass(state, blocking, *memory, now(), starts);
        co_return every;
    };
}

// Peer sync: the first pass stores this computer's addresses, every later one runs a sync cycle, so
// the first cycle comes about the two waits after start. The wait between cycles is the sync
// setting's interval, at least the minimum, counted from the end of the cycle.
Pass sync_pass(const NodeTimings& t, std::shared_ptr<BlockingPool> blocking) {
    auto first = std::make_shared<bool>(true);
    return [first, blocking, second_wait = t.sync_second_wait,
            minimum = t.sync_min_interval](std::shared_ptr<EngineState> state) -> asio::awaitable<milliseconds> {
        if (*first) {
            *first = false;
            const uint16_t port = node_api_port(*state);
            auto addresses_job = [port] { return own_addresses(port); };
            std::vector<std::string> addresses = co_await run_blocking(*blocking, std::move(addresses_job));
            state->sync_shared->set_self_addresses(std::move(addresses));
            co_return second_wait;
        }
        std::optional<std::string> failure;
        try {
            co_await sync_now(state, blocking);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A cycle cut short by the loop's end is no failure.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return milliseconds(0);
        // The loop keeps its rhythm; the next cycle tries again.
        if (failure) spdlog::warn("sync cycle: {}", *failure);
        uint64_t secs = 0;
        {
            auto config = co_await state->config.read();
            secs = config->sync.interval_secs;
        }
        co_return std::max<milliseconds>(minimum, std::chrono::seconds(std::min<uint64_t>(secs, 86'400 * 365)));
    };
}

// The VR office supervisor: one cycle a pass keeps a line to the office for every agent of this
// computer that answers there. Its lines belong to the engine state the pass was made for, and end
// with the loop (office_end).
using HeldLines = std::shared_ptr<std::shared_ptr<OfficeLines>>;

Pass office_pass(const NodeTimings& t, std::shared_ptr<BlockingPool> blocking, HeldLines lines) {
    return [every = t.office, line = t.line, blocking, lines](std::shared_ptr<EngineState> state) -> asio::awaitable<milliseconds> {
        if (!*lines) *lines = std::make_shared<OfficeLines>(co_await asio::this_coro::executor, state, blocking, line, office_chat_turn);
        co_await office_line_supervisor_cycle(state, blocking, **lines);
        co_return every;
    };
}

// As the office loop ends (its state retired or its work stopped): every line is stopped, its held
// poll cancelled, and waited for, so that no line of the state takes an ask once its loop has ended.
Ending office_end(HeldLines lines) {
    return [lines](std::shared_ptr<EngineState> state) -> asio::awaitable<void> {
        if (!*lines) co_return;
        (*lines)->stop_all();
        if (!co_await (*lines)->wait_stopped(kEndLimit))
            spdlog::warn("office lines of {} had not ended with their loop", state->app_paths.account_dir.string());
    };
}

// The hook boxes of the carrier's events and of the web-hook automations that come by the relay.
Pass phone_hook_box_pass(const NodeTimings& t, std::shared_ptr<BlockingPool> blocking) {
    return [every = t.phone_hook_box, line = t.line, blocking](std::shared_ptr<EngineState> state) -> asio::awaitable<milliseconds> {
        co_await drain_phone_hook_box(state, blocking, phone_turns(), line);
        co_return every;
    };
}

// The interface-pack update check: one check a pass; a failure is only noted, the next pass tries again.
Pass ui_pack_update_pass(const NodeTimings& t, std::shared_ptr<ActivePackSlot> slot, std::shared_ptr<BlockingPool> blocking) {
    return [every = t.ui_pack_interval, slot, blocking](std::shared_ptr<EngineState> state) -> asio::awaitable<milliseconds> {
        try {
            UiPackPlace place = co_await ui_pack_place(std::move(state));
            co_await check_ui_pack(std::move(place), slot, *blocking);
        } catch (const std::exception& e) {
            spdlog::debug("interface pack check: {}", e.what());
        }
        co_return every;
    };
}

// The account loop's options for `state`: the node's timings, its test hooks under the name "account".
std::shared_ptr<const AccountLoopOptions> account_loop_options(const NodeContext& node,
                                                              const std::shared_ptr<EngineState>& state) {
    auto options = std::make_shared<AccountLoopOptions>();
    std::shared_ptr<const NodeOptions> node_options = node.options;
    options->timings = node_options->timings.account;
    options->backups = account_backups();
    options->start_sync = start_sync_after_sign_in;
    options->wall_clock = node_options->account_wall_clock;
    // The hooks hold the state weakly: the loop's own handle is the one that ends with the run.
    std::weak_ptr<EngineState> weak = state;
    if (node_options->on_account_task)
        options->on_start = [node_options, weak](std::string_view task) {
            if (auto s = weak.lock()) node_options->on_account_task(task, *s);
        };
    if (node_options->on_pass)
        options->on_pass = [node_options, weak] {
            if (auto s = weak.lock()) node_options->on_pass("account", *s);
        };
    if (node_options->on_loop_end)
        options->on_end = [node_options, weak] {
            if (auto s = weak.lock()) node_options->on_loop_end("account", *s);
        };
    return options;
}

// What the account's computers take from the sign-in and reach modules.
AccountNodesSeams account_nodes_seams(std::shared_ptr<BlockingPool> blocking) {
    AccountNodesSeams seams;
    seams.reach_node = [blocking](std::shared_ptr<EngineState> engine, NodeCall call) {
        return reach_node(std::move(engine), blocking, std::move(call));
    };
    seams.account_status = [blocking](std::shared_ptr<EngineState> engine) {
        return account_status(std::move(engine), blocking);
    };
    return seams;
}

// A state that still holds the built-in form gets the real one; a form a caller gave is kept.
void install_account_nodes(const NodeContext& node, const std::shared_ptr<EngineState>& state) {
    if (state->account_nodes && !is_builtin_account_nodes(*state->account_nodes)) return;
    state->account_nodes = account_computer_nodes(state, node.blocking, account_nodes_seams(node.blocking));
}

// Runs the loop's passes until its state is retired or its task is cancelled (the state's work is
// stopped, end_engine_state), then its ending; only then does it count as ended.
asio::awaitable<void> run_loop(std::shared_ptr<EngineState> state, std::shared_ptr<const LoopSpec> spec,
                               std::shared_ptr<const NodeOptions> options) {
    try {
        if (spec->first_wait.count() > 0) co_await sleep_for(spec->first_wait);
        while (!state->retired.load()) {
            milliseconds wait{1000};
            std::optional<std::string> failure;
            try {
                wait = co_await spec->pass(state);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
            if (failure) spdlog::debug("{}: {}", spec->name, *failure);
            if (options->on_pass) options->on_pass(spec->name, *state);
            co_await sleep_for(wait);
        }
    } catch (const boost::system::system_error&) {
        // Only the loop's cancellation ends a wait with an error: the state's work is stopped.
    }
    // The ending runs to its end: a cancellation that comes now (the stop of a loop that had seen
    // its state retired) no longer reaches it.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (spec->end) co_await spec->end(state);
    if (options->on_loop_end) options->on_loop_end(spec->name, *state);
}

// The delayed sync after a change: one job per burst of changes. The node's flag is cleared as the
// job falls due, so a change made from then on, which this cycle may no longer see, schedules the next.
// The sync is work of the state current then, which its end stops and waits for.
asio::awaitable<void> sync_after_changes(std::shared_ptr<NodeContext> node) {
    co_await sleep_for(node->options->timings.sync_soon_delay);
    node->sync_soon_pending.exchange(false);
    start_delayed_sync(current_engine_state(node->handle), node->blocking, node->executor, milliseconds(0));
}

}  // namespace


// ---- background -------------------------------------------------------------------------------------

asio::awaitable<void> start_background(const NodeContext& node, std::shared_ptr<EngineState> state, uint16_t port) {
    const NodeTimings& t = node.options->timings;
    // Before any loop or request can start a turn: the answers a stop without warning cut short
    // come back into their chats, marked.
    auto cut = [store = state->chat_store] { keep_cut_answers(store); };
    co_await run_blocking(*node.blocking, std::move(cut));
    install_account_nodes(node, state);
    // Every loop is a task of the state's background tasks, which its end stops and waits for.
    auto spawn = [&](LoopSpec spec) {
        auto shared = std::make_shared<const LoopSpec>(std::move(spec));
        state->background_tasks->spawn(node.executor, run_loop(state, shared, node.options));
    };
    spawn(LoopSpec{"automations", milliseconds(0), automation_pass(t, node.blocking)});
    spawn(LoopSpec{"peer sync", t.sync_first_wait, sync_pass(t, node.blocking)});
    auto lines = std::make_shared<std::shared_ptr<OfficeLines>>();
    spawn(LoopSpec{"office", milliseconds(0), office_pass(t, node.blocking, lines), office_end(lines)});
    spawn(LoopSpec{"phone hook box", t.phone_hook_box, phone_hook_box_pass(t, node.blocking)});
    state->background_tasks->spawn(node.executor,
                                   account_poll_loop(state, node.blocking, port, account_loop_options(node, state)));
    install_signed_out_hook(*state, node.blocking);
    auto load = [slot = node.ui_pack, data_dir = state->app_paths.data_dir] { load_active_ui_pack(*slot, data_dir); };
    co_await run_blocking(*node.blocking, std::move(load));
    // A build that takes no packs never checks for one.
    if (interface_pack_public_key())
        spawn(LoopSpec{"interface pack", t.ui_pack_first, ui_pack_update_pass(t, node.ui_pack, node.blocking)});
}

void start_sync_soon(const std::shared_ptr<NodeContext>& node) {
    node->tasks->spawn(node->executor, sync_after_changes(node));
}

// A handler's change takes the same delayed sync as the change-stamp layer's: one per burst.
void sync_after_change(const std::shared_ptr<NodeContext>& node) {
    if (node->sync_soon_pending.exchange(true)) return;
    start_sync_soon(node);
}

std::unique_ptr<MdnsDiscovery> start_discovery(const std::shared_ptr<NodeContext>& node) {
    // The handle, not the node: the thread follows whichever engine state is current.
    auto current = [handle = node->handle] { return current_engine_state(handle); };
    return std::make_unique<MdnsDiscovery>(std::move(current));
}

// ---- agent placement --------------------------------------------------------------------------------

asio::awaitable<void> place_agents(std::shared_ptr<EngineState> engine, milliseconds delay,
                                   std::shared_ptr<BlockingPool> blocking) {
    co_await sleep_for(delay);
    std::string node_id;
    {
        auto config = co_await engine->config.read();
        node_id = config->node.id;
    }
    // The services' first lists are waited for as long as one listing may take.
    ModelListRead read;
    read.first_wait = engine->model_lists->timings.list_limit;
    std::vector<ProviderModel> models = (co_await known_models(engine, read)).models;
    AppPaths paths = engine->shared_paths ? *engine->shared_paths : engine->app_paths;
    auto list_job = [paths] {
        try {
            return scan_agents(paths);
        } catch (const std::exception& e) {
            // Nothing is placed this time; the placement runs again at the next start.
            spdlog::warn("placing agents: {}", e.what());
            return std::vector<AgentEntry>{};
        }
    };
    std::vector<AgentEntry> agents = co_await run_blocking(*blocking, std::move(list_job));
    for (const auto& agent : agents) {
        if (agent.spec.home || !agent.spec.default_model) continue;
        const std::string& wanted = *agent.spec.default_model;
        bool local = std::any_of(models.begin(), models.end(), [&](const ProviderModel& m) {
            return m.key == wanted && m.locality == Locality::local;
        });
        if (!local) continue;
        try {
            // Placed as it is now: a home or model chosen since the scan is kept, and an agent
            // deleted since is left deleted.
            auto write_job = [paths, slug = agent.slug, node_id, wanted] {
                update_agent_spec(paths, slug, [&](AgentSpec& spec) {
                    if (spec.home || spec.default_model != wanted) return false;
                    spec.home = node_id;
                    return true;
                });
            };
            co_await run_blocking(*blocking, std::move(write_job));
        } catch (const std::exception& e) {
            spdlog::warn("placing agent {}: {}", agent.slug, e.what());
        }
    }
}

// ---- account-folder switch --------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<EngineState>> switch_account_folder(std::shared_ptr<NodeContext> node,
                                                                    std::string folder) {
    // Switches run one at a time, so every state that stops being current is retired.
    ExclusiveHold switching = co_await hold_exclusive(&node->switch_lock);

    auto current = current_engine_state(node->handle);
    // No settings change of the current state may land between the new state's reading of its files
    // and the swap: a change made meanwhile to the same folder would be lost to the new state.
    auto settings_writer = co_await hold_settings_writer(*current);
    AppPaths current_paths = current->app_paths;
    auto open_job = [current_paths, folder] { return open_account_folder(current_paths, folder); };
    AppPaths paths = co_await run_blocking(*node->blocking, std::move(open_job));

    auto load_job = [paths, current] { return load_engine(paths, current); };
    std::shared_ptr<EngineState> fresh = co_await run_blocking(*node->blocking, std::move(load_job));

    auto record_job = [paths, folder] { set_current_account(paths, folder); };
    co_await run_blocking(*node->blocking, std::move(record_job));

    current->retired.exchange(true);
    forget_account_computers(*fresh->account_memory);
    co_await start_background(*node, fresh, fresh->sync_shared->bound_port.load());
    replace_engine_state(node->handle, fresh);
    spdlog::info("switched to account folder {} ({})", folder, paths.account_dir.string());
    // The old state's work ends before the switch answers: a change of its settings that waited for
    // the writer is refused now (the state is retired) instead of holding up its end.
    settings_writer.release();
    // The media engine follows the account now in use (it holds that account's hub key).
    co_await media_engine_follow_account(fresh, *node->blocking);
    co_await end_engine_state(current, kEndLimit);
    co_return fresh;
}

// ---- the end of an engine state and of the node's work ----------------------------------------------

// The steps are 3 to 6 of src/server/THREADS.md, "How a stop proceeds"; keep both in the same order.
asio::awaitable<void> end_engine_state(std::shared_ptr<EngineState> state, milliseconds limit) {
    const std::string folder = state->app_paths.account_dir.string();
    // 3. Retired: no loop starts another pass, no settings change is put in force.
    state->retired.exchange(true);
    // 4. The background loops and what they started end (their timers and requests cancelled); the
    // office loop waits for its lines.
    state->background_tasks->stop();
    if (!co_await state->background_tasks->wait_ended(limit))
        spdlog::warn("{} background tasks of {} had not ended", state->background_tasks->running(), folder);
    // 5. The agent turns end: each is cancelled where it waits (a model's answer, a tool, a hand-off).
    state->turn_tasks->stop();
    if (!co_await state->turn_tasks->wait_ended(limit))
        spdlog::warn("{} agent turns of {} had not ended", state->turn_tasks->running(), folder);
    // 6. The tool servers it started stop (a stdio server is killed and reaped on this runtime).
    std::shared_ptr<const ToolState> tools;
    {
        auto held = co_await state->tool_state.read();
        tools = *held;
    }
    if (tools && tools->mcp_hub) close_mcp_connections(*tools->mcp_hub);
}

asio::awaitable<void> end_node_work(std::shared_ptr<NodeContext> node, milliseconds limit) {
    // 2. No account switch starts any more (the lock is kept), and one under way has finished: the
    // current state is the last one. Then the node's own tasks end.
    co_await node->switch_lock.lock();
    node->tasks->stop();
    if (!co_await node->tasks->wait_ended(limit)) spdlog::warn("{} tasks of the node had not ended", node->tasks->running());
    co_await end_engine_state(current_engine_state(node->handle), limit);
}

}  // namespace corvane

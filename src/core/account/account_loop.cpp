#include "core/account/account_loop.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/service/register.hpp"
#include "core/account/relay/relay_serve.hpp"
#include "core/account/keys/shared_services.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/common/blocking.hpp"
#include "core/common/sleep.hpp"
#include "core/common/task_group.hpp"
#include "core/people/people_keys.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Whether more than `every` has passed since `last`; a job that never ran is due.
bool due(const std::optional<Clock::time_point>& last, Clock::time_point now, std::chrono::milliseconds every) {
    return !last || now - *last > every;
}

// The state of one run; nothing of it is kept beyond the run.
struct Run {
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking;
    uint16_t port = 0;
    std::shared_ptr<const AccountLoopOptions> options;
    asio::any_io_executor executor;
    std::optional<Clock::time_point> registered;
    std::optional<Clock::time_point> local_backup;
    std::optional<Clock::time_point> cloud_checked;
    std::optional<Clock::time_point> reseal_failed;
    bool services_tested = false;
    // Set while a backup the loop started still runs: a backup of a large account can outlast the
    // time between two starts, and a second one beside it would make the same backup again.
    std::shared_ptr<std::atomic<bool>> local_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cloud_running = std::make_shared<std::atomic<bool>>(false);

    void started(std::string_view task) const {
        if (options->on_start) options->on_start(task);
    }
    SysTime wall_now() const { return options->wall_clock ? options->wall_clock() : now(); }
};

asio::awaitable<bool> services_file_exists(const Run& run) {
    auto look = [file = run.engine->app_paths.account_dir / "services.json"] {
        std::error_code ec;
        // Any failure to read its metadata counts as a missing file.
        return std::filesystem::status(file, ec).type() != std::filesystem::file_type::not_found && !ec;
    };
    co_return co_await run_blocking(*run.blocking, std::move(look));
}

// While a sign-in waits for approval: asks once whether it came and finishes it when it did.
asio::awaitable<void> ask_about_approval(const Run& run) {
    nlohmann::json answer;
    try {
        std::string op = "approval_status";
        nlohmann::json body = nlohmann::json::object();
        answer = co_await account_call(run.engine, run.blocking, std::move(op), std::move(body), true);
    } catch (const std::exception& e) {
        // Asked again after the pause; a refused token has already reached the signed-out hook.
        spdlog::debug("approval status: {}", e.what());
        co_return;
    }
    if (!sign_in_approved(answer)) co_return;
    SignInSteps steps;
    if (run.options->start_sync)
        steps.start_sync = [start = run.options->start_sync, engine = run.engine, blocking = run.blocking,
                            executor = run.executor] { start(engine, blocking, executor); };
    co_await finish_approved_sign_in(run.engine, run.blocking, std::move(steps));
}

// Runs `task` and clears `running` when it ends, however it ends.
asio::awaitable<void> while_flagged(std::shared_ptr<std::atomic<bool>> running, asio::awaitable<void> task) {
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{*running};
    co_await std::move(task);
}

// The timed jobs of a pass without a waiting approval.
asio::awaitable<void> timed_jobs(Run& run) {
    const AccountLoopTimings& t = run.options->timings;
    if (due(run.registered, Clock::now(), t.register_every)) {
        run.registered = Clock::now();
        try {
            co_await register_node(run.engine, run.blocking);
        } catch (const std::exception& e) {
            // The sign-in state's link_error tells the page; tried again at the next timed registration.
            spdlog::debug("timed registration: {}", e.what());
        }
    }
    const AccountBackups& backups = run.options->backups;
    if (backups.local && !*run.local_running && due(run.local_backup, Clock::now(), t.local_backup_every)) {
        run.local_backup = Clock::now();
        run.started(kLocalBackupTask);
        *run.local_running = true;
        run.engine->background_tasks->spawn(run.executor,
                                            while_flagged(run.local_running, backups.local(run.engine, run.blocking)));
    }
    if (backups.cloud && !*run.cloud_running && due(run.cloud_checked, Clock::now(), t.cloud_check_every)) {
        run.cloud_checked = Clock::now();
        bool backup = false;
        std::optional<std::string> last_backup;
        std::optional<std::string> last_attempt;
        {
            auto config = co_await run.engine->config.read();
            backup = config->account.backup;
            last_backup = config->account.last_backup;
            last_attempt = config->account.last_backup_attempt;
        }
        const SysTime wall = run.wall_now();
        if (backup && cloud_backup_due(last_backup, wall) && cloud_backup_due(last_attempt, wall)) {
            // Stamped before it starts: one that fails (too large for the service, say) is tried
            // again a backup's age later, not at every hourly check.
            auto stamp = [at = rfc3339(wall)](AppConfig& config) {
                config.account.last_backup_attempt = at;
                return true;
            };
            try {
                auto saving = change_engine_config(run.engine, *run.blocking, std::move(stamp), false);
                co_await std::move(saving);
            } catch (const std::exception& e) {
                // The backup still starts; without the stamp the next hourly check may try again.
                spdlog::warn("cloud backup: could not record the attempt: {}", e.what());
            }
            run.started(kCloudBackupTask);
            *run.cloud_running = true;
            run.engine->background_tasks->spawn(
                run.executor, while_flagged(run.cloud_running, backups.cloud(run.engine, run.blocking)));
        }
    }
}

// Takes the requests relayed to this computer and starts one task for each. False when the poll failed.
asio::awaitable<bool> serve_relayed(const Run& run) {
    std::string node_id;
    {
        auto config = co_await run.engine->config.read();
        node_id = config->node.id;
    }
    nlohmann::json answer;
    try {
        std::shared_ptr<HttpClient> client = run.engine->account_memory->tunnel_client();
        nlohmann::json body{{"node_id", std::move(node_id)}};
        std::string op = "tunnel_poll";
        answer = co_await account_post(*client, run.engine, *run.blocking, std::move(op), std::move(body), true);
    } catch (const std::exception& e) {
        // The service is asked again after the pause; a refused token has reached the signed-out hook.
        spdlog::debug("tunnel poll: {}", e.what());
        co_return false;
    }
    for (auto& [id, request] : relayed_requests(answer)) {
        run.started(kTunnelRequestTask);
        run.engine->background_tasks->spawn(
            run.executor, serve_tunnel_request(run.engine, run.blocking, run.port, std::move(id), std::move(request)));
    }
    co_return true;
}

// One pass after the retired check; answers the pause before the next.
asio::awaitable<std::chrono::milliseconds> pass(Run& run) {
    const AccountLoopTimings& t = run.options->timings;
    std::optional<std::string> token = co_await read_account_token(run.engine, *run.blocking);
    if (!token) co_return t.no_token_pause;

    if (!run.services_tested) {
        run.services_tested = true;
        if (!co_await services_file_exists(run)) {
            run.started(kPublishServicesTask);
            start_publish_cloud_services(run.engine, run.blocking, run.executor);
        }
    }

    bool pending = false;
    {
        auto config = co_await run.engine->config.read();
        pending = config->account.pending;
    }
    if (pending) {
        co_await ask_about_approval(run);
        co_return t.approval_pause;
    }

    // The people key pair a password change did not publish again: tried on every pass, and after
    // a failure once every people_reseal_retry.
    if (due(run.reseal_failed, Clock::now(), t.people_reseal_retry)) {
        const bool resealed = co_await retry_people_reseal(run.engine, run.blocking);
        if (!resealed) run.reseal_failed = Clock::now();
    }

    co_await timed_jobs(run);
    const bool polled = co_await serve_relayed(run);
    co_return polled ? std::chrono::milliseconds(0) : t.failed_poll_pause;
}

}  // namespace

bool cloud_backup_due(const std::optional<std::string>& last_backup, SysTime now) {
    if (!last_backup) return true;
    std::optional<SysTime> last = parse_rfc3339(*last_backup);
    if (!last) return true;
    return now - *last >= kCloudBackupAge;
}

bool sign_in_approved(const nlohmann::json& answer) {
    if (!answer.is_object()) return false;
    auto status = answer.find("status");
    return status != answer.end() && status->is_string() && status->get<std::string>() == "approved";
}

std::vector<std::pair<std::string, nlohmann::json>> relayed_requests(const nlohmann::json& answer) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    if (!answer.is_object()) return out;
    auto requests = answer.find("requests");
    if (requests == answer.end() || !requests->is_array()) return out;
    for (const nlohmann::json& element : *requests) {
        std::string id;
        nlohmann::json request;
        if (element.is_object()) {
            auto i = element.find("id");
            if (i != element.end() && i->is_string()) id = i->get<std::string>();
            auto r = element.find("request");
            if (r != element.end()) request = *r;
        }
        out.emplace_back(std::move(id), std::move(request));
    }
    return out;
}

asio::awaitable<void> account_poll_loop(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        uint16_t port, std::shared_ptr<const AccountLoopOptions> options) {
    Run run;
    run.engine = std::move(engine);
    run.blocking = std::move(blocking);
    run.port = port;
    run.options = std::move(options);
    run.executor = co_await asio::this_coro::executor;
    try {
        while (!run.engine->retired.load()) {
            std::chrono::milliseconds wait{0};
            std::optional<std::string> failure;
            try {
                wait = co_await pass(run);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // A cancelled task: the state's work is stopped, and the loop ends with it.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
            if (failure) {
                // Each step handles its own failures; whatever slips through waits for the next pass.
                spdlog::warn("account loop: {}", *failure);
                wait = run.options->timings.no_token_pause;
            }
            if (run.options->on_pass) run.options->on_pass();
            if (wait.count() > 0) co_await sleep_for(wait);
        }
    } catch (const boost::system::system_error&) {
        // Only the loop's cancellation ends a pause with an error.
    }
    if (run.options->on_end) run.options->on_end();
}

}  // namespace corvane

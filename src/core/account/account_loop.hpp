// The account loop: one background task per engine state that keeps this computer in touch with the
// account service while an account is signed in. Each pass, in order: ends the run once the state is
// retired; idles while no account token is stored; once per run starts the publication of this
// computer's cloud services when the account folder has no services.json; while a sign-in waits for
// another device's approval asks whether it came (and finishes it when it did), doing nothing else;
// otherwise publishes the people key pair again while a password change left it sealed under the
// old password (retry_people_reseal; after a failure, once a minute), registers this computer
// (every 10 minutes), starts the local backup task (every 10 minutes) and the cloud backup when one
// is due (checked hourly: a backup's age after the last backup and after the last attempt, stamped
// as `last_backup_attempt` when it starts), neither while the one it started before still runs, and
// takes the requests other computers relayed to this one (tunnel_poll), starting one task for each.
//
// The loop never fails and never holds the engine state's lock across a wait. What it starts
// (relayed requests, backups, the publication) runs on by itself as one of the state's background
// tasks; the loop keeps no handle to it. A pass in progress when the state is retired finishes on the
// old state, unless the loop's task is cancelled (the state's work is stopped): it ends at once then.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/sign_in/account_backups.hpp"
#include "core/common/times.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// The loop's rhythm. The defaults are the node's own; tests shorten them.
struct AccountLoopTimings {
    std::chrono::milliseconds no_token_pause{5'000};      // while no account token is stored
    std::chrono::milliseconds approval_pause{4'000};      // after asking about a waiting approval
    std::chrono::milliseconds failed_poll_pause{5'000};   // after a tunnel_poll that failed
    std::chrono::milliseconds register_every{600'000};    // the timed registration
    std::chrono::milliseconds local_backup_every{600'000};
    std::chrono::milliseconds cloud_check_every{3'600'000};
    std::chrono::milliseconds people_reseal_retry{60'000};  // after a failed re-seal of the people pair
};

// How old the last cloud backup may be before the next is due (on the UTC wall clock).
inline constexpr std::chrono::seconds kCloudBackupAge{86'400};

// The tasks the loop starts, by the names on_start is given.
inline constexpr const char* kPublishServicesTask = "publish services";
inline constexpr const char* kLocalBackupTask = "local backup";
inline constexpr const char* kCloudBackupTask = "cloud backup";
inline constexpr const char* kTunnelRequestTask = "tunnel request";

struct AccountLoopOptions {
    AccountLoopTimings timings;
    // The backups the loop starts (local, cloud); one left empty is never started.
    AccountBackups backups;
    // Starts the sync right after a sign-in that the loop finishes once it was approved (peer sync's
    // start_sync_after_sign_in, core/sync/after_sign_in.hpp); empty: no sync is started.
    std::function<void(const std::shared_ptr<EngineState>&, std::shared_ptr<BlockingPool>,
                       const boost::asio::any_io_executor&)>
        start_sync;
    // The wall clock the cloud backup's age is taken on; empty: the system clock.
    std::function<SysTime()> wall_clock;
    // Told the name of every task the loop starts, as it starts it (for tests).
    std::function<void(std::string_view task)> on_start;
    // on_pass: after every pass; on_end: once when the run ends (the state retired, the task cancelled).
    std::function<void()> on_pass;
    std::function<void()> on_end;
};

// Whether a cloud backup is due at `now`: when `last_backup` is absent or not an RFC 3339 time, or
// at least kCloudBackupAge lies between it and `now` (a time in the future is not due).
bool cloud_backup_due(const std::optional<std::string>& last_backup, SysTime now);

// Whether an approval_status answer says the waiting sign-in was approved: an object whose
// `status` is exactly "approved".
bool sign_in_approved(const nlohmann::json& answer);

// The relayed requests of a tunnel_poll answer, as (tunnel id, request) in array order: none when
// the answer is not an object or its `requests` is missing or not an array. Every element counts,
// whatever its form: a missing or non-text `id` gives "", a missing `request` gives null.
std::vector<std::pair<std::string, nlohmann::json>> relayed_requests(const nlohmann::json& answer);

// Runs the account loop for `engine` until the state is retired or the task is cancelled; `port` is
// this node's API port, handed to every relayed request. Never throws.
boost::asio::awaitable<void> account_poll_loop(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, uint16_t port,
                                               std::shared_ptr<const AccountLoopOptions> options);

}  // namespace corvane

// The automations that start an agent by themselves: one pass of the automation loop over the
// account's enabled automations (schedules, watched folders, new mail). The starters that hand a
// run to run_trigger as a task of its own are core/turn/automation_fires.hpp.
//
// A pass judges every automation against one reading of the clock. A schedule fires at most once
// per minute (minutes in which no pass begins are missed); a watched folder's first reading only
// records what is there, after which a regular file that is added or whose modification time
// changes starts one run once it has stood still for 3 seconds (names beginning with ".",
// sub-folders and symbolic links never do); a mail automation reads its mailbox at most once per
// 120 seconds and starts one run per unread message it has not taken before ("mailseen:" records
// of the chat store, never the server's flags; a run starts only once its record is written).
// "webhook" automations are started by outside calls.
//
// Never: a failure of one automation (a folder that cannot be read, a mailbox that does not
// answer, a store read or write that fails) stops the pass or the loop; it only passes over that
// automation for this pass. A pass waits for no run it starts.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
struct MailHeader;

// A file's modification time as taken: seconds and nanoseconds since 1970.
struct FileStamp {
    int64_t seconds = 0;
    int64_t nanos = 0;
    bool operator==(const FileStamp&) const = default;
};

// What the loop remembers between passes, in memory only; it starts empty with each loop and is
// never pruned (an automation's entries stay while it is switched off or removed).
struct TriggerLoopMemory {
    std::map<std::string, int64_t> fired_minute;                           // id -> Unix minute
    std::map<std::string, std::map<std::string, FileStamp>> seen_files;   // id -> path -> stamp
    std::set<std::string> baselined;                                       // watch ids read once
};

// Where a pass sends what it starts. The node's loop gives the real starters (each spawned
// on the executor as a task of its own); a test may record instead.
struct TriggerStarts {
    std::function<void(TriggerConfig)> cron;
    std::function<void(TriggerConfig, std::string path)> file;
    std::function<void(TriggerConfig, EmailAccount, Secrets, MailHeader)> mail;
};

// One pass over the automations of `engine`'s configuration at the moment `now`.
boost::asio::awaitable<void> trigger_loop_pass(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               TriggerLoopMemory& memory, SysTime now, const TriggerStarts& starts);

}  // namespace corvane

// The VR office line: for every agent of this computer that answers in the office, a task that
// introduces the agent to the office server, long-polls the office for what people say to it,
// answers each ask with a turn in the agent's VR Office chat and posts the words to speak and the
// office actions back. A supervisor keeps one line per such agent in step with the settings.
//
// Wire: <address> without trailing "/"; probe GET /line/desktop.jpg (never the key, 10 s: only a
// remote office is probed, and it must answer 401 or 403, i.e. protect itself); hello POST
// /line/hello {"agent","app","voice"}; inbox GET /line/inbox?agent=<name>&wait=20&app=corvane; reply
// POST /line/reply {"agent","commands","id","text","voice"}. The key goes in X-Line-Key when one is
// stored, to an office on this computer or one reached over https:// only: never in the clear
// across the network.
//
// Every line runs on a strand of its own as one of the engine state's background tasks: stopping a
// line ends what it is doing at once (a request, the held poll, a wait, the wait for a turn). A turn
// the line stops waiting for goes on to its end in the agent's VR Office chat, unless the state's
// work is stopped too.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/task_group.hpp"
#include "core/common/url.hpp"
#include "core/office/office_turn.hpp"
#include "core/phone/line_timings.hpp"

namespace corvane {

struct EngineState;
struct AppPaths;
struct OfficeAgentList;
class BlockingPool;
class SecretsKeeper;

// The stored secret "office_line_key", trimmed; none when it is missing, blank or secrets.toml cannot
// be read. Blocking.
std::optional<std::string> read_office_line_key(const AppPaths& paths, SecretsKeeper& keeper);

// The office address as the one URL parser reads it (core/common/url), an address without
// "scheme://" as http, as the HTTP client takes it. Throws Error (400) with the parser's text when it
// does not read; an address with a user part ("http://localhost:1@192.168.1.5:8080") is refused, since
// it names one host to a person and another to the connection.
Url read_office_address(std::string_view address);

// Whether the address reads and its host is this computer (is_loopback_host: "localhost" or a
// loopback address that stays on this computer, such as 127.0.0.2 or [::1]).
bool office_address_is_local(std::string_view address);

// The agent's office name on the line: lower-cased (Unicode), only a-z and 0-9 kept.
std::string normalize_office_name(std::string_view name);

// The first line of an error as it may be spoken; technical texts become "My model is not answering
// right now."
std::string office_spoken_error(std::string_view error);

// The sentences of the line states.
inline constexpr std::string_view kOfficeKeyWanted = "The office wants its line key. Add it in Settings › VR Office.";
inline constexpr std::string_view kOfficeUnprotected =
    "The office answers from another computer without its line key, so its files and desktop are open to anyone on "
    "the network. Run the office on this computer, or make serve-office.py require the key for everything.";
// The start of the state's text for an office address that does not read; the parser's text follows.
inline constexpr std::string_view kOfficeBadAddress = "The office address cannot be used: ";
inline constexpr std::string_view kOfficeKeyNotInClear =
    "The office is on another computer and reached over plain http, so its line key is not sent. Use its https:// "
    "address in Settings › VR Office.";

// Answers one ask of the agent (slug) with a turn: office_chat_turn (core/turn/office_chat_turn.hpp),
// handed in from above, since the turn lies above the office.
using OfficeTurnRun = std::function<boost::asio::awaitable<OfficeTurn>(
    std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking, std::string agent, nlohmann::json ask)>;

// One agent's line; ends when its task is cancelled, or at its next wake-up once the engine state
// is retired.
boost::asio::awaitable<void> office_line_loop(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                              std::string slug, std::string name, std::string address,
                                              LineTimings timings, OfficeTurnRun turn);

// The supervisor's running lines, by agent slug. Dropping it stops none of them (a line ends by
// itself at its next wake-up once the engine state is retired): call stop_all first.
class OfficeLines {
public:
    OfficeLines(boost::asio::any_io_executor executor, std::shared_ptr<EngineState> engine,
                std::shared_ptr<BlockingPool> blocking, LineTimings timings, OfficeTurnRun turn);
    ~OfficeLines();
    OfficeLines(const OfficeLines&) = delete;
    OfficeLines& operator=(const OfficeLines&) = delete;

    // Stops (and forgets the line state of) every line not wanted as it runs: its slug not wanted with
    // the same name, another address, or a task that has ended.
    void prune(const std::map<std::string, std::string>& wanted, const std::string& address);
    // Starts the lines of the wanted agents that have none.
    void start_missing(const std::map<std::string, std::string>& wanted, const std::string& address);
    // Stops every line; their line states stay.
    void stop_all();
    // Waits until every line stopped so far (by prune or stop_all) has ended, its request cancelled
    // and its task gone, at most `limit`; false when some still run.
    boost::asio::awaitable<bool> wait_stopped(std::chrono::milliseconds limit);
    size_t size() const;

    // The agents that answer in the office as the supervisor last listed them, kept while nothing
    // they were read from has moved (office_line_supervisor_cycle); only the supervisor touches it.
    std::shared_ptr<const OfficeAgentList> listed_agents;

private:
    struct Line;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<EngineState> engine_;
    std::shared_ptr<BlockingPool> blocking_;
    LineTimings timings_;
    OfficeTurnRun turn_;
    std::map<std::string, std::unique_ptr<Line>> lines_;
    std::vector<TaskGroup::Id> stopped_;  // the tasks of stopped lines that may not have ended yet
};

// One supervisor cycle: once the engine state is retired, stops every line and waits for them to end;
// else reads the office settings and the agents and brings the lines in step with them. The agents
// are listed again only when the agents folder or one of its agent.toml files moved (or had not
// settled when last read); the settings are read every cycle.
boost::asio::awaitable<void> office_line_supervisor_cycle(std::shared_ptr<EngineState> engine,
                                                          std::shared_ptr<BlockingPool> blocking, OfficeLines& lines);

}  // namespace corvane

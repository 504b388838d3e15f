/*
 * Runs a polling loop for each agent that answers in the office, and the supervisor cycle that
 * starts and ends those loops. A cycle reads the config, lists the office agents and brings
 * OfficeLines to the wanted set: prune ends what no longer fits, then start_missing fills the
 * gaps. A loop greets the office, polls its inbox, has each ask answered by a turn and posts the
 * reply. Loops run as tasks in the engine's background_tasks and record their state in its
 * office_state. Once the engine is retired, a loop ends by itself when it next comes round.
 */
#include "core/office/office_line.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/first_of.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/sleep.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/office/office_turn.hpp"
#include "core/record/members.hpp"
#include "core/team/agents.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The longest failure text, in bytes, that is spoken as it stands; a line of exactly 160 still
// passes.
constexpr size_t kSpokenErrorBytes = 160;
// Searched for anywhere in the lower-cased text, so an entry with a capital letter would never
// match.
constexpr std::string_view kTechnicalWords[] = {"http", "url", "error sending", "connection", "status", "jinja", "::"};
// Counts the first post too: three posts with two pauses between them.
constexpr int kReplyTries = 3;
// How long the supervisor of a retired state waits for its lines to end.
constexpr std::chrono::seconds kLinesEndLimit{10};
// Character arrays rather than string_views, because set takes const std::string& and a
// string_view does not convert to that by itself.
constexpr char kOnline[] = "online";
constexpr char kOnTheLine[] = "On the office line";

// What a request of the line came back with: a status, or nothing when no answer came.
struct Answer {
    std::optional<int> status;
    std::string body;
    bool ok() const { return status && *status >= 200 && *status <= 299; }
};

// A key with a control character in it cannot be a header value: such a request fails unsent.
bool header_safe(std::string_view value) {
    // Read as unsigned: with a signed char, the bytes of non-ASCII text would be negative and
    // count as control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// One agent's line to the office. Its fields are used by the one coroutine that runs it, step
// after step, so they need no lock; the object has to outlive run, whose helpers read the fields
// after each wait.
class Line {
public:
    Line(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking, std::string slug, std::string name,
         std::string address, LineTimings timings, OfficeTurnRun turn)
        : engine_(std::move(engine)),
          blocking_(std::move(blocking)),
          slug_(std::move(slug)),
          name_(std::move(name)),
          address_(without_trailing_slashes(address)),
          timings_(timings),
          turn_(std::move(turn)) {
        // An address that does not read must not throw out of here: its text is kept, and run
        // shows it as the line's state. The two flags then keep their defaults, which withhold the
        // key.
        try {
            const Url url = read_office_address(address_);
            local_ = is_loopback_host(url);
            // A loopback host may get the key over http, a remote one over https alone. An address
            // without a scheme reads as http, so for a remote office it counts as in the clear.
            key_in_clear_ = !local_ && url.scheme != "https";
        } catch (const Error& e) {
            bad_address_ = std::string(kOfficeBadAddress) + e.what();
        }
    }

    asio::awaitable<void> run() {
        // Whether the office has accepted this line's hello. A failed inbox request clears it, so
        // a restarted office is greeted again and reports its files folder anew.
        bool hello_done = false;
        for (;;) {
            // Every wait ends here: a retired engine state's line ends.
            if (engine_->retired.load()) co_return;
            if (bad_address_) {
                // Nothing is sent to an address that names one host to a person and may lead to another.
                set("refused", *bad_address_);
                co_await sleep_for(timings_.office_unreachable);
                continue;
            }
            // Holds the engine by its own shared_ptr, since it runs on a pool thread. It is a
            // named variable, not a temporary in the co_await, for the reason given at send.
            auto reading = [engine = engine_] { return read_office_line_key(engine->app_paths, engine->secrets); };
            // Read again in each round, so a key that was added or changed is used without
            // restarting the line.
            key_ = co_await run_blocking(*blocking_, std::move(reading));
            if (key_in_clear_) key_.reset();  // never across the network in the clear
            if (!hello_done) {
                if (!local_) {
                    // A remote office is first asked for its desktop picture without the key. Just
                    // 401 or 403 shows that it demands one; a 200, and a 404 too, counts as
                    // unprotected, and the hello is not sent.
                    const Answer probe = co_await send("GET", "/line/desktop.jpg", "", false, timings_.office_probe);
                    if (!probe.status) {
                        co_await unreachable();
                        continue;
                    }
                    if (*probe.status != 401 && *probe.status != 403) {
                        set("refused", std::string(kOfficeUnprotected));
                        co_await sleep_for(timings_.office_unprotected);
                        continue;
                    }
                }
                const std::string hello = json{{"agent", name_}, {"app", "corvane"}, {"voice", name_}}.dump();
                const Answer said = co_await send("POST", "/line/hello", hello, true, timings_.office_request);
                if (!said.status) {
                    co_await unreachable();
                    continue;
                }
                // Taken before the general failure below because it has its own text and its own
                // pause.
                if (*said.status == 403) {
                    co_await refused();
                    continue;
                }
                if (!said.ok()) {
                    set("unreachable", "The office answered " + http_status_text(*said.status) + " at " + address_);
                    co_await sleep_for(timings_.office_unreachable);
                    continue;
                }
                const json caps = try_parse_json_strict(said.body);
                // An answer that is not JSON, or names no files folder, still completes the hello
                // and leaves the folder reported earlier in place.
                if (const json* c = json_member(caps, "caps"))
                    if (const json* root = json_member(*c, "files_root"); root && root->is_string()) {
                        OfficeState& office = *engine_->office_state;
                        // The lock's scope closes before the next co_await; a lock_guard held
                        // across one could be released on another thread.
                        std::lock_guard lock(office.files_root_mutex);
                        office.files_root = root->get<std::string>();
                    }
                hello_done = true;
                set(kOnline, kOnTheLine);
            }
            const std::string query = "/line/inbox?agent=" + percent_encode(name_) + "&wait=20&app=corvane";
            const Answer inbox = co_await send("GET", query, "", true, timings_.office_request);
            if (!inbox.ok()) {
                // Cleared for any failure, so the next round starts over with the probe and the
                // hello.
                hello_done = false;
                if (inbox.status == 403) co_await refused();
                else co_await unreachable();
                continue;
            }
            const json body = try_parse_json_strict(inbox.body);
            // Points into `body`, which therefore has to live until the last ask is answered.
            const json* asks = json_member(body, "asks");
            set(kOnline, kOnTheLine);
            if (!asks || !asks->is_array()) continue;
            // One after another: the inbox is not polled again until each ask of this batch has
            // been answered or given up.
            for (const json& ask : *asks) {
                co_await answer(ask);
                set(kOnline, kOnTheLine);
            }
        }
    }

private:
    void set(const std::string& state, const std::string& detail) {
        set_line_state(*engine_->office_state, slug_, name_, state, detail);
    }

    asio::awaitable<void> unreachable() {
        set("unreachable", "Office not reachable at " + address_);
        co_await sleep_for(timings_.office_unreachable);
    }

    // Follows a 403. With the key withheld the person has to change the address, not the key, so
    // that case gets a text of its own.
    asio::awaitable<void> refused() {
        set("refused", std::string(key_in_clear_ ? kOfficeKeyNotInClear : kOfficeKeyWanted));
        co_await sleep_for(timings_.office_key_wanted);
    }

    // Only trivially destroyed arguments: g++ 12 may destroy a temporary inside a co_await expression
    // twice, and every call of this is one.
    asio::awaitable<Answer> send(const char* method, std::string_view path, std::string_view body, bool with_key,
                                 LineTimings::ms limit) {
        HttpRequest request;
        request.method = method;
        request.url = address_ + std::string(path);
        request.timeout = limit;
        // The body argument is used for POST alone; a GET passes an empty one.
        if (request.method == "POST") {
            request.body = std::string(body);
            request.headers.push_back({"Content-Type", "application/json"});
        }
        if (with_key && key_) {
            // Comes back like an office that did not answer, so the line shows as unreachable.
            // Without any key the request does go out, just lacking the header.
            if (!header_safe(*key_)) co_return Answer{};
            request.headers.push_back({"X-Line-Key", *key_, true});
        }
        Answer answer;
        try {
            HttpResponse response = co_await engine_->http_client->send(std::move(request));
            answer.status = response.status;
            answer.body = co_await read_all_or_empty(*response.body);
        } catch (const HttpSendError& e) {
            spdlog::debug("office line {}: {}", slug_, e.what());
            // The status may already be stored when reading the body fails; clearing it makes half
            // an answer count as none.
            answer.status.reset();
        }
        co_return answer;
    }

    using TurnOutcome = std::variant<OfficeTurn, std::string>;
    using TurnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TurnOutcome)>;

    // The turn runs as a task of its own, so that one the office can no longer wait for goes on to
    // its end in the chat.
    asio::awaitable<std::pair<std::string, json>> take_turn(const json& ask) {
        auto executor = co_await asio::this_coro::executor;
        // Room for one outcome, and owned by both sides: a turn that ends after the time limit can
        // still put its outcome in, and the channel goes away with the last owner.
        auto done = std::make_shared<TurnChannel>(executor, 1);
        // The lambda captures nothing and takes what it needs by value. A coroutine's parameters
        // live in its own frame, but captures live in the lambda object, which is gone once
        // take_turn returns.
        auto turn = [](OfficeTurnRun run, std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                       std::string slug, json ask, std::shared_ptr<TurnChannel> done) -> asio::awaitable<void> {
            TurnOutcome outcome;
            try {
                outcome = co_await run(std::move(engine), std::move(blocking), std::move(slug), std::move(ask));
            } catch (const std::exception& e) {
                // The failure travels as text through the channel, since nobody awaits this task
                // for its exception.
                outcome = std::string(e.what());
            }
            done->try_send(boost::system::error_code{}, std::move(outcome));
        };
        auto turning = turn(turn_, engine_, blocking_, slug_, ask, done);
        // A background task with an id of its own, so cancelling the line's task is not aimed at
        // the turn.
        engine_->background_tasks->spawn(executor, std::move(turning));
        asio::steady_timer limit(executor, timings_.office_turn_limit);
        auto received = done->async_receive(asio::as_tuple(asio::use_awaitable));
        auto timed_out = limit.async_wait(asio::as_tuple(asio::use_awaitable));
        auto raced = co_await first_of(std::move(received), std::move(timed_out));
        // Index 1 is the timer. The office gets this sentence and no commands; the outcome that
        // comes later is not read.
        if (raced.index() == 1)
            co_return std::pair<std::string, json>{"Sorry, that is taking me longer than the office can wait. I will keep "
                                                   "working on it in my VR Office chat.",
                                                   json::array()};
        auto [ec, outcome] = std::get<0>(std::move(raced));
        if (auto* failure = std::get_if<std::string>(&outcome)) {
            // The log gets the whole failure, the office just what office_spoken_error lets
            // through.
            spdlog::warn("office ask for {} failed: {}", slug_, *failure);
            co_return std::pair<std::string, json>{"Sorry, I could not answer that. " + office_spoken_error(*failure),
                                                   json::array()};
        }
        OfficeTurn& answered = std::get<OfficeTurn>(outcome);
        json commands = json::array();
        for (json& action : answered.actions) commands.push_back(std::move(action));
        co_return std::pair<std::string, json>{std::move(answered.text), std::move(commands)};
    }

    asio::awaitable<void> answer(const json& ask) {
        set("answering", "Answering in the office");
        // Handed back as it came, whatever its JSON type, and null when the ask has none.
        json id = nullptr;
        if (const json* given = json_member(ask, "id")) id = *given;
        auto [text, commands] = co_await take_turn(ask);
        json reply{{"agent", name_}, {"commands", std::move(commands)}, {"id", std::move(id)}, {"text", std::move(text)},
                   {"voice", name_}};
        // The answer's text may hold invalid UTF-8, on which dump throws by default; `replace`
        // puts U+FFFD there instead. Made once, so each try posts the same reply.
        const std::string body = reply.dump(-1, ' ', false, json::error_handler_t::replace);
        // Any answer outside 200 to 299 is tried again, a 403 included. After the third try the
        // reply is dropped with a warning, and run goes on to the next ask.
        for (int attempt = 1; attempt <= kReplyTries; ++attempt) {
            const Answer posted = co_await send("POST", "/line/reply", body, true, timings_.office_request);
            if (posted.ok()) co_return;
            if (attempt < kReplyTries) co_await sleep_for(timings_.office_reply_retry);
        }
        spdlog::warn("office reply for {} could not be delivered", slug_);
    }

    std::shared_ptr<EngineState> engine_;
    std::shared_ptr<BlockingPool> blocking_;
    std::string slug_;
    std::string name_;
    std::string address_;
    // Stays false for an address that does not read.
    bool local_ = false;
    bool key_in_clear_ = true;  // a remote office over plain http: the key stays here
    std::optional<std::string> bad_address_;  // the state's text when the address does not read
    LineTimings timings_;
    OfficeTurnRun turn_;
    // The key as read in the current round; none when it is missing, blank or withheld.
    std::optional<std::string> key_;
};

}  // namespace

std::optional<std::string> read_office_line_key(const AppPaths& paths, SecretsKeeper& keeper) {
    try {
        const Secrets secrets = load_secrets_kept(paths, keeper);
        auto it = secrets.find("office_line_key");
        if (it == secrets.end()) return std::nullopt;
        // A view into `secrets`, so it is copied before that goes out of scope. A key of blanks
        // alone counts as none.
        const std::string_view key = trim_whitespace(it->second);
        if (key.empty()) return std::nullopt;
        return std::string(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Url read_office_address(std::string_view address) {
    if (address.find("://") == std::string_view::npos) return parse_url("http://" + std::string(address));
    return parse_url(address);
}

bool office_address_is_local(std::string_view address) {
    try {
        return is_loopback_host(read_office_address(address));
    } catch (const Error&) {
        return false;  // an address that does not read is no address of this computer
    }
}

// "Night Desk-2" becomes "nightdesk2". Letters outside a to z are dropped, not replaced, so a name
// written wholly in another script comes out empty, and list_office_agents leaves such an agent
// out.
std::string normalize_office_name(std::string_view name) {
    std::string out;
    for (char c : utf8_lower(name))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

// Keeps the first line when it is short and plain: "The model file is missing\nat step 3" gives
// "The model file is missing", while "HTTP 500" contains "http" and becomes the general sentence.
// An empty error gives an empty text.
std::string office_spoken_error(std::string_view error) {
    std::string_view line = error.substr(0, error.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_whitespace(line);
    const std::string lower = utf8_lower(utf8_lossy(line));
    const bool technical = line.size() > kSpokenErrorBytes || line.find('{') != std::string_view::npos ||
                           std::any_of(std::begin(kTechnicalWords), std::end(kTechnicalWords),
                                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    return technical ? std::string("My model is not answering right now.") : std::string(line);
}

asio::awaitable<void> office_line_loop(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                       std::string slug, std::string name, std::string address, LineTimings timings,
                                       OfficeTurnRun turn) {
    // Lives in this coroutine's frame and so stays valid across the waits in run. The parameters
    // are taken by value because the caller's may be gone when the task first runs.
    Line line(std::move(engine), std::move(blocking), std::move(slug), std::move(name), std::move(address), timings,
              std::move(turn));
    co_await line.run();
}

// ---- the supervisor's lines ---------------------------------------------------------------------------

// One agent that answers in the office, as the supervisor reads it.
struct OfficeAgent {
    std::string slug;
    std::string name;                 // its office name, normalised, never empty
    std::optional<std::string> home;  // the computer it lives on, when set
};

// The office agents as listed, and what they were listed from: the identity of the agents folder
// and that of the agent.toml of each folder in it (missing ones too, so that one made later is seen).
struct OfficeAgentList {
    std::optional<FileIdentity> folder;
    std::vector<std::pair<fs::path, std::optional<FileIdentity>>> specs;
    std::vector<OfficeAgent> agents;
};

namespace {

bool still_listed(const OfficeAgentList& list, const fs::path& folder) {
    if (!still_current(list.folder, file_identity(folder))) return false;
    for (const auto& [file, identity] : list.specs)
        if (!still_current(identity, file_identity(file))) return false;
    return true;
}

// The office agents of the account: `kept` while nothing it was listed from has moved, else listed
// afresh (the identities taken first, so that a change made meanwhile shows next time). A listing
// that fails gives no agents and is tried again at the next call. Blocking.
std::shared_ptr<const OfficeAgentList> list_office_agents(const AppPaths& paths,
                                                          std::shared_ptr<const OfficeAgentList> kept) {
    // The result is shared and const: the pool thread may read the kept list while the supervisor
    // still holds it, and a change is made as a new list.
    const fs::path folder = paths.account_dir / "agents";
    if (kept && still_listed(*kept, folder)) return kept;
    auto list = std::make_shared<OfficeAgentList>();
    try {
        list->folder = file_identity(folder);
        for (fs::path& file : agent_spec_files(paths)) {
            std::optional<FileIdentity> identity = file_identity(file);
            list->specs.emplace_back(std::move(file), identity);
        }
        for (const AgentEntry& agent : scan_agents(paths)) {
            if (!agent.spec.office) continue;
            std::string name = normalize_office_name(*agent.spec.office);
            if (name.empty()) continue;
            list->agents.push_back(OfficeAgent{agent.slug, std::move(name), agent.spec.home});
        }
    } catch (const std::exception& e) {
        spdlog::debug("office lines: the agents could not be listed: {}", e.what());
        // An empty list, not a null pointer, because the supervisor reads its agents without a
        // test. With no agents wanted, prune ends the running lines until a listing works again.
        return std::make_shared<const OfficeAgentList>();
    }
    return list;
}

}  // namespace

// What a running line was started with, so that prune can tell when it no longer fits. Within
// OfficeLines `Line` means this record, not the class above that does the work.
struct OfficeLines::Line {
    std::string name;
    std::string address;
    TaskGroup::Id task = 0;  // one of the engine state's background tasks
};

OfficeLines::OfficeLines(asio::any_io_executor executor, std::shared_ptr<EngineState> engine,
                         std::shared_ptr<BlockingPool> blocking, LineTimings timings, OfficeTurnRun turn)
    : executor_(std::move(executor)),
      engine_(std::move(engine)),
      blocking_(std::move(blocking)),
      timings_(timings),
      turn_(std::move(turn)) {}

// Nothing is posted from here: the lines may outlive their runtime's end, and a line ends by itself
// once its engine state is retired.
OfficeLines::~OfficeLines() = default;

void OfficeLines::prune(const std::map<std::string, std::string>& wanted, const std::string& address) {
    // Ids of lines that have ended by now are forgotten here, which keeps the list from growing
    // with each restart.
    std::erase_if(stopped_, [this](TaskGroup::Id id) { return !engine_->background_tasks->running(id); });
    for (auto it = lines_.begin(); it != lines_.end();) {
        auto want = wanted.find(it->first);
        // A line stays when its agent is still wanted under the same name, the address is the same
        // and its task still runs. A changed address thus ends them all, and a line that ended by
        // itself is cleared away so that start_missing can start it afresh.
        const bool keep = want != wanted.end() && want->second == it->second->name && it->second->address == address &&
                          engine_->background_tasks->running(it->second->task);
        if (keep) {
            ++it;
            continue;
        }
        engine_->background_tasks->cancel(it->second->task);
        // Cancelling does not wait for the end, so the id is kept for wait_stopped.
        stopped_.push_back(it->second->task);
        {
            OfficeState& office = *engine_->office_state;
            std::lock_guard lock(office.lines_mutex);
            // Otherwise an agent that has left the office would keep its last state.
            office.lines.erase(it->first);
        }
        it = lines_.erase(it);
    }
}

// Has to run after prune: a slug that still has a line is skipped, so one with an old name or
// address would stay as it is.
void OfficeLines::start_missing(const std::map<std::string, std::string>& wanted, const std::string& address) {
    for (const auto& [slug, name] : wanted) {
        if (lines_.contains(slug)) continue;
        auto line = std::make_unique<Line>(Line{name, address});
        // On a strand of its own, where its cancellation is emitted too.
        line->task = engine_->background_tasks->spawn(asio::make_strand(executor_),
                                                      office_line_loop(engine_, blocking_, slug, name, address, timings_, turn_));
        lines_.emplace(slug, std::move(line));
    }
}

// Cancels without waiting; wait_stopped does that. Unlike prune it leaves the states in
// office_state.
void OfficeLines::stop_all() {
    for (auto& [slug, line] : lines_) {
        engine_->background_tasks->cancel(line->task);
        stopped_.push_back(line->task);
    }
    lines_.clear();
}

asio::awaitable<bool> OfficeLines::wait_stopped(std::chrono::milliseconds limit) {
    // A copy, since the ids stay in `stopped_` until their tasks have ended; those still running
    // after the limit can be waited for again.
    std::vector<TaskGroup::Id> waited = stopped_;
    const bool ended = co_await engine_->background_tasks->wait_ended(std::move(waited), limit);
    std::erase_if(stopped_, [this](TaskGroup::Id id) { return !engine_->background_tasks->running(id); });
    co_return ended;
}

// Lines that were stopped but have not ended yet are not counted.
size_t OfficeLines::size() const { return lines_.size(); }

asio::awaitable<void> office_line_supervisor_cycle(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking, OfficeLines& lines) {
    // Comes before the config is read, so that no line is started for a retired engine.
    if (engine->retired.load()) {
        lines.stop_all();
        if (!co_await lines.wait_stopped(kLinesEndLimit)) spdlog::warn("office lines had not ended with their state");
        co_return;
    }
    OfficeConfig office;
    std::string node_id;
    {
        // Just the needed values are copied, and the scope lets go of the config before the
        // listing below waits on the disk.
        auto config = co_await engine->config.read();
        office = config->office;
        node_id = config->node.id;
    }
    // Slug to office name. It stays empty while the office is switched off, and prune then ends
    // the running lines.
    std::map<std::string, std::string> wanted;
    if (office.enabled) {
        auto listing = [paths = engine->app_paths, kept = lines.listed_agents] { return list_office_agents(paths, kept); };
        lines.listed_agents = co_await run_blocking(*blocking, std::move(listing));
        for (const OfficeAgent& agent : lines.listed_agents->agents) {
            // With the node id "laptop", an agent whose home is "desk" is passed over. One with no
            // home, or an empty one, gets a line on each computer that lists it.
            if (agent.home && !agent.home->empty() && *agent.home != node_id) continue;
            wanted.emplace(agent.slug, agent.name);
        }
    }
    // Both calls change the lines without a lock here, so two cycles must not overlap on the same
    // OfficeLines.
    lines.prune(wanted, office.address);
    lines.start_missing(wanted, office.address);
}

}  // namespace corvane

/*
 * Gives a LocalModelState a runner host that starts, stops and reports on one real child process.
 * The start, stop and status hooks work on a shared FakeRunnerTable, which holds the current child
 * and the output lines that a detached coroutine collects. The hooks own the table jointly with
 * FakeRunnerHost and never refer to that object itself, so the state may keep them after it is
 * destroyed. What the fake runner was asked is read back from files in its folder.
 */
#include "support/fake_runner_host.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/process.hpp"
#include "core/local/state.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Held by shared_ptr from the host object, the hooks and the output reader, so it lives as long as
// the last of them.
struct FakeRunnerTable {
    std::mutex mutex;  // guards everything below
    std::shared_ptr<ChildProcess> child;
    std::vector<std::string> log;
    bool output_ended = true;
};

namespace {

asio::awaitable<void> collect_output(std::shared_ptr<FakeRunnerTable> table, std::shared_ptr<ChildProcess> child) {
    // The mutex is taken per line, after the co_await, and so is never held while the coroutine is
    // suspended.
    while (auto line = co_await child->out().read_line()) {
        std::lock_guard lock(table->mutex);
        table->log.push_back(std::move(*line));
    }
    std::lock_guard lock(table->mutex);
    // By now a newer child may have been started; the end of an old child's output must not mark
    // that one as ended.
    if (table->child == child) table->output_ended = true;
}

// A socket bound to a free port of 127.0.0.1 with SO_REUSEADDR, not listening; its port in `port`.
int reserve_loopback_port(uint16_t& port) {
    // SOCK_CLOEXEC keeps the started runner from inheriting the reserving socket, which would hold
    // the port beyond this object's life.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: the option has to be set before bind. The address asks for port 0, so the
    // system picks one, and getsockname then writes it into the same struct.
    const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!bound) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(error));
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    // A file that does not exist yet reads as no lines, so calls() is empty before the first
    // start. A line that is not JSON throws.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace

FakeRunnerHost::FakeRunnerHost(LocalModelState& state, bool install)
    : llama_dir_(state.data_dir / "runtime" / "llama"), table_(std::make_shared<FakeRunnerTable>()) {
    if (install) {
        fs::create_directories(llama_dir_);
        fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "tests/support/fake_llama_server.py", llama_dir_ / "llama-server",
                      fs::copy_options::overwrite_existing);
        fs::permissions(llama_dir_ / "llama-server", fs::perms::owner_all);
    }
    port_holder_ = reserve_loopback_port(state.runner_port);
    // 500 polls at 20 ms apart allow about 10 seconds in all, yet a runner that is ready early is
    // noticed quickly.
    state.runner_poll_interval = std::chrono::milliseconds(20);
    state.runner_polls = 500;

    auto host = std::make_shared<ModelRunnerHost>();
    auto table = table_;
    host->start = [table](RunnerConfig config) -> asio::awaitable<void> {
        ChildOptions options;
        options.argv.push_back(config.command);
        options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
        options.cwd = config.cwd.value_or("");
        // Error output joins the same stream, so the log holds both kinds of line.
        options.stderr_to_stdout = true;
        auto executor = co_await asio::this_coro::executor;
        // Started before the table is touched: if this throws, the table still describes the
        // previous state.
        std::shared_ptr<ChildProcess> child = ChildProcess::start(executor, options);
        {
            std::lock_guard lock(table->mutex);
            table->child = child;
            table->output_ended = false;
            // The log is never cleared, so this line separates one run's output from the next.
            table->log.push_back("[started " + config.command + "]");
        }
        asio::co_spawn(executor, collect_output(table, child), asio::detached);
    };
    host->stop = [table](std::string) -> asio::awaitable<void> {
        std::shared_ptr<ChildProcess> child;
        {
            std::lock_guard lock(table->mutex);
            // Takes the child out under the lock and stops it after releasing it, as the wait may
            // suspend. A second stop finds nothing and returns.
            child.swap(table->child);
            table->output_ended = true;
        }
        if (child) co_await child->stop(std::chrono::milliseconds(500));
    };
    host->status = [table](const std::string&) {
        std::lock_guard lock(table->mutex);
        // Counts as running until the output has ended and the process has exited, so once it
        // reads as stopped the last lines are already in the log. A process that has exited with
        // output still unread is reported as running.
        const bool running = table->child && !(table->output_ended && table->child->try_wait());
        return RunnerRun{running, table->log};
    };
    // Captures the shared pointer, not the function, so an install set later through
    // on_ensure_runtime is the one called. What it throws reaches whoever awaits this hook.
    host->ensure_runtime = [install = install_](bool) -> asio::awaitable<void> {
        if (*install) (*install)();
        co_return;
    };
    state.runner_host = std::move(host);
}

FakeRunnerHost::~FakeRunnerHost() {
    std::lock_guard lock(table_->mutex);
    // A destructor cannot co_await the stop hook, so the child is killed outright.
    if (table_->child) table_->child->send_signal(SIGKILL);
    table_->child.reset();  // while the io_context its pipes live on is still there
    ::close(port_holder_);
}

void FakeRunnerHost::configure(const nlohmann::json& settings) const {
    put_file(llama_dir_ / "fake.json", settings.dump());
}

std::vector<std::vector<std::string>> FakeRunnerHost::calls() const {
    std::vector<std::vector<std::string>> out;
    // Each line must be an array of strings; get throws on another shape.
    for (const auto& call : json_lines(llama_dir_ / "calls.jsonl")) out.push_back(call.get<std::vector<std::string>>());
    return out;
}

std::vector<nlohmann::json> FakeRunnerHost::requests() const { return json_lines(llama_dir_ / "requests.jsonl"); }

}  // namespace corvane::test

// The stdio transport of the MCP client: newline-delimited JSON-RPC on a child's input and output.
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_inbox.hpp"
#include "core/tools/mcp_servers.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Messages are single lines; a tool's answer may carry pictures, so lines may be long.
constexpr size_t kMaxMessageBytes = 64u << 20;
// A graceful close can use this twice: once while the child may exit by itself after its input
// closes, and again as the limit handed to stop().
constexpr auto kCloseGrace = std::chrono::seconds(2);

// The coroutines started here hold the shared State and never the transport itself, so the
// transport may be destroyed while its read loops or a close are still running.
class StdioTransport final : public McpTransport {
public:
    StdioTransport(std::unique_ptr<ChildProcess> child, asio::any_io_executor executor,
                   std::shared_ptr<McpPrinted> printed)
        : state_(std::make_shared<State>()), executor_(std::move(executor)) {
        state_->child = std::move(child);
        state_->printed = std::move(printed);
    }

    ~StdioTransport() override { close(false); }

    // The inbox is stored before either loop is spawned, because read_loop and a failing write
    // both use it. The transport must therefore be started before the first send.
    void start(std::shared_ptr<McpInbox> inbox) override {
        state_->inbox = inbox;
        auto state = state_;
        asio::co_spawn(executor_, read_loop(state), asio::detached);
        asio::co_spawn(executor_, read_stderr(state), asio::detached);
    }

    asio::awaitable<void> send(std::string message, std::function<bool()>) override {
        message += '\n';
        co_await write(state_, std::move(message));
    }

    bool answers_within_send() const override { return false; }

    // A second graceful close does nothing, so the destructor adds nothing after an explicit
    // close. A close at once still goes through after a graceful one has begun, and cuts its
    // waiting short with SIGKILL.
    void close(bool at_once) override {
        std::shared_ptr<State> state = state_;
        {
            std::lock_guard lock(state->mu);
            if (state->closing) {
                if (!at_once) return;
            }
            state->closing = true;
        }
        if (at_once) {
            state->child->send_signal(SIGKILL);
            // The kill is followed by a wait so that the dead child is reaped; the captured state
            // keeps the child object alive until then.
            asio::co_spawn(
                executor_, [state]() -> asio::awaitable<void> { co_await state->child->wait(); }, asio::detached);
            return;
        }
        // Input closed, a moment to finish, then SIGTERM, another moment, then SIGKILL; reaped.
        asio::co_spawn(
            executor_,
            [state]() -> asio::awaitable<void> {
                state->child->close_stdin();
                if (!co_await state->child->wait_for(kCloseGrace)) co_await state->child->stop(kCloseGrace);
            },
            asio::detached);
    }

private:
    // Owned jointly by the transport and every coroutine it spawned; the child object goes when
    // the last of them lets go.
    struct State {
        std::unique_ptr<ChildProcess> child;
        std::shared_ptr<McpInbox> inbox;
        std::shared_ptr<McpPrinted> printed;
        std::mutex mu;  // guards queue, writing and closing
        std::string queue;
        bool writing = false;
        bool closing = false;
    };

    // One writer at a time: whoever finds nobody writing writes everything queued, its own message
    // and those that came meanwhile, in order.
    static asio::awaitable<void> write(std::shared_ptr<State> s, std::string message) {
        {
            std::lock_guard lock(s->mu);
            s->queue += message;
            // The message is left to the coroutine that is already writing, so this call returns
            // before its bytes are out. A later write failure is thrown only to that writer; the
            // others learn of it through the inbox.
            if (s->writing) co_return;
            s->writing = true;
        }
        for (;;) {
            std::string batch;
            {
                std::lock_guard lock(s->mu);
                // The empty check and the clearing of the flag share one lock. Were they apart, a
                // message queued between them would find writing still set and be left with nobody
                // to write it.
                if (s->queue.empty()) {
                    s->writing = false;
                    co_return;
                }
                // Takes all that is queued and frees the lock before the pipe is awaited. If "b\n"
                // and "c\n" arrived during the write of "a\n", the next batch is "b\nc\n".
                batch.swap(s->queue);
            }
            try {
                co_await s->child->write(std::move(batch));
            } catch (const Error& e) {
                {
                    std::lock_guard lock(s->mu);
                    // What is still queued can't be delivered any more. Clearing the flag as well
                    // keeps a later send from waiting on a writer that has gone; it tries the pipe
                    // itself and gets its own error.
                    s->queue.clear();
                    s->writing = false;
                }
                s->inbox->end(fmt::format("the tool server stopped reading: {}", e.what()));
                throw;
            }
        }
    }

    // Runs until read_line gives nothing or something throws. The replies that the inbox hands
    // back for a line are written before the next line is read, through the same queue as send, so
    // the two can't mix within a line.
    static asio::awaitable<void> read_loop(std::shared_ptr<State> s) {
        s->child->out().set_max_line(kMaxMessageBytes);
        try {
            while (auto line = co_await s->child->out().read_line()) {
                for (auto& reply : s->inbox->deliver(*line)) {
                    reply += '\n';
                    co_await write(s, std::move(reply));
                }
            }
        } catch (const std::exception&) {
            // A broken pipe ends the connection like the end of its output.
        }
        s->inbox->end("the tool server closed the connection");
        // Nothing more comes from it; a child still running ends with its connection.
    }

    // Standard error is read to its end whatever it holds; only its last lines are kept.
    static asio::awaitable<void> read_stderr(std::shared_ptr<State> s) {
        // One line gets the same limit as all kept lines together, since push keeps the newest
        // line even when it alone fills the allowance.
        s->child->err().set_max_line(kMcpPrintedBytes);
        try {
            while (auto line = co_await s->child->err().read_line()) s->printed->push(std::move(*line));
        } catch (const std::exception&) {
            // A broken pipe is its end.
        }
        // Reached after a normal end and after an exception alike, so that lines_at_end isn't left
        // to run to its limit.
        s->printed->end();
    }

    std::shared_ptr<State> state_;
    asio::any_io_executor executor_;
};

}  // namespace

ChildOptions mcp_stdio_command(const McpHub& hub, const std::string& id, const McpServerConfig& server) {
    const std::string& command = *server.command;
    if (auto runtime = missing_runtime_for_command(hub.data_dir, command))
        throw Error(fmt::format(
            "MCP server '{}' needs the {} runtime, which is not installed yet. Open Settings › Tools & servers and it "
            "installs itself.",
            id, *runtime == "node" ? "Node.js" : "Python"));
    ChildOptions options;
    options.argv.push_back(resolve_managed_command(hub.data_dir, command));
    for (const auto& a : server.args) options.argv.push_back(a);
    const std::vector<std::string> extra =
        existing_paths({node_runtime_dir(hub.data_dir) / "bin", uv_runtime_dir(hub.data_dir)});
    // With neither runtime directory present no PATH entry is added here. Otherwise the order is
    // Node.js, uv, then the program's own PATH.
    if (!extra.empty()) {
        std::string path;
        for (const auto& e : extra) {
            if (!path.empty()) path += ':';
            path += e;
        }
        const char* own = std::getenv("PATH");
        // An unset, empty or non-UTF-8 PATH is left out together with its colon; a trailing colon
        // would make a search include the current directory.
        if (own && *own && utf8_valid(own)) path += std::string(":") + own;
        options.env.push_back({"PATH", path});
    }
    for (const auto& [name, value] : server.env) options.env.push_back({name, resolve_secret_ref(hub.secrets, value)});
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    // What the server prints there is kept in part: it is shown when its start fails.
    options.pipe_stderr = true;
    options.end_group_at_exit = true;
    return options;
}

struct McpPrinted::Impl {
    explicit Impl(const asio::any_io_executor& executor) : ended_signal(executor, 1) {}
    mutable std::mutex mu;  // guards lines, bytes and ended
    std::deque<std::string> lines;
    size_t bytes = 0;
    bool ended = false;
    // Room for one signal lets end() leave it behind when nobody is waiting yet.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_signal;
};

McpPrinted::McpPrinted(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

McpPrinted::~McpPrinted() = default;

void McpPrinted::push(std::string line) {
    line = std::string(trim_whitespace(line));
    if (line.empty()) return;
    std::lock_guard lock(impl_->mu);
    impl_->bytes += line.size();
    impl_->lines.push_back(std::move(line));
    // Drops the oldest lines first. Three lines of 400 bytes make 1200, over 1024, so the first
    // goes and 800 remain. The size test keeps the newest line whatever its length.
    while (impl_->lines.size() > kMcpPrintedLines || (impl_->bytes > kMcpPrintedBytes && impl_->lines.size() > 1)) {
        impl_->bytes -= impl_->lines.front().size();
        impl_->lines.pop_front();
    }
}

void McpPrinted::end() {
    {
        std::lock_guard lock(impl_->mu);
        // Set before the signal is sent: a reader that still saw false will find the signal in the
        // channel.
        impl_->ended = true;
    }
    impl_->ended_signal.try_send(boost::system::error_code{});
}

std::vector<std::string> McpPrinted::lines() const {
    std::lock_guard lock(impl_->mu);
    return {impl_->lines.begin(), impl_->lines.end()};
}

// The flag is looked at first because the signal is consumed by whoever receives it; later calls
// depend on the flag alone.
asio::awaitable<std::vector<std::string>> McpPrinted::lines_at_end(std::chrono::milliseconds limit) {
    bool ended = false;
    {
        std::lock_guard lock(impl_->mu);
        ended = impl_->ended;
    }
    if (!ended) {
        auto signal = impl_->ended_signal.async_receive(asio::as_tuple(asio::use_awaitable));
        // The outcome is ignored on purpose: signal or time limit, the answer is whatever has been
        // kept by then.
        co_await within(limit, std::move(signal));
    }
    co_return lines();
}

std::unique_ptr<McpTransport> start_mcp_stdio_transport(ChildOptions options, const asio::any_io_executor& executor,
                                                        std::shared_ptr<McpPrinted> printed) {
    // A program that can't start throws here, before any transport exists. Reading begins only
    // with the transport's start().
    auto child = ChildProcess::start(executor, std::move(options));
    return std::make_unique<StdioTransport>(std::move(child), executor, std::move(printed));
}

}  // namespace corvane

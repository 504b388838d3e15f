// The engine state: everything the node needs to serve one account folder (the folders, config.toml,
// the chat database, the model providers, the tool-side state, the per-account states of peer sync,
// the phone line and the VR office) and the process-wide runner table, local-model runtime and
// HTTP client that every account folder shares.
//
// One state is current at a time; the node's handle holds it, and every handler, turn and background
// loop works on a shared reference to it. The configuration, the provider registry and the tool state
// each sit behind a fair reader-writer lock for coroutines: a reader copies out what it needs and
// lets go; a settings change rebuilds them under the write side.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config/records.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/config/paths.hpp"
#include "core/providers/local.hpp"
#include "core/providers/registry.hpp"
#include "core/config/secrets.hpp"
#include "core/store/store.hpp"

namespace corvane {

// ---- the lock ---------------------------------------------------------------------------------------

// A fair reader-writer lock for coroutines: waiting never blocks the thread, and waiters are served
// in arrival order, so a waiting writer holds back the readers that come after it. A waiting
// coroutine resumes on its own executor.
class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<void> lock_shared();
    boost::asio::awaitable<void> lock();
    // The same for a thread that may block (a blocking-pool worker, start-up, tests); never call these
    // on a thread of the async runtime.
    void lock_shared_blocking();
    void lock_blocking();
    // Without waiting; false when the lock is taken or others wait for it.
    bool try_lock_shared();
    bool try_lock();
    void unlock_shared();
    void unlock();

private:
    // Made whole and only ever moved by construction: any_completion_handler's move assignment
    // cannot be used in this Boost.
    struct Waiter {
        bool writer = false;
        boost::asio::any_completion_handler<void()> handler;
        std::optional<boost::asio::any_io_executor> executor;  // none: run on the thread that grants
    };
    void enqueue(Waiter waiter);
    void grant_locked(std::vector<Waiter>& granted);
    static void run(std::vector<Waiter>& granted);

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

template <class T>
class AsyncShared;

// The read side of an AsyncShared value; let go when destroyed.
template <class T>
class ReadGuard {
public:
    ReadGuard(const T* value, AsyncRwLock* lock) : value_(value), lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : value_(other.value_), lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    void release() {
        if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
    }

private:
    const T* value_;
    AsyncRwLock* lock_;
};

// The write side of an AsyncShared value; let go when destroyed.
template <class T>
class WriteGuard {
public:
    explicit WriteGuard(AsyncShared<T>* owner) : owner_(owner) {}
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void release() {
        if (owner_) std::exchange(owner_, nullptr)->release_write();
    }

private:
    AsyncShared<T>* owner_;
};

// A value behind an AsyncRwLock.
template <class T>
class AsyncShared {
public:
    explicit AsyncShared(T value) : value_(std::move(value)) {}

    boost::asio::awaitable<ReadGuard<T>> read() {
        co_await lock_.lock_shared();
        ReadGuard<T> guard(&value_, &lock_);
        co_return std::move(guard);
    }
    boost::asio::awaitable<WriteGuard<T>> write() {
        co_await lock_.lock();
        WriteGuard<T> guard(this);
        co_return std::move(guard);
    }
    // For threads that may block; never on a thread of the async runtime.
    ReadGuard<T> read_blocking() {
        lock_.lock_shared_blocking();
        return ReadGuard<T>(&value_, &lock_);
    }
    WriteGuard<T> write_blocking() {
        lock_.lock_blocking();
        return WriteGuard<T>(this);
    }

    // Called with the new value as each write side is let go, before any other holder gets the lock.
    std::function<void(const T&)> after_write;

private:
    friend class WriteGuard<T>;
    void release_write() {
        if (after_write) after_write(value_);
        lock_.unlock();
    }

    T value_;
    AsyncRwLock lock_;
};

// ---- blocking work ----------------------------------------------------------------------------------

// The process's pool of workers for blocking file and database work.
boost::asio::thread_pool& blocking_pool();

// The count of jobs of run_blocking that have not yet handed their result back. Whoever destroys an
// io_context waits for it first, so that no job hands a result to an executor that is gone.
void blocking_job_started();
void blocking_job_done();
// Waits until no job of run_blocking is under way, at most `limit`; false when some still are.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// job's result (a result type must be default-constructible); an exception of the job is rethrown
// there. Name the job before the co_await (`auto job = [...]{...}; co_await run_blocking(std::move(job));`):
// g++ 12 may destroy a lambda temporary inside a co_await expression twice.
template <class F>
auto run_blocking(F job) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        auto initiate = [](auto handler, F work) {
            auto ex = asio::get_associated_executor(handler);
            blocking_job_started();
            asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work), ex]() mutable {
                std::exception_ptr error;
                try {
                    work();
                } catch (const std::exception&) {
                    error = std::current_exception();
                } catch (...) {
                    // Something that is no error of ours or of the library: report it plainly.
                    error = std::make_exception_ptr(corvane::Error("background task failed"));
                }
                asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                blocking_job_done();
            });
        };
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiate), asio::use_awaitable, std::move(job));
    } else {
        auto initiate = [](auto handler, F work) {
            auto ex = asio::get_associated_executor(handler);
            blocking_job_started();
            asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work), ex]() mutable {
                std::exception_ptr error;
                R result{};
                try {
                    result = work();
                } catch (const std::exception&) {
                    error = std::current_exception();
                } catch (...) {
                    // Something that is no error of ours or of the library: report it plainly.
                    error = std::make_exception_ptr(corvane::Error("background task failed"));
                }
                asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                blocking_job_done();
            });
        };
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            std::move(initiate), asio::use_awaitable, std::move(job));
    }
}

// ---- the parts of the state -------------------------------------------------------------------------

// Peer sync's state for one account folder. Peer sync fills in the rest.
struct SyncState {
    // The port the node listens on; 0 until the node start records it.
    std::atomic<uint16_t> port{0};
    // This computer's announced addresses, refreshed by the sync loop.
    std::mutex addresses_mutex;
    std::vector<std::string> addresses;
};

// The phone line's state for one account folder; the phone line fills it in.
struct PhoneState {};

// The VR office line's state for one account folder; the office line fills it in.
struct OfficeState {};

// The supervised runner processes of this process; the runners fill it in. One table per process,
// handed from state to state so that runners survive an account switch.
struct RunnerTable {
    std::mutex mutex;
};

// A turn waiting for the person's approval; the agent loop defines it.
struct ApprovalSlot;

// What the MCP client of the tool servers works from.
struct McpHub {
    fs::path data_dir;                                // where the managed runtimes live
    std::map<std::string, McpServerConfig> servers;  // the configuration's `mcp` section
    Secrets secrets;                                  // for "secret:<name>" references
};

// What the built-in tools work from.
struct BuiltinContext {
    std::vector<std::string> roots;  // the folders the file tools may use, "~/" expanded
    fs::path account_dir;
    fs::path data_dir;
    std::chrono::seconds shell_timeout{120};  // how long a shell command may run; no setting
    std::shared_ptr<const AppPaths> app_paths;
    std::map<std::string, EmailAccount> email_accounts;
    std::map<std::string, CalendarAccount> calendar_accounts;
    Secrets secrets;
};

struct ToolState {
    std::shared_ptr<McpHub> mcp_hub;
    std::shared_ptr<const BuiltinContext> builtin;
};

// ---- the state --------------------------------------------------------------------------------------

struct EngineState {
    EngineState(AppPaths paths, ChatStore store, AppConfig config);
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    AppPaths app_paths;
    ChatStore chat_store;  // mossgate.db of the account folder
    std::shared_ptr<const AppPaths> shared_paths;
    std::shared_ptr<SyncState> sync_state;
    std::shared_ptr<PhoneState> phone_state;
    std::shared_ptr<RunnerTable> runner_table;         // one per process
    std::shared_ptr<LocalModelHandle> local_runtime;   // one per process
    std::shared_ptr<OfficeState> office_state;
    std::shared_ptr<HttpClient> http_client;           // one per process

    AsyncShared<AppConfig> config;
    AsyncShared<std::shared_ptr<const ProviderRegistry>> provider_registry;
    AsyncShared<std::shared_ptr<const ToolState>> tool_state;

    std::mutex approvals_mutex;
    std::map<std::string, std::shared_ptr<ApprovalSlot>> approvals;

    // Set once when an account switch replaces this state; its background loops then end.
    std::atomic<bool> retired{false};

    // Serialises the read-change-write of secrets.toml by the node's handlers.
    std::mutex secrets_mutex;

    // The effective server settings of the running configuration, kept beside it so that the access
    // guard reads them without waiting for the configuration's lock.
    ServerConfig server_settings() const;

private:
    mutable std::mutex server_mutex_;
    ServerConfig server_;
};

// The folders the file tools may use: the configuration's roots with a leading "~/" replaced by the
// home folder (a root is kept as written when there is no home folder).
std::vector<std::string> expand_tool_roots(const std::vector<std::string>& roots);

// Opens the state of an account folder: config.toml, secrets.toml, the chat database. With
// `previous` (an account switch) the runner table, the local runtime and the HTTP client are taken
// over, and so are the sync port and the announced addresses. Blocking work. Throws the first
// error unchanged; no state is made then.
std::shared_ptr<EngineState> load_engine(const AppPaths& paths, const std::shared_ptr<EngineState>& previous = nullptr);

// The tool-side state for a configuration. Cannot fail.
ToolState build_tool_state(const AppConfig& config, const Secrets& secrets,
                           std::shared_ptr<const AppPaths> shared_paths, const AppPaths& paths);

// Reads config.toml and secrets.toml again and puts a new provider registry, a new tool state and
// the new configuration in place, in that order, each under its own write lock. Throws, replacing
// nothing, when a file cannot be read or the registry cannot be built.
boost::asio::awaitable<void> reload_engine_settings(std::shared_ptr<EngineState> state);

// The models of every registered provider in ascending id order; the registry's read side is held
// for the whole listing. A provider that fails is logged and left out. Never fails.
boost::asio::awaitable<std::vector<ProviderModel>> list_all_models(std::shared_ptr<EngineState> state);

// ---- default model choices --------------------------------------------------------------------------

// One of this computer's default-model choices, read and judged.
struct DefaultChoice {
    std::string choice;              // as stored in defaults.json
    std::optional<ModelRef> model;   // when usable on this computer
    std::string why;                 // empty when usable, else the reason
};

// This computer's default-model choices in order; empty when defaults.json is missing or unreadable.
// Never fails.
boost::asio::awaitable<std::vector<DefaultChoice>> load_default_choices(std::shared_ptr<EngineState> state);

// The model of a new chat when neither the caller, the project nor the agent names one: the first
// usable default choice of this computer, else the configuration's `default_model` cut at its first
// "/", else anthropic / claude-sonnet-4-5. Never fails.
boost::asio::awaitable<ModelRef> default_model_for_new_chat(std::shared_ptr<EngineState> state);

// The judging step alone, for a node id and the registered provider ids.
DefaultChoice judge_default_choice(const std::string& choice, const std::string& node_id,
                                   const ProviderRegistry& registry);

}  // namespace corvane

#include "core/common/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Workers freeing their own client after the last holder let go of it on their thread. The
// program's exit waits a little for them, so that no client is left half freed when it ends.
struct Orphans {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
    bool exit_waits = false;
};

Orphans& orphans() {
    static Orphans* list = new Orphans;  // never destroyed: workers may outlive static destruction
    return *list;
}

void wait_for_orphans() {
    Orphans& o = orphans();
    std::unique_lock lk(o.mu);
    o.done.wait_for(lk, std::chrono::seconds(2), [&] { return o.running == 0; });
}

void orphan_started() {
    Orphans& o = orphans();
    std::lock_guard lk(o.mu);
    ++o.running;
    if (!o.exit_waits) {
        o.exit_waits = true;
        std::atexit(wait_for_orphans);
    }
}

void orphan_ended() {
    Orphans& o = orphans();
    {
        std::lock_guard lk(o.mu);
        --o.running;
    }
    o.done.notify_all();
}

// The locks of a cookie store. Its handles are set up on the caller's thread, run on the worker and
// cleaned up on whichever thread lets go of them last, so libcurl must lock the store's parts
// (among them its count of the handles using it: without locks a count that ends above zero keeps
// the store from ever being freed).
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
    static_cast<ShareLocks*>(locks)->at(static_cast<size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* locks) {
    static_cast<ShareLocks*>(locks)->at(static_cast<size_t>(data)).unlock();
}

// Body bytes held for a reader that is behind; past this the transfer pauses until it catches up.
constexpr size_t kHighWater = 1 << 20;
constexpr int kMaxRedirects = 10;

void global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw Error(std::string("http client: ") + curl_easy_strerror(rc));
}

using Waiter = asio::any_completion_handler<void(boost::system::error_code)>;

// Resumes a waiter; move-only, so that nothing copies the handler inside it.
struct Resume {
    Waiter handler;
    boost::system::error_code ec;
    Resume(Waiter h, boost::system::error_code e) : handler(std::move(h)), ec(e) {}
    Resume(Resume&&) = default;
    Resume(const Resume&) = delete;
    void operator()() { std::move(handler)(ec); }
};

struct Transfer;
struct ThreadDriver;

// A request's body bytes, shared by every hop of a redirect instead of copied into each.
struct SharedPart {
    std::string name;
    std::shared_ptr<const std::string> data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};
struct SharedBody {
    std::shared_ptr<const std::string> body;
    std::vector<SharedPart> form;
};

// Moves the body and the form parts out of the request.
SharedBody take_body(HttpRequest& request) {
    SharedBody out;
    if (!request.body.empty()) out.body = std::make_shared<const std::string>(std::move(request.body));
    request.body.clear();
    for (HttpFormPart& part : request.form)
        out.form.push_back({std::move(part.name), std::make_shared<const std::string>(std::move(part.data)),
                            std::move(part.file_name), std::move(part.content_type)});
    request.form.clear();
    return out;
}

// Where the form library stands in one part's bytes.
struct PartReader {
    std::shared_ptr<const std::string> data;
    size_t at = 0;
};

size_t read_part(char* buffer, size_t size, size_t n, void* arg) {
    auto* reader = static_cast<PartReader*>(arg);
    const size_t count = std::min(size * n, reader->data->size() - reader->at);
    std::memcpy(buffer, reader->data->data() + reader->at, count);
    reader->at += count;
    return count;
}

int seek_part(void* arg, curl_off_t offset, int origin) {
    auto* reader = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (offset < 0 || static_cast<uint64_t>(offset) > reader->data->size()) return CURL_SEEKFUNC_FAIL;
    reader->at = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Every transfer of every client, for abandon_http_waits.
struct TransferList {
    std::mutex mu;
    std::unordered_set<Transfer*> all;
};

TransferList& transfer_list() {
    static TransferList* list = new TransferList;  // never destroyed: workers may outlive static destruction
    return *list;
}

// One request in flight. Shared by the worker thread, which fills it, and the reader.
struct Transfer {
    Transfer() {
        std::lock_guard lk(transfer_list().mu);
        transfer_list().all.insert(this);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The client's cookie store, held while `easy` uses it: a transfer that outlives its client (a
    // reader still holding it) lets the store go only after its handle is cleaned up.
    std::shared_ptr<CURLSH> share;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::shared_ptr<const std::string> request_body;
    std::vector<std::unique_ptr<PartReader>> part_readers;
    std::string url;
    std::function<std::optional<std::string>(const sockaddr&)> connect_check;  // the client's, copied
    char errbuf[CURL_ERROR_SIZE] = {};
    // Set when the transfer runs on the thread of the coroutine that sent it (ThreadDriver), not on
    // the client's worker.
    std::shared_ptr<ThreadDriver> driver;

    std::mutex mu;
    std::condition_variable cv;
    // (Held in an optional: the handler type's move assignment must not be used in Boost 1.81.)
    std::optional<Waiter> waiter;
    asio::any_io_executor waiter_ex;  // where the waiter resumes (work tracked)
    // A wake hands the waiter to its runtime after letting go of mu: the runtime it is handing it
    // to meanwhile, and how many such wakes are under way (for abandon_http_waits).
    asio::execution_context* waking = nullptr;
    int wakes_under_way = 0;

    // Filled under mu.
    bool headers_done = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string redirect_url;
    std::optional<std::string> refusal;  // set when the connect check refused an address
    std::string buffer;
    bool paused = false;
    bool finished = false;
    std::optional<std::string> error;
    CURLcode code = CURLE_OK;

    ~Transfer() {
        {
            std::lock_guard lk(transfer_list().mu);
            transfer_list().all.erase(this);
        }
        if (easy) curl_easy_cleanup(easy);
        if (mime) curl_mime_free(mime);
        if (header_list) curl_slist_free_all(header_list);
    }

    // Call with mu held (through lk); wakes whoever waits.
    void wake(std::unique_lock<std::mutex>& lk, boost::system::error_code ec = {}) {
        std::optional<Resume> resume;
        if (waiter) {
            resume.emplace(std::move(*waiter), ec);
            waiter.reset();
        }
        auto ex = std::move(waiter_ex);
        waiter_ex = {};
        if (resume) {
            waking = &asio::query(ex, asio::execution::context);
            ++wakes_under_way;
        }
        lk.unlock();
        cv.notify_all();
        if (!resume) return;
        // Posted without mu held: an inline executor runs the waiter here, and it may use this
        // transfer. The executor is let go before the wake counts as done.
        asio::post(ex, std::move(*resume));
        resume.reset();
        ex = {};
        lk.lock();
        if (--wakes_under_way == 0) waking = nullptr;
        lk.unlock();
        cv.notify_all();
    }

    // The waiter's operation was cancelled: it resumes with operation_aborted.
    void cancel_wait() {
        std::unique_lock lk(mu);
        if (waiter) wake(lk, asio::error::operation_aborted);
    }

    std::string failure_text() const {
        return fmt::format("request to {} failed: {}", url, error.value_or("unknown error"));
    }

    // The failure of a request that got no answer (call with mu held).
    HttpSendError failure() const {
        if (refusal) return HttpSendError(*refusal, SendFailure::other);
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT: return HttpSendError(failure_text(), SendFailure::timed_out);
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
                return HttpSendError(failure_text(), SendFailure::no_connection);
            default: return HttpSendError(failure_text(), SendFailure::other);
        }
    }
};

// `ref` (absolute or relative) read against `base`; empty when it does not read.
std::string resolve_url(const std::string& base, const std::string& ref) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        out = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::unique_lock lk(t->mu);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after a 1xx one, say): forget what came before.
        t->headers.clear();
        t->redirect_url.clear();
        auto sp = line.find(' ');
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    if (line.empty()) {
        if (t->status >= 200 && !t->headers_done) {
            if (t->status >= 300 && t->status < 400) {
                for (const auto& [name, value] : t->headers)
                    if (ascii_iequals(name, "location")) {
                        t->redirect_url = resolve_url(t->url, value);
                        break;
                    }
            }
            t->headers_done = true;
            t->wake(lk);
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

// Opens the socket of a connection, after the client's connect check has let its address pass.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (t->connect_check) {
        if (std::optional<std::string> refusal = t->connect_check(address->addr)) {
            std::lock_guard lk(t->mu);
            t->refusal = std::move(refusal);
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::unique_lock lk(t->mu);
    if (t->buffer.size() >= kHighWater) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the unpause
    }
    t->buffer.append(data, size * n);
    t->wake(lk);
    return size * n;
}

// Marks the transfer ended with `rc` and wakes whoever waits for it.
void end_transfer(Transfer& t, CURLcode rc) {
    std::unique_lock lk(t.mu);
    t.finished = true;
    t.code = rc;
    if (rc != CURLE_OK) t.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    t.wake(lk);
}

// The transfers a multi handle is running, by their easy handles.
using RunningTransfers = std::unordered_map<CURL*, std::shared_ptr<Transfer>>;

// Ends the transfers the multi handle has finished: each leaves it and `running`, then wakes its reader.
void reap_finished(CURLM* multi, RunningTransfers& running) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = running.find(msg->easy_handle);
        if (it == running.end()) continue;
        std::shared_ptr<Transfer> t = std::move(it->second);
        const CURLcode rc = msg->data.result;
        running.erase(it);
        curl_multi_remove_handle(multi, t->easy);
        end_transfer(*t, rc);
    }
}

// Takes a transfer of `running` out of it and its multi handle, unfinished.
void drop_transfer(CURLM* multi, RunningTransfers& running, Transfer& t) {
    if (running.erase(t.easy)) curl_multi_remove_handle(multi, t.easy);
}

// Lets a paused transfer of `running` go on (nothing when it has ended meanwhile).
void unpause_transfer(const RunningTransfers& running, Transfer& t) {
    if (!running.count(t.easy)) return;
    {
        std::lock_guard lk(t.mu);
        t.paused = false;
    }
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

// Transfers carried out on the one thread that runs an io_context: a curl multi handle driven by
// that context's reactor, so that a request leaves and its answer's pieces reach the coroutine that
// waits for them without another thread being woken. Everything here runs on that thread, except
// remove/unpause asked from elsewhere (posted there) and close (the context's shutdown, once its
// thread has stopped).
struct ThreadDriver : std::enable_shared_from_this<ThreadDriver> {
    explicit ThreadDriver(asio::io_context& context) : io(context) {}
    ThreadDriver(const ThreadDriver&) = delete;
    ThreadDriver& operator=(const ThreadDriver&) = delete;

    // A socket curl waits on, watched through the reactor; curl owns the descriptor.
    struct Watch {
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;                // CURL_POLL_IN / OUT / INOUT
        bool waiting[2] = {false, false};  // a read wait, a write wait under way
        uint64_t generation = 0;
    };

    asio::io_context& io;
    CURLM* multi = nullptr;
    std::optional<asio::steady_timer> timer;
    std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches;
    RunningTransfers running;
    uint64_t generations = 0;
    std::mutex mu;  // guards `closed` for callers on other threads
    bool closed = false;

    ~ThreadDriver() { close(); }

    bool here() const { return io.get_executor().running_in_this_thread(); }

    // Starts the transfer here; false when this context no longer takes any (it is shutting down)
    // or curl refuses it, and the caller hands it to the worker instead.
    bool add(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard lk(mu);
            if (closed) return false;
        }
        if (!multi) {
            multi = curl_multi_init();
            if (!multi) return false;
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
            curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
            curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
            timer.emplace(io);
        }
        // The connections of this handle are closed through here, so that a descriptor leaves the
        // reactor before its number can be used again.
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
            return false;
        }
        t->driver = shared_from_this();
        running.emplace(t->easy, t);
        // Begun at once: on a kept connection the request is written before this returns.
        act(CURL_SOCKET_TIMEOUT, 0);
        return true;
    }

    // Ends the transfer unfinished (its reader let go of it), from any thread.
    void remove(std::shared_ptr<Transfer> t) {
        if (!on_thread_or_posted([self = shared_from_this(), t] { self->drop(*t); })) return;
        drop(*t);
    }

    // Lets a paused transfer go on (its reader caught up), from any thread.
    void unpause(std::shared_ptr<Transfer> t) {
        if (!on_thread_or_posted([self = shared_from_this(), t] { self->resume(*t); })) return;
        resume(*t);
    }

    // The context's shutdown (its thread has stopped): every transfer and connection here ends.
    void close() {
        {
            std::lock_guard lk(mu);
            if (closed) return;
            closed = true;
        }
        if (timer) timer->cancel();
        for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
        running.clear();
        if (multi) curl_multi_cleanup(multi);  // closes the kept connections (through forget)
        multi = nullptr;
        for (auto& [s, w] : watches) release(*w);
        watches.clear();
        timer.reset();
    }

private:
    // True when the caller is on this context's thread and should do the work itself; otherwise
    // `work` is posted there (or dropped, once the context has shut down).
    template <typename Work>
    bool on_thread_or_posted(Work work) {
        std::lock_guard lk(mu);
        if (closed) return false;
        if (here()) return true;
        asio::post(io, std::move(work));
        return false;
    }

    void drop(Transfer& t) {
        if (!closed) drop_transfer(multi, running, t);
    }

    void resume(Transfer& t) {
        if (closed) return;
        unpause_transfer(running, t);
        reap_finished(multi, running);
    }

    // Lets curl act on `socket` (or on its timers), then ends the transfers it has finished.
    void act(curl_socket_t socket, int events) {
        if (closed) return;
        int still = 0;
        curl_multi_socket_action(multi, socket, events, &still);
        reap_finished(multi, running);
    }

    static void release(Watch& w) {
        boost::system::error_code ignored;
        w.descriptor.cancel(ignored);
        w.descriptor.release();
    }

    void forget(curl_socket_t socket) {
        auto it = watches.find(socket);
        if (it == watches.end()) return;
        release(*it->second);
        watches.erase(it);
    }

    // Waits, through the reactor, for what curl wants of the socket and is not yet waited for.
    void arm(curl_socket_t socket, Watch& w) {
        if (closed) return;
        static constexpr asio::posix::descriptor_base::wait_type kinds[2] = {
            asio::posix::descriptor_base::wait_read, asio::posix::descriptor_base::wait_write};
        static constexpr int wants[2] = {CURL_POLL_IN, CURL_POLL_OUT};
        for (int i = 0; i < 2; ++i) {
            if (!(w.wanted & wants[i]) || w.waiting[i]) continue;
            w.waiting[i] = true;
            w.descriptor.async_wait(kinds[i], [self = shared_from_this(), socket, generation = w.generation,
                                               i](const boost::system::error_code& ec) {
                self->ready(socket, generation, i, ec);
            });
        }
    }

    void ready(curl_socket_t socket, uint64_t generation, int kind, const boost::system::error_code& ec) {
        auto it = watches.find(socket);
        if (it == watches.end() || it->second->generation != generation) return;
        it->second->waiting[kind] = false;
        if (ec == asio::error::operation_aborted) return;
        int events = kind == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) events |= CURL_CSELECT_ERR;
        act(socket, events);
        it = watches.find(socket);
        if (it != watches.end() && it->second->generation == generation) arm(socket, *it->second);
    }

    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto* self = static_cast<ThreadDriver*>(user);
        if (what == CURL_POLL_REMOVE) {
            self->forget(socket);
            return 0;
        }
        auto it = self->watches.find(socket);
        if (it == self->watches.end()) {
            auto w = std::make_unique<Watch>(Watch{asio::posix::stream_descriptor(self->io), 0, {false, false},
                                                   ++self->generations});
            boost::system::error_code ec;
            w->descriptor.assign(socket, ec);
            if (ec) return -1;  // curl ends the transfers on this socket
            it = self->watches.emplace(socket, std::move(w)).first;
        }
        it->second->wanted = what;
        self->arm(socket, *it->second);
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* user) {
        auto* self = static_cast<ThreadDriver*>(user);
        if (!self->timer) return 0;
        if (ms < 0) {
            self->timer->cancel();
            return 0;
        }
        self->timer->expires_after(std::chrono::milliseconds(ms));
        self->timer->async_wait([self = self->shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static int on_close_socket(void* user, curl_socket_t socket) {
        static_cast<ThreadDriver*>(user)->forget(socket);
        return ::close(socket);
    }
};

// Where a context that runs transfers on its thread keeps its driver.
class ThreadTransfers : public asio::execution_context::service {
public:
    using key_type = ThreadTransfers;
    static inline asio::execution_context::id id;
    explicit ThreadTransfers(asio::execution_context& context) : asio::execution_context::service(context) {}
    std::shared_ptr<ThreadDriver> driver;

private:
    void shutdown() override {
        if (driver) driver->close();
    }
};

// The driver of the context that `executor` belongs to, when that context runs transfers on its
// thread and the caller is on it.
std::shared_ptr<ThreadDriver> driver_here(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<ThreadTransfers>(context)) return nullptr;
    std::shared_ptr<ThreadDriver> driver = asio::use_service<ThreadTransfers>(context).driver;
    return driver && driver->here() ? driver : nullptr;
}

}  // namespace

// The worker: one curl multi handle driven by one thread.
struct HttpClient::Impl {
    HttpClientOptions options;
    CURLM* multi = nullptr;
    std::shared_ptr<CURLSH> share;  // freed by its last holder: this client or a transfer (see Transfer)
    std::thread worker;

    std::mutex cmd_mu;
    std::vector<std::shared_ptr<Transfer>> to_add;
    std::vector<std::shared_ptr<Transfer>> to_remove;
    std::vector<std::shared_ptr<Transfer>> to_unpause;
    bool stopping = false;
    bool orphaned = false;  // let go of on the worker thread: the worker frees the client itself

    // The loopback transport: requests to this computer's loopback address run on a worker, a
    // connection pool and a cookie store of their own and never through a proxy. Made at the first
    // such request; only the client's main transport has one.
    std::once_flag loopback_once;
    std::shared_ptr<Impl> loopback;

    static std::shared_ptr<Impl> make(const HttpClientOptions& options);

    // The transfer engine (libcurl's global state and the cookie store; the multi handle and the
    // worker thread when a request needs them), made by the first request: a client that sends
    // nothing, as most of a node at rest do, sets up neither the TLS library nor a thread. A failed
    // set-up is tried again by the next request.
    std::once_flag store_once;
    void store_ready() {
        std::call_once(store_once, [this] {
            global_init();
            if (!share) {
                CURLSH* made = curl_share_init();
                if (!made) throw Error("http client: cannot create the shared cookie store");
                // The locks live as long as the store: its last holder may be a transfer that outlives the client.
                auto locks = std::make_shared<ShareLocks>();
                curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lock_share);
                curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock_share);
                curl_share_setopt(made, CURLSHOPT_USERDATA, locks.get());
                share = std::shared_ptr<CURLSH>(made, [locks](CURLSH* store) { curl_share_cleanup(store); });
                curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            }
        });
    }
    std::once_flag worker_once;
    void worker_ready() {
        std::call_once(worker_once, [this] {
            if (!multi) multi = curl_multi_init();
            if (!multi) throw Error("http client: cannot create the transfer engine");
            try {
                worker = std::thread(&Impl::work, this);
            } catch (const std::system_error& e) {
                throw Error(std::string("http client: ") + e.what());
            }
        });
    }

    // The transport of a request to `url`: `self` (this transport), or the loopback one.
    std::shared_ptr<Impl> transport_for(const std::string& url, const std::shared_ptr<Impl>& self) {
        const std::optional<Url> parts = try_parse_url(url);
        if (!parts || !is_loopback_host(*parts)) return self;
        std::call_once(loopback_once, [this] {
            HttpClientOptions direct = options;
            direct.direct = true;
            loopback = make(direct);
            loopback->is_loopback = true;
        });
        return loopback;
    }

    // Whether a request to `url` on this transport may run on the thread of the coroutine that sends
    // it: plain http to this computer (no name to look up, no TLS work to hold that thread), with a
    // body that curl writes in one go (a longer one is written on the worker, beside the thread's
    // other work), from a client without a connect check (the connections there are shared by every
    // client that sends from that thread, and a connection taken from that pool is checked by nobody).
    bool may_run_on_caller(const std::string& url, const SharedBody& payload) const {
        constexpr size_t kWrittenAtOnce = 48 * 1024;
        if (!payload.form.empty() || (payload.body && payload.body->size() > kWrittenAtOnce)) return false;
        return is_loopback && !options.connect_check && url.size() > 7 && ascii_iequals(url.substr(0, 7), "http://");
    }
    bool is_loopback = false;

    // Owned by the worker thread only.
    RunningTransfers running;

    ~Impl() {
        if (worker.joinable()) {
            {
                std::lock_guard lk(cmd_mu);
                stopping = true;
            }
            curl_multi_wakeup(multi);
            worker.join();
        }
        for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
        running.clear();
        // Transfers still queued for the worker, or held by a reader, hold handles on the shared
        // cookie store: the last of them frees it after its handle.
        to_add.clear();
        to_remove.clear();
        to_unpause.clear();
        if (multi) curl_multi_cleanup(multi);
        share.reset();
    }

    // The deleter of the shared client. The last holder may let go on the worker thread itself (a
    // coroutine resumed there, a handler dropped there), which cannot join its own thread: the worker
    // is then told to stop, and it frees the client once its loop has ended.
    static void release(Impl* impl) {
        if (impl->worker.joinable() && impl->worker.get_id() == std::this_thread::get_id()) {
            {
                std::lock_guard lk(impl->cmd_mu);
                impl->stopping = true;
                impl->orphaned = true;
            }
            orphan_started();
            curl_multi_wakeup(impl->multi);
            return;
        }
        delete impl;
    }

    // The worker thread's body.
    static void work(Impl* impl) {
        impl->run();
        bool own;
        {
            std::lock_guard lk(impl->cmd_mu);
            own = impl->orphaned;
        }
        if (own) {
            impl->worker.detach();
            delete impl;
            orphan_ended();
        }
    }

    void command(std::vector<std::shared_ptr<Transfer>> Impl::*list, std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lk(cmd_mu);
            (this->*list).push_back(std::move(t));
        }
        curl_multi_wakeup(multi);
    }


    void run() {
        // A write to a connection the peer has closed must not raise SIGPIPE in the process;
        // curl is told not to use signals, so the worker keeps that signal blocked.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> add, remove, unpause;
            {
                std::lock_guard lk(cmd_mu);
                if (stopping) return;
                add.swap(to_add);
                remove.swap(to_remove);
                unpause.swap(to_unpause);
            }
            for (auto& t : add) {
                CURLMcode mc = curl_multi_add_handle(multi, t->easy);
                if (mc != CURLM_OK) {
                    std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(mc));
                    end_transfer(*t, CURLE_FAILED_INIT);
                    continue;
                }
                running.emplace(t->easy, t);
            }
            for (auto& t : remove) drop_transfer(multi, running, *t);
            for (auto& t : unpause) unpause_transfer(running, *t);
            int still = 0;
            curl_multi_perform(multi, &still);
            reap_finished(multi, running);
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    // Starts the request: on `here` (the sending coroutine's thread) when given and it takes it,
    // otherwise on the worker.
    std::shared_ptr<Transfer> start(const HttpRequest& req, const SharedBody& payload,
                                    const std::shared_ptr<ThreadDriver>& here = nullptr) {
        store_ready();
        auto t = std::make_shared<Transfer>();
        t->easy = curl_easy_init();
        if (!t->easy) throw Error("http client: cannot create a request");
        t->url = req.url;
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed by send, which guards secrets
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        t->share = share;
        curl_easy_setopt(e, CURLOPT_SHARE, share.get());
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        const auto connect_limit = req.connect_timeout.value_or(options.connect_timeout);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
        if (const auto total = req.timeout ? req.timeout : options.total_timeout)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
        if (options.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent->c_str());
        if (options.idle_timeout) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options.idle_timeout->count())));
        }
        if (options.keepalive_idle) {
            const long idle = std::max(1L, static_cast<long>(options.keepalive_idle->count()));
            curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, idle);
            curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, idle);
        }
        if (options.pooled_idle_limit)
            curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, static_cast<long>(options.pooled_idle_limit->count())));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        if (options.direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
        if (options.ca_file) {
            curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        if (options.connect_check) {
            t->connect_check = options.connect_check;
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        }

        const std::string& m = req.method;
        const bool with_form = !payload.form.empty();
        bool with_body = payload.body || with_form || m == "POST" || m == "PUT" || m == "PATCH";
        if (m == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (with_form) {
            t->mime = curl_mime_init(e);
            if (!t->mime) throw Error("http client: cannot create a form");
            for (const SharedPart& part : payload.form) {
                curl_mimepart* p = curl_mime_addpart(t->mime);
                auto& reader = t->part_readers.emplace_back(std::make_unique<PartReader>(PartReader{part.data}));
                CURLcode rc = curl_mime_name(p, part.name.c_str());
                if (rc == CURLE_OK)
                    rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.data->size()), read_part, seek_part,
                                           nullptr, reader.get());
                if (rc == CURLE_OK && part.file_name) rc = curl_mime_filename(p, part.file_name->c_str());
                if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(p, part.content_type->c_str());
                if (rc != CURLE_OK) throw Error(std::string("builder error: ") + curl_easy_strerror(rc));
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
            if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        } else if (with_body) {
            static const std::string kEmpty;
            t->request_body = payload.body;
            const std::string& bytes = t->request_body ? *t->request_body : kEmpty;
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
            if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        } else if (m != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        }

        bool has_content_type = false;
        for (const auto& h : req.headers) {
            if (ascii_iequals(h.name, "content-type")) has_content_type = true;
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            t->header_list = curl_slist_append(t->header_list, line.c_str());
        }
        // No "Expect: 100-continue" round trip for large bodies, and no made-up form content type.
        t->header_list = curl_slist_append(t->header_list, "Expect:");
        if (with_body && !with_form && !has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

        if (here && here->add(t)) return t;
        worker_ready();
        command(&Impl::to_add, t);
        return t;
    }

    // Ends an unfinished transfer whose reader let go of it.
    void abandon(const std::shared_ptr<Transfer>& t) {
        if (t->driver) t->driver->remove(t);
        else command(&Impl::to_remove, t);
    }

    // Lets a paused transfer go on.
    void go_on(const std::shared_ptr<Transfer>& t) {
        if (t->driver) t->driver->unpause(t);
        else command(&Impl::to_unpause, t);
    }
};

namespace {

using ImplPtr = std::shared_ptr<HttpClient::Impl>;

// Abandons the transfer when dropped, unless it has ended.
struct TransferGuard {
    ImplPtr impl;
    std::shared_ptr<Transfer> t;
    TransferGuard(ImplPtr i, std::shared_ptr<Transfer> tr) : impl(std::move(i)), t(std::move(tr)) {}
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;
    ~TransferGuard() {
        if (!t) return;
        bool done;
        {
            std::lock_guard lk(t->mu);
            done = t->finished;
        }
        if (!done) impl->abandon(t);
    }
};

// Waits, without blocking the thread, until `ready` holds for the transfer (checked under its
// mutex). Honours the awaiting operation's cancellation (it then throws operation_aborted).
template <typename Ready>
asio::awaitable<void> wait_until(Transfer& t, Ready ready) {
    {
        std::lock_guard lk(t.mu);
        if (ready()) co_return;
    }
    for (;;) {
        bool now = false;
        auto initiation =
            [&](auto handler) {
                std::unique_lock lk(t.mu);
                if (ready()) {
                    now = true;
                    lk.unlock();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, asio::append(std::move(handler), boost::system::error_code()));
                    return;
                }
                // The tracked executor keeps the waiter's io_context running while it waits.
                t.waiter_ex = asio::prefer(asio::get_associated_executor(handler),
                                           asio::execution::outstanding_work.tracked);
                t.waiter.emplace(std::move(handler));
                // The stored handler owns the operation's cancellation hook from here on; it goes
                // with the handler when the wait ends.
                asio::cancellation_slot slot = t.waiter->get_cancellation_slot();
                if (slot.is_connected()) slot.assign([&t](asio::cancellation_type) { t.cancel_wait(); });
            };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            std::move(initiation), asio::use_awaitable);
        if (now) co_return;
        std::lock_guard lk(t.mu);
        if (ready()) co_return;
    }
}

template <typename Ready>
void wait_blocking(Transfer& t, Ready ready) {
    std::unique_lock lk(t.mu);
    t.cv.wait(lk, ready);
}

class CurlBody final : public ByteStream {
public:
    CurlBody(ImplPtr impl, std::shared_ptr<Transfer> t) : guard_(std::move(impl), std::move(t)) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        Transfer& t = *guard_.t;
        auto arrived = [&] { return !t.buffer.empty() || t.finished; };
        co_await wait_until(t, arrived);
        co_return take();
    }

    // The blocking twin of next_chunk.
    std::optional<std::string> next_chunk_blocking() {
        Transfer& t = *guard_.t;
        wait_blocking(t, [&] { return !t.buffer.empty() || t.finished; });
        return take();
    }

private:
    std::optional<std::string> take() {
        Transfer& t = *guard_.t;
        std::unique_lock lk(t.mu);
        if (!t.buffer.empty()) {
            std::string out;
            out.swap(t.buffer);
            bool resume = t.paused;
            lk.unlock();
            if (resume) guard_.impl->go_on(guard_.t);
            return out;
        }
        if (t.error && !error_given_) {
            error_given_ = true;
            throw Error(*t.error);
        }
        return std::nullopt;
    }

    TransferGuard guard_;
    bool error_given_ = false;
};

// Scheme, host and port alike; an address that does not read is no one's origin.
bool same_origin(const std::string& a, const std::string& b) {
    const std::optional<Url> pa = try_parse_url(a);
    const std::optional<Url> pb = try_parse_url(b);
    return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// The request that follows a redirect answer, or nothing when the answer is to be handed out. A
// redirect that turns the request into a GET drops `payload`.
std::optional<HttpRequest> follow(const HttpRequest& req, Transfer& t, int redirects, SharedBody& payload) {
    std::lock_guard lk(t.mu);
    if (t.redirect_url.empty() || redirects >= kMaxRedirects) return std::nullopt;
    int s = t.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return std::nullopt;
    HttpRequest next = req;
    next.url = t.redirect_url;
    if (s == 303 || ((s == 301 || s == 302) && req.method == "POST")) {
        if (req.method != "HEAD") next.method = "GET";
        payload = SharedBody{};
        std::erase_if(next.headers, [](const HttpHeader& h) {
            return ascii_iequals(h.name, "content-type") || ascii_iequals(h.name, "content-length");
        });
    }
    if (!same_origin(req.url, next.url))
        std::erase_if(next.headers, [](const HttpHeader& h) { return h.sensitive || ascii_iequals(h.name, "authorization") || ascii_iequals(h.name, "cookie"); });
    return next;
}

}  // namespace

void run_http_transfers_on(asio::io_context& context) {
    auto& transfers = asio::use_service<ThreadTransfers>(context);
    if (!transfers.driver) transfers.driver = std::make_shared<ThreadDriver>(context);
}

void abandon_http_waits(asio::execution_context& context) {
    std::vector<Waiter> abandoned;
    {
        std::lock_guard list_lock(transfer_list().mu);
        for (Transfer* t : transfer_list().all) {
            std::unique_lock lk(t->mu);
            // A wake that took its waiter before this call finishes handing it to the runtime first.
            t->cv.wait(lk, [&] { return t->waking != &context; });
            if (!t->waiter || &asio::query(t->waiter_ex, asio::execution::context) != &context) continue;
            abandoned.push_back(std::move(*t->waiter));
            t->waiter.reset();
            t->waiter_ex = {};
        }
    }
    // Dropped here, outside the locks: each hands its coroutine's frames back to its own (stopped)
    // runtime, which destroys them when it goes.
    abandoned.clear();
}

std::shared_ptr<HttpClient::Impl> HttpClient::Impl::make(const HttpClientOptions& options) {
    ImplPtr impl(new Impl, &Impl::release);
    impl->options = options;
    return impl;
}

std::shared_ptr<HttpClient> HttpClient::create(const HttpClientOptions& options) {
    return std::make_shared<HttpClient>(Impl::make(options));
}

const HttpClientOptions& HttpClient::options() const {
    return impl_->options;
}

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) const {
    SharedBody payload = take_body(request);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    for (int redirects = 0;; ++redirects) {
        ImplPtr impl = impl_->transport_for(request.url, impl_);
        auto t = impl->start(request, payload, impl->may_run_on_caller(request.url, payload) ? driver_here(executor) : nullptr);
        auto body = std::make_unique<CurlBody>(impl, t);
        auto headed = [&] { return t->headers_done || t->finished; };
        co_await wait_until(*t, headed);
        {
            std::lock_guard lk(t->mu);
            if (!t->headers_done) throw t->failure();
        }
        if (auto next = impl_->options.follow_redirects ? follow(request, *t, redirects, payload) : std::nullopt) {
            request = std::move(*next);
            continue;
        }
        HttpResponse out;
        {
            std::lock_guard lk(t->mu);
            out.status = t->status;
            out.headers = t->headers;
        }
        out.body = std::move(body);
        co_return out;
    }
}

HttpResult HttpClient::send_blocking(HttpRequest request) const {
    SharedBody payload = take_body(request);
    for (int redirects = 0;; ++redirects) {
        ImplPtr impl = impl_->transport_for(request.url, impl_);
        auto t = impl->start(request, payload);
        CurlBody body(impl, t);
        wait_blocking(*t, [&] { return t->headers_done || t->finished; });
        {
            std::lock_guard lk(t->mu);
            if (!t->headers_done) throw t->failure();
        }
        if (auto next = impl_->options.follow_redirects ? follow(request, *t, redirects, payload) : std::nullopt) {
            request = std::move(*next);
            continue;
        }
        HttpResult out;
        {
            std::lock_guard lk(t->mu);
            out.status = t->status;
            out.headers = t->headers;
        }
        while (auto chunk = body.next_chunk_blocking()) out.body += *chunk;
        return out;
    }
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

asio::awaitable<std::string> read_all(ByteStream& body) {
    std::optional<std::string> out = co_await read_at_most(body, kWholeBodyLimit);
    if (!out) throw Error(fmt::format("the answer is over {} MiB", kWholeBodyLimit >> 20));
    co_return std::move(*out);
}

asio::awaitable<std::optional<std::string>> read_at_most(ByteStream& body, size_t limit, size_t expected) {
    std::string out;
    out.reserve(std::min(expected, limit));
    while (auto chunk = co_await body.next_chunk()) {
        if (chunk->size() > limit - out.size()) co_return std::nullopt;
        out += *chunk;
    }
    co_return out;
}

asio::awaitable<std::string> read_all_or_empty(ByteStream& body) {
    try {
        co_return co_await read_all(body);
    } catch (const Error&) {
        // a body cut short reads as none here, as the name says
    }
    co_return std::string();
}

std::string json_decode_error_text(std::string_view cause) {
    return fmt::format("error decoding response body: {}", cause);
}

}  // namespace corvane

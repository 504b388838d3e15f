// The account service's dispatcher: the table of operations with who may call each, the token check,
// the relay tunnel's held calls, and every refusal turned into its answer.
#include "account_service/account_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "account_service/ops.hpp"
#include "account_service/relay.hpp"
#include "account_service/request_reader.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"

namespace corvane::account_service {

namespace asio = boost::asio;

namespace {

// Who may call an operation.
enum class Access {
    anyone,     // no token
    waiting,    // a token, also one whose sign-in still waits for approval
    signed_in,  // the token of a sign-in that has been let in
};

struct OpEntry {
    std::string_view name;
    Access access;
    OpFn run;
};

constexpr std::array kOps{
    OpEntry{"status", Access::anyone, op_status},
    OpEntry{"signup_code", Access::anyone, op_signup_code},
    OpEntry{"signup", Access::anyone, op_signup},
    OpEntry{"login", Access::anyone, op_login},
    OpEntry{"login_code", Access::anyone, op_login_code},
    OpEntry{"reset_request", Access::anyone, op_reset_request},
    OpEntry{"reset", Access::anyone, op_reset},
    OpEntry{"content", Access::anyone, op_content},
    OpEntry{"logout", Access::waiting, op_logout},
    OpEntry{"approval_status", Access::waiting, op_approval_status},
    OpEntry{"approval_target", Access::waiting, op_approval_target},
    OpEntry{"approval_email", Access::waiting, op_approval_email},
    OpEntry{"approval_code", Access::waiting, op_approval_code},
    OpEntry{"node_register", Access::waiting, op_node_register},
    OpEntry{"approval_decide", Access::signed_in, op_approval_decide},
    OpEntry{"approve_setting", Access::signed_in, op_approve_setting},
    OpEntry{"events", Access::signed_in, op_events},
    OpEntry{"verify_password", Access::signed_in, op_verify_password},
    OpEntry{"update", Access::signed_in, op_update},
    OpEntry{"logout_all", Access::signed_in, op_logout_all},
    OpEntry{"delete", Access::signed_in, op_delete},
    OpEntry{"totp_status", Access::signed_in, op_totp_status},
    OpEntry{"totp_begin", Access::signed_in, op_totp_begin},
    OpEntry{"totp_confirm", Access::signed_in, op_totp_confirm},
    OpEntry{"totp_disable", Access::signed_in, op_totp_disable},
    OpEntry{"me", Access::signed_in, op_me},
    OpEntry{"export", Access::signed_in, op_export},
    OpEntry{"devices", Access::signed_in, op_devices},
    OpEntry{"device_rename", Access::signed_in, op_device_rename},
    OpEntry{"device_signout", Access::signed_in, op_device_signout},
    OpEntry{"nodes", Access::signed_in, op_nodes},
    OpEntry{"node_forget", Access::signed_in, op_node_forget},
    OpEntry{"invite_list", Access::signed_in, op_invite_list},
    OpEntry{"invite_create", Access::signed_in, op_invite_create},
    OpEntry{"notify_status", Access::signed_in, op_notify_status},
    OpEntry{"notify_join", Access::signed_in, op_notify_join},
    OpEntry{"report", Access::signed_in, op_report},
    OpEntry{"feedback", Access::signed_in, op_feedback},
    OpEntry{"support", Access::signed_in, op_support},
    OpEntry{"hook_url", Access::signed_in, op_hook_url},
    OpEntry{"hook_drain", Access::signed_in, op_hook_drain},
    OpEntry{"mail_list", Access::signed_in, op_mail_list},
    OpEntry{"mail_get", Access::signed_in, op_mail_get},
    OpEntry{"mail_put", Access::signed_in, op_mail_put},
    OpEntry{"mail_del", Access::signed_in, op_mail_del},
    OpEntry{"backup_begin", Access::signed_in, op_backup_begin},
    OpEntry{"backup_end", Access::signed_in, op_backup_end},
    OpEntry{"backup_info", Access::signed_in, op_backup_info},
    OpEntry{"backup_delete", Access::signed_in, op_backup_delete},
    OpEntry{"people_list", Access::signed_in, op_people_list},
    OpEntry{"people_invite", Access::signed_in, op_people_invite},
    OpEntry{"people_answer", Access::signed_in, op_people_answer},
    OpEntry{"people_remove", Access::signed_in, op_people_remove},
    OpEntry{"people_handle", Access::signed_in, op_people_handle},
    OpEntry{"people_keys_get", Access::signed_in, op_people_keys_get},
    OpEntry{"people_keys_put", Access::signed_in, op_people_keys_put},
    OpEntry{"shared_list", Access::signed_in, op_shared_list},
    OpEntry{"shared_create", Access::signed_in, op_shared_create},
    OpEntry{"shared_add", Access::signed_in, op_shared_add},
    OpEntry{"shared_post", Access::signed_in, op_shared_post},
    OpEntry{"shared_since", Access::signed_in, op_shared_since},
    OpEntry{"shared_remove", Access::signed_in, op_shared_remove},
    OpEntry{"shared_delete", Access::signed_in, op_shared_delete},
};

constexpr std::array<std::string_view, 5> kTunnelOps{"tunnel_poll", "tunnel_request", "tunnel_upload", "tunnel_more",
                                                    "tunnel_respond"};

const OpEntry* find_op(std::string_view name) {
    for (const OpEntry& e : kOps)
        if (e.name == name) return &e;
    return nullptr;
}

constexpr const char* kSignInFirst = "Sign in first";

// The caller a token names, checked for what the operation needs; touches its last use.
Caller authenticate(State& state, sql::Database& db, const std::optional<std::string>& token, Access access,
                    std::string_view op) {
    if (!token) throw Error(kSignInFirst, 401);
    Caller caller;
    caller.session = keyed_hash(state, "token", *token);
    auto q = db.prepare("SELECT account, node_id, state, last_used FROM sessions WHERE token = ?");
    q.bind_all(caller.session);
    if (!q.step()) throw Error(kSignInFirst, 401);
    caller.account = q.text(0);
    caller.node_id = q.text(1);
    caller.state = q.text(2);
    const int64_t last_used = q.int64(3);
    if (caller.state == "denied" && op != "approval_status" && op != "logout") throw Error(kSignInFirst, 401);
    if (caller.state != "active" && access == Access::signed_in)
        throw Error("This sign-in waits for approval on another device.", 403);
    const int64_t now = state.now();
    if (now - last_used >= 60) {
        db.prepare("UPDATE sessions SET last_used = ? WHERE token = ?").bind_all(now, caller.session).run();
        db.prepare("UPDATE devices SET last_seen = ? WHERE account = ? AND node_id = ?")
            .bind_all(now, caller.account, caller.node_id)
            .run();
    }
    return caller;
}

ServiceAnswer json_answer(std::string body) { return ServiceAnswer{200, "application/json", std::move(body), {}}; }

// An open file read in pieces on the blocking pool, as its reader asks for each: a download of a big
// file holds one piece in memory, however many run at once. The file was open before the answer
// began, so a file replaced meanwhile (a new backup stored) still gives the bytes it had.
class OpenFileStream final : public ByteStream {
public:
    OpenFileStream(std::shared_ptr<BlockingPool> blocking, unique_fd file, uint64_t size)
        : blocking_(std::move(blocking)), file_(std::make_shared<unique_fd>(std::move(file))), size_(size) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        if (at_ >= size_) co_return std::nullopt;
        const uint64_t want = std::min<uint64_t>(kFileAnswerPiece, size_ - at_);
        auto read = [file = file_, at = at_, want] { return read_at(file->get(), at, want); };
        std::string piece = co_await run_blocking(*blocking_, std::move(read));
        // A file cut short ends the answer there, so the caller sees it incomplete.
        if (piece.empty()) throw Error("The stored file ended before its size.");
        at_ += piece.size();
        co_return piece;
    }

private:
    std::shared_ptr<BlockingPool> blocking_;
    std::shared_ptr<unique_fd> file_;  // shared with a read under way on the pool
    uint64_t size_;
    uint64_t at_ = 0;
};

// The file opened for reading with its size; nothing when it is not there. Blocking.
std::optional<std::pair<unique_fd, uint64_t>> open_for_reading(const std::filesystem::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw_os_error(errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
    return std::make_pair(std::move(fd), static_cast<uint64_t>(st.st_size));
}

ServiceAnswer refusal(int status, std::string_view text) {
    nlohmann::json body{{"error", text}};
    if (status == 401) body["signed_out"] = true;
    return ServiceAnswer{status, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         {}};
}

// One blocking job: the service opened, the caller checked (when `access` asks for one), `work` run
// with the database held.
template <class Work>
auto in_service(std::shared_ptr<State> state, std::shared_ptr<const ServiceRequest> request,
                std::optional<std::string> token, Access access, std::string op, Work work) {
    auto job = [state, request, token = std::move(token), access, op = std::move(op), work = std::move(work)]() {
        std::unique_lock lock(state->db_mutex);
        open_service(*state);
        std::optional<Caller> caller;
        if (access != Access::anyone) caller = authenticate(*state, *state->db, token, access, op);
        Op call{*state, lock, *state->db, caller ? &*caller : nullptr, *request, state->now()};
        return work(call);
    };
    return run_blocking(*state->blocking, std::move(job));
}

asio::awaitable<ServiceAnswer> tunnel_op(std::shared_ptr<State> state, std::shared_ptr<const ServiceRequest> request,
                                         Call call) {
    const std::string& op = call.op;
    auto checked = [](Op& o) { return *o.caller; };
    if (op == "tunnel_poll") {
        auto body = read_body<NodeIdReq>(request->body);
        auto check = [node = body.node_id](Op& o) {
            require_own_node(o, node);
            return *o.caller;
        };
        auto auth = in_service(state, request, call.token, Access::signed_in, op, std::move(check));
        Caller caller = co_await std::move(auth);
        auto polling = state->tunnels.poll(caller.account, caller.node_id, state->hold());
        std::vector<Tunnels::Ask> asks = co_await std::move(polling);
        TunnelPoll answer;
        for (Tunnels::Ask& a : asks) answer.requests.push_back(TunnelAsk{std::move(a.id), std::move(a.request)});
        co_return json_answer(answer_text(answer));
    }
    // The computer asked must be one of the caller's account.
    auto of_account = [](std::string node) {
        return [node = std::move(node)](Op& o) {
            if (!has_device(o.held(), o.who().account, node)) throw Error("That computer is not on your account.", 404);
            return *o.caller;
        };
    };
    if (op == "tunnel_upload") {
        auto body = read_body<TunnelUploadReq>(request->body);
        auto auth = in_service(state, request, call.token, Access::signed_in, op, of_account(body.node_id));
        Caller caller = co_await std::move(auth);
        std::string id = state->tunnels.upload(caller.account, body.node_id, body.upload, std::move(body.body));
        co_return json_answer(answer_text(TunnelUploaded{std::move(id)}));
    }
    if (op == "tunnel_request") {
        auto body = read_body<TunnelRequestReq>(request->body);
        if (!body.upload.empty() && !body.body.empty())
            throw Error("A relayed request's body comes whole or as an upload, not both.", 400);
        auto auth = in_service(state, request, call.token, Access::signed_in, op, of_account(body.node_id));
        Caller caller = co_await std::move(auth);
        // The computer gets the request as if its body had come whole.
        auto request_with = [&body](std::string whole) {
            return answer_text(RelayedRequest{body.method, body.path, body.headers, std::move(whole)});
        };
        const std::string id =
            body.upload.empty()
                ? state->tunnels.open(caller.account, body.node_id, request_with(std::move(body.body)))
                : state->tunnels.open_with_upload(caller.account, body.node_id, body.upload, request_with);
        auto waiting = state->tunnels.chunks_after(caller.account, id, -1, state->hold());
        std::optional<std::vector<TunnelChunk>> chunks = co_await std::move(waiting);
        TunnelOpened answer;
        answer.id = id;
        if (chunks) answer.chunks = std::move(*chunks);
        co_return json_answer(answer_text(answer));
    }
    if (op == "tunnel_more") {
        auto body = read_body<TunnelMoreReq>(request->body);
        auto auth = in_service(state, request, call.token, Access::signed_in, op, checked);
        Caller caller = co_await std::move(auth);
        auto waiting = state->tunnels.chunks_after(caller.account, body.id, body.after, state->hold());
        std::optional<std::vector<TunnelChunk>> chunks = co_await std::move(waiting);
        if (!chunks) co_return refusal(404, "That relayed request is over, or was never made.");
        co_return json_answer(answer_text(TunnelChunks{std::move(*chunks)}));
    }
    auto body = read_body<TunnelRespondReq>(request->body);
    auto auth = in_service(state, request, call.token, Access::signed_in, op, checked);
    Caller caller = co_await std::move(auth);
    TunnelChunk chunk{body.seq, body.status, std::move(body.headers), std::move(body.body), body.done};
    state->tunnels.respond(caller.account, caller.node_id, std::move(chunk), body.id);
    co_return json_answer(answer_text(Ok{}));
}

asio::awaitable<ServiceAnswer> answer_call(std::shared_ptr<State> state, std::shared_ptr<const ServiceRequest> request,
                                           Call call) {
    switch (call.endpoint) {
        case Endpoint::api: {
            check_json_body(call, *request);
            if (std::find(kTunnelOps.begin(), kTunnelOps.end(), call.op) != kTunnelOps.end())
            {
                auto relaying = tunnel_op(std::move(state), std::move(request), std::move(call));
                co_return co_await std::move(relaying);
            }
            const OpEntry* entry = find_op(call.op);
            if (!entry) throw Error("unknown operation", 400);
            auto run = [fn = entry->run](Op& op) { return fn(op); };
            auto work = in_service(state, request, call.token, entry->access, call.op, std::move(run));
            std::string text = co_await std::move(work);
            co_return json_answer(std::move(text));
        }
        case Endpoint::backup_part: {
            if (request->body.size() > body_limit_of(call)) throw Error("A backup part is at most 4 MiB.", 413);
            auto store = [id = param(call, "id"), index = param(call, "i")](Op& op) {
                store_backup_part(op, id, index);
                return answer_text(Ok{});
            };
            auto work = in_service(state, request, call.token, Access::signed_in, "backup.php", std::move(store));
            std::string text = co_await std::move(work);
            co_return json_answer(std::move(text));
        }
        case Endpoint::backup_get: {
            // Opened while the row that names it is held, so that a backup stored meanwhile cannot
            // take the file away first; sent from the open file in pieces.
            auto open = [](Op& op) {
                std::optional<std::pair<unique_fd, uint64_t>> file = open_for_reading(stored_backup_file(op));
                if (!file) throw Error("There is no backup to restore.", 404);
                return std::make_shared<std::pair<unique_fd, uint64_t>>(std::move(*file));
            };
            auto work = in_service(state, request, call.token, Access::signed_in, "backup.php", std::move(open));
            std::shared_ptr<std::pair<unique_fd, uint64_t>> file = co_await std::move(work);
            ServiceAnswer answer{200, "application/octet-stream", {}, {}};
            answer.stream = std::make_unique<OpenFileStream>(state->blocking, std::move(file->first), file->second);
            co_return std::move(answer);
        }
        case Endpoint::models: co_return json_answer(answer_text(ModelList{}));
        default: break;
    }
    if (request->body.size() > body_limit_of(call)) throw Error("The request is too large.", 413);
    if (call.endpoint == Endpoint::hook_push && param(call, "key").empty()) {
        auto push = [box = param(call, "box")](Op& op) {
            push_to_account_box(op, box);
            return answer_text(Ok{});
        };
        auto work = in_service(state, request, std::nullopt, Access::anyone, "hook.php", std::move(push));
        std::string text = co_await std::move(work);
        co_return json_answer(std::move(text));
    }
    auto relay = [call](Op& op) { return answer_relay(op.state, op.db, call, op.request); };
    auto work = in_service(state, request, std::nullopt, Access::anyone, "relay", std::move(relay));
    co_return co_await std::move(work);
}

}  // namespace

std::size_t body_limit_for(std::string_view path, std::string_view query) {
    ServiceRequest probe;
    probe.path = std::string(path);
    probe.query = std::string(query);
    probe.method = path == "backup.php" && query.find("op=get") != std::string_view::npos ? "GET" : "POST";
    try {
        return std::max<std::size_t>(body_limit_of(read_call(probe)), 0);
    } catch (const std::exception&) {
        return 0;  // the request is refused whatever its body
    }
}

AccountService::AccountService(std::filesystem::path dir, std::shared_ptr<BlockingPool> blocking, ServiceOptions options)
    : state_(std::make_shared<State>()) {
    state_->dir = std::move(dir);
    state_->blocking = std::move(blocking);
    state_->options = std::move(options);
}

// Held calls are not woken here: they end with their executors (stop() wakes them while those run).
AccountService::~AccountService() = default;

asio::awaitable<ServiceAnswer> AccountService::handle(ServiceRequest request) {
    auto shared = std::make_shared<const ServiceRequest>(std::move(request));
    std::string what = shared->path;
    try {
        Call call = read_call(*shared);
        if (call.endpoint == Endpoint::api) what = call.op;
        auto answering = answer_call(state_, shared, std::move(call));
        co_return co_await std::move(answering);
    } catch (const Error& e) {
        if (e.status() >= 400 && e.status() < 500) co_return refusal(e.status(), e.what());
        spdlog::warn("account service {}: {}", what, e.what());
        co_return refusal(e.status() >= 500 ? e.status() : 500, e.what());
    } catch (const std::exception& e) {
        spdlog::warn("account service {}: {}", what, e.what());
        co_return refusal(500, e.what());
    }
}

std::vector<HostCode> AccountService::codes_for_host() const { return state_->codes.for_host(state_->now()); }

void AccountService::stop() { state_->tunnels.stop(); }

const std::filesystem::path& AccountService::folder() const { return state_->dir; }

}  // namespace corvane::account_service

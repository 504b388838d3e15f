/*
 * Matches JSON-RPC answers to the coroutines that asked for them, and builds the MCP handshake,
 * tool listing and tool calls on that. A request opens a numbered slot in the inbox, goes out
 * through the transport, then waits on the slot; the transport feeds incoming text to the inbox,
 * which finds the slot by id and completes it. Answer, send failure, cancellation and end of
 * connection all finish a slot through the same function, and the first to arrive wins. Slots and
 * the pending table are shared between threads under the inbox's mutex, which is released before a
 * waiter is resumed.
 */
#include "core/tools/mcp_client.hpp"

#include <set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/tools/mcp_inbox.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

// ---- the inbox ----------------------------------------------------------------------------------------

struct McpInbox::Slot {
    // Goes from false to true once, under the inbox's mutex; whatever tries to complete the slot
    // later is ignored.
    bool done = false;
    // Error and result are kept here only when completion comes before the wait; otherwise they go
    // straight to the handler.
    std::exception_ptr error;
    json result;
    // (Held in an optional: the handler type's move assignment must not be used in Boost 1.81.)
    std::optional<asio::any_completion_handler<void(std::exception_ptr, json)>> handler;
    asio::any_io_executor ex;
    int64_t id = 0;
};

// The slot is in the table before its id is known to the caller, so an answer that arrives while
// the message is still being sent finds it. Ids start at 1 and are not reused.
std::pair<int64_t, std::shared_ptr<McpInbox::Slot>> McpInbox::open_request() {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mu_);
    if (ended_) throw Error(*ended_);
    slot->id = ++next_id_;
    pending_.emplace(slot->id, slot);
    return {slot->id, slot};
}

// Finishes a slot at most once. With a waiter present, its handler is taken out under the lock and
// posted to its own executor; without one, the outcome is stored for a later wait(). Either way
// the id leaves the table, so a second answer with that id is dropped.
void McpInbox::complete(const std::shared_ptr<Slot>& slot, std::exception_ptr error, json result) {
    std::optional<asio::any_completion_handler<void(std::exception_ptr, json)>> handler;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(mu_);
        if (slot->done) return;
        slot->done = true;
        pending_.erase(slot->id);
        if (slot->handler) {
            handler.emplace(std::move(*slot->handler));
            slot->handler.reset();
            ex = std::move(slot->ex);
            slot->ex = {};
        } else {
            slot->error = error;
            slot->result = std::move(result);
            return;
        }
    }
    // The waiter's cancellation hook goes with the wait.
    auto cancel = asio::get_associated_cancellation_slot(*handler);
    if (cancel.is_connected()) cancel.clear();
    // Posted, not called: the waiter resumes on its own executor instead of inside the thread that
    // delivered the answer.
    asio::post(ex, [h = std::move(*handler), error, result = std::move(result)]() mutable {
        std::move(h)(error, std::move(result));
    });
}

// Takes one waiter per slot, once: there is room for a single handler, and a stored result is
// moved out.
asio::awaitable<json> McpInbox::wait(std::shared_ptr<Slot> slot) {
    auto self = shared_from_this();
    auto initiate = [self, slot](auto handler) {
        // Held from the check of `done` until the handler is stored. If complete() could run in
        // between, it would see no handler, store the result and leave the waiter suspended for
        // good.
        std::unique_lock lock(self->mu_);
        if (slot->done) {
            auto error = slot->error;
            json result = std::move(slot->result);
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(h)(error, std::move(result));
            });
            return;
        }
        // Tracked work keeps the waiter's execution context from running out of work while only
        // the answer is outstanding.
        slot->ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        slot->handler.emplace(std::move(handler));
        auto cancel = asio::get_associated_cancellation_slot(*slot->handler);
        if (cancel.is_connected()) {
            // The hook doesn't keep the inbox alive, and does nothing once it is gone.
            std::weak_ptr<McpInbox> weak = self;
            cancel.assign([weak, slot](asio::cancellation_type) {
                if (auto inbox = weak.lock())
                    inbox->complete(slot, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                                    json());
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, json)>(
        std::move(initiate), asio::use_awaitable);
}

void McpInbox::fail(const std::shared_ptr<Slot>& slot, std::string reason) {
    complete(slot, std::make_exception_ptr(Error(reason)), json());
}

bool McpInbox::answered(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    return slot->done;
}

// The slots are copied out first because fail() takes the same mutex and erases from the table
// being walked. The first reason given is the one later requests get.
void McpInbox::end(std::string reason) {
    std::vector<std::shared_ptr<Slot>> waiting;
    {
        std::lock_guard lock(mu_);
        if (!ended_) ended_ = reason;
        for (auto& [id, slot] : pending_) waiting.push_back(slot);
    }
    for (auto& slot : waiting) fail(slot, reason);
}

namespace {

// For example, code -32601 with message "Method not found" gives "MCP error -32601: Method not
// found"; without an integer code the message stands alone.
std::string error_text(const json& error) {
    if (!error.is_object()) return "the server answered with an error";
    std::string message = error.contains("message") && error["message"].is_string()
                               ? error["message"].get<std::string>()
                               : std::string("the server answered with an error");
    if (error.contains("code") && error["code"].is_number_integer())
        return fmt::format("MCP error {}: {}", error["code"].get<int64_t>(), message);
    return message;
}

}  // namespace

// `method` is looked at before the id is matched, because the server numbers its own requests: a
// ping with id 3 must be replied to with id 3, not complete our request 3.
void McpInbox::deliver_one(const json& message, std::vector<std::string>& replies) {
    if (!message.is_object()) return;
    auto id = message.find("id");
    auto method = message.find("method");
    if (method != message.end()) {
        if (id == message.end() || id->is_null()) return;  // a notification
        json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
        if (method->is_string() && *method == "ping")
            reply["result"] = json::object();
        else
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        replies.push_back(reply.dump());
        return;
    }
    // Our ids are sent as integers, so an answer with the string "3" matches nothing.
    if (id == message.end() || !id->is_number_integer()) return;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id->get<int64_t>());
        if (it == pending_.end()) return;  // an answer nobody waits for any more
        slot = it->second;
    }
    if (auto error = message.find("error"); error != message.end())
        complete(slot, std::make_exception_ptr(Error(error_text(*error))), json());
    else if (auto result = message.find("result"); result != message.end())
        complete(slot, nullptr, *result);
    else
        complete(slot, std::make_exception_ptr(Error("the server's answer held no result")), json());
}

std::vector<std::string> McpInbox::deliver(std::string_view text) {
    std::vector<std::string> replies;
    json message = try_parse_json_strict(text);
    if (message.is_discarded()) return replies;
    if (message.is_array()) {
        for (const json& m : message) deliver_one(m, replies);
    } else {
        deliver_one(message, replies);
    }
    return replies;
}

// ---- the connection --------------------------------------------------------------------------------

McpConnection::McpConnection(std::unique_ptr<McpTransport> transport, std::shared_ptr<McpInbox> inbox)
    : transport_(std::move(transport)), inbox_(std::move(inbox)) {}

// Waiters are failed before the transport closes, so they get this reason and not one the closing
// brings about. After an explicit close() both calls run a second time, so a transport's close()
// must bear repeating.
McpConnection::~McpConnection() {
    inbox_->end("the connection to the tool server was closed");
    transport_->close(false);
}

void McpConnection::close() {
    inbox_->end("the connection to the tool server was closed");
    transport_->close(true);
}

// A send failure is put into the slot instead of thrown, which also takes the id out of the table;
// wait() then throws it. If the answer came before send() failed, the slot is already done and the
// answer is returned.
asio::awaitable<json> McpConnection::request(std::string method, json params) {
    auto [id, slot] = inbox_->open_request();
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    try {
        std::weak_ptr<McpInbox> inbox = inbox_;
        // A vanished inbox counts as answered, so a transport still reading for this request can
        // stop.
        auto answered = [inbox, slot = slot] {
            auto i = inbox.lock();
            return !i || i->answered(slot);
        };
        co_await transport_->send(message.dump(), std::move(answered));
    } catch (const std::exception& e) {
        inbox_->fail(slot, e.what());
    }
    // With such a transport nothing more can arrive after send(), and without this the wait would
    // never finish. For other transports the answer may still be on its way.
    if (transport_->answers_within_send() && !inbox_->answered(slot))
        inbox_->fail(slot, "the server's answer held no result");
    co_return co_await inbox_->wait(slot);
}

// Has no id and so no slot: a send failure is thrown directly to the caller.
asio::awaitable<void> McpConnection::notify(std::string method) {
    json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    co_await transport_->send(message.dump(), nullptr);
}

// The transport starts with its inbox before the first message goes out, and the connection is
// returned only after the server has answered `initialize` and been sent the notification that
// follows.
asio::awaitable<std::shared_ptr<McpConnection>> McpConnection::open(std::unique_ptr<McpTransport> transport) {
    auto inbox = std::make_shared<McpInbox>();
    transport->start(inbox);
    auto connection = std::make_shared<McpConnection>(std::move(transport), inbox);
    try {
        json params = {{"protocolVersion", kMcpProtocolVersion},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "corvane"}, {"version", "0.1.0"}}}};
        json result = co_await connection->request("initialize", std::move(params));
        if (!result.is_object()) throw Error("the server's answer to initialize is not an object");
        co_await connection->notify("notifications/initialized");
    } catch (...) {
        // Not handed out: whatever the server started ends now.
        connection->close();
        throw;
    }
    co_return connection;
}

// The most pages of tools one listing reads.
constexpr size_t kMaxToolPages = 1000;

// Follows `nextCursor` until it is missing or not a string. Cursors "a", "b", "a" throw after the
// third page, and the tools gathered so far are lost with the exception.
asio::awaitable<std::vector<McpTool>> McpConnection::list_tools() {
    std::vector<McpTool> tools;
    std::optional<std::string> cursor;
    std::set<std::string> cursors;  // a server that hands out a cursor again would be asked for ever
    for (;;) {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        json page = co_await request("tools/list", std::move(params));
        if (!page.is_object() || !page.contains("tools") || !page["tools"].is_array())
            throw Error("the server's tool list is not a list");
        for (const json& t : page["tools"]) {
            // An entry without a string name is skipped and the listing goes on; a malformed
            // description or schema just leaves that field at its default.
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
            McpTool tool;
            tool.name = t["name"].get<std::string>();
            if (auto d = t.find("description"); d != t.end() && d->is_string()) tool.description = d->get<std::string>();
            if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) tool.input_schema = *s;
            tools.push_back(std::move(tool));
        }
        auto next = page.find("nextCursor");
        if (next == page.end() || !next->is_string()) break;
        cursor = next->get<std::string>();
        if (!cursors.insert(*cursor).second || cursors.size() > kMaxToolPages)
            throw Error("the server's tool list does not end");
    }
    co_return tools;
}

// A JSON-RPC error throws, whereas a failure the tool itself reports comes back as a normal result
// with `is_error` set. Missing or mistyped optional fields are left unset.
asio::awaitable<McpCallResult> McpConnection::call_tool(std::string name, std::optional<json> arguments) {
    json params = {{"name", std::move(name)}};
    if (arguments) params["arguments"] = std::move(*arguments);
    json answer = co_await request("tools/call", std::move(params));
    if (!answer.is_object()) throw Error("the server's answer to the call is not an object");
    McpCallResult result;
    if (auto c = answer.find("content"); c != answer.end() && c->is_array())
        for (const json& item : *c) result.content.push_back(item);
    if (auto s = answer.find("structuredContent"); s != answer.end() && !s->is_null()) result.structured_content = *s;
    if (auto e = answer.find("isError"); e != answer.end() && e->is_boolean()) result.is_error = e->get<bool>();
    co_return result;
}

}  // namespace corvane

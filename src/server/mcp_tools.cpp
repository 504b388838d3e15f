// The four tools of the node's MCP endpoint: list_agents, ask_agent, list_chats and read_chat.
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "core/record/members.hpp"
#include "core/common/blocking.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn.hpp"
#include "server/mcp_server.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr uint64_t kDefaultChats = 20;
constexpr uint64_t kDefaultMessages = 40;

json property(std::string_view type, std::string_view description = {}) {
    json p{{"type", type}};
    if (!description.empty()) p["description"] = description;
    return p;
}

json build_tool_list() {
    json list_chats_limit = property("integer");
    list_chats_limit["default"] = kDefaultChats;
    json read_chat_last = property("integer", "Only the last N messages.");
    read_chat_last["default"] = kDefaultMessages;
    auto tool = [](std::string_view name, std::string_view description, json schema) {
        return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
    };
    return json::array({
        tool("list_agents", "The person's agents: name, slug, role and what each is for. Use the slug with ask_agent.",
             json{{"type", "object"}, {"properties", json::object()}}),
        tool("ask_agent",
             "Send a message to one agent and get its reply. The agent answers with its own instructions, tools, "
             "permissions and memory, as it would in the app. Give chat_id to continue an earlier chat; otherwise a "
             "new chat is started and its id comes back with the reply.",
             json{{"type", "object"},
                  {"properties",
                   {{"agent", property("string", "The agent's slug, from list_agents.")},
                    {"message", property("string")},
                    {"chat_id", property("string", "A chat to continue, from an earlier reply or list_chats.")}}},
                  {"required", json::array({"agent", "message"})}}),
        tool("list_chats", "The chats with an agent (or all agents): id, title, when last used.",
             json{{"type", "object"}, {"properties", {{"agent", property("string")}, {"limit", list_chats_limit}}}}),
        tool("read_chat", "The messages of one chat, newest last.",
             json{{"type", "object"},
                  {"properties", {{"chat_id", property("string")}, {"last", read_chat_last}}},
                  {"required", json::array({"chat_id"})}}),
    });
}

// The listing text: the rows as one JSON array, indented by two spaces.
std::string listing(const json& rows) { return rows.dump(2, ' ', false, json::error_handler_t::replace); }

json list_agents_rows(const AppPaths& paths) {
    json rows = json::array();
    std::vector<AgentEntry> agents;
    try {
        agents = scan_agents(paths);
    } catch (const std::exception&) {
        return rows;  // a folder that cannot be read lists nothing
    }
    for (const AgentEntry& agent : agents)
        rows.push_back(json{{"name", agent.spec.name}, {"role", agent.spec.role}, {"slug", agent.slug}});
    return rows;
}

json list_chats_rows(const ChatStore& store, const std::string& agent, uint64_t limit) {
    json rows = json::array();
    if (limit == 0) return rows;
    std::vector<Session> chats;
    try {
        chats = store.list_sessions(agent.empty() ? std::nullopt : std::optional<std::string>(agent), limit);
    } catch (const std::exception& e) {
        spdlog::warn("listing the chats for an MCP client: {}", e.what());
        return rows;
    }
    for (const Session& chat : chats)
        rows.push_back(json{{"agent", chat.agent},
                            {"chat_id", chat.id},
                            {"title", chat.title},
                            {"updated_at", rfc3339(chat.updated_at)}});
    return rows;
}

// The text messages among the chat's last `last` messages. Throws the store's failure.
json read_chat_rows(const ChatStore& store, const std::string& chat_id, uint64_t last) {
    std::vector<ChatMessage> messages = store.list_messages(chat_id);
    const std::size_t first = messages.size() > last ? messages.size() - last : 0;
    json rows = json::array();
    for (std::size_t i = first; i < messages.size(); ++i) {
        const ChatMessage& m = messages[i];
        if (m.kind != "text") continue;
        rows.push_back(json{{"at", rfc3339(m.created_at)}, {"role", role_text(m.role)}, {"text", m.content}});
    }
    return rows;
}

// Removes the chat when it holds no message; a store that fails leaves it (logged).
void forget_unused_chat(const ChatStore& store, const std::string& chat_id) {
    try {
        if (store.message_count_and_last(chat_id).first == 0) store.delete_session(chat_id);
    } catch (const std::exception& e) {
        spdlog::warn("removing the unused chat {}: {}", chat_id, e.what());
    }
}

// What a turn gave once its events have ended: its texts joined, and the last error event's message.
struct TurnReply {
    std::string text;
    std::optional<std::string> last_error;
};

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TurnReply)>;

// Reads the turn's events to their end and leaves the reply in `done`. It runs as a task of its own,
// so that the turn goes on to its end and the chat keeps the whole exchange when the caller leaves.
asio::awaitable<void> drain_turn(EventReceiver events, std::shared_ptr<ReplyChannel> done) {
    TurnReply reply;
    while (auto event = co_await events.next()) {
        if (const auto* piece = std::get_if<TextEvent>(&*event)) reply.text += piece->text;
        else if (const auto* error = std::get_if<ErrorEvent>(&*event)) reply.last_error = error->message;
    }
    done->try_send(boost::system::error_code{}, std::move(reply));
}

asio::awaitable<json> ask_agent(const McpCall& call, const json& id, const json& args) {
    const std::string agent = member_text(args, "agent");
    std::string message = member_text(args, "message");
    if (agent.empty() || message.empty()) co_return tool_text_result(id, "agent and message are both needed.", true);
    std::string chat_id = member_text(args, "chat_id");

    EventReceiver events;
    std::optional<std::string> failure;
    bool opened_here = false;
    try {
        if (chat_id.empty()) {
            std::optional<std::string> no_project;
            std::optional<ModelRef> no_model;
            std::optional<std::string> title = "From " + call.label;
            const Session chat = co_await open_new_chat(call.state, *call.blocking, agent, no_project, title, no_model);
            chat_id = chat.id;
            opened_here = true;
        }
        std::vector<std::string> no_attachments;
        events = co_await run_agent_on_chat(call.state, call.blocking, chat_id, std::move(message), std::move(no_attachments));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // A chat opened for this call whose turn never began holds nothing: it goes, so that a failed
        // call leaves no empty chat behind in the person's list.
        if (opened_here) {
            auto forget = [state = call.state, chat_id] { forget_unused_chat(state->chat_store, chat_id); };
            co_await run_blocking(*call.blocking, std::move(forget));
        }
        co_return tool_text_result(id, *failure, true);
    }

    const auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<ReplyChannel>(executor, 1);
    asio::co_spawn(executor, drain_turn(std::move(events), done), asio::detached);
    auto [ec, reply] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tool_text_result(id, ec.message(), true);
    if (reply.last_error && reply.text.empty()) co_return tool_text_result(id, *reply.last_error, true);
    json content = json::array({json{{"type", "text"}, {"text", reply.text}}});
    json structured{{"chat_id", chat_id}, {"reply", reply.text}};
    co_return rpc_result(id, json{{"content", std::move(content)},
                                  {"isError", false},
                                  {"structuredContent", std::move(structured)}});
}

}  // namespace

const json& mcp_tool_list() {
    static const json tools = build_tool_list();
    return tools;
}

http::asio::awaitable<json> call_endpoint_tool(const McpCall& call, const json& id, const json& params) {
    const std::string name = member_text(params, "name");
    static const json no_arguments;
    const json& args = params.is_object() && params.contains("arguments") ? params["arguments"] : no_arguments;
    EngineState& state = *call.state;

    if (name == "list_agents") {
        auto job = [paths = state.app_paths] { return listing(list_agents_rows(paths)); };
        co_return tool_text_result(id, co_await run_blocking(*call.blocking, std::move(job)), false);
    }
    if (name == "list_chats") {
        auto job = [&state, agent = member_text(args, "agent"), limit = member_count(args, "limit").value_or(kDefaultChats)] {
            return listing(list_chats_rows(state.chat_store, agent, limit));
        };
        co_return tool_text_result(id, co_await run_blocking(*call.blocking, std::move(job)), false);
    }
    if (name == "read_chat") {
        auto job = [&state, chat_id = member_text(args, "chat_id"), last = member_count(args, "last").value_or(kDefaultMessages)] {
            try {
                return std::pair(listing(read_chat_rows(state.chat_store, chat_id, last)), false);
            } catch (const std::exception& e) {
                return std::pair(std::string(e.what()), true);
            }
        };
        auto [text, failed] = co_await run_blocking(*call.blocking, std::move(job));
        co_return tool_text_result(id, text, failed);
    }
    if (name == "ask_agent") co_return co_await ask_agent(call, id, args);
    co_return rpc_error(id, kRpcInvalidParams, "Unknown tool: " + name);
}

}  // namespace corvane

#include "server/api/handlers/chats.hpp"

#include <chrono>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "core/chat/chat_forward.hpp"
#include "core/chat/chat_home.hpp"
#include "core/chat/chat_list.hpp"
#include "core/chat/ratings.hpp"
#include "core/store/missing_chat.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/record/json_body.hpp"
#include "core/providers/model_ref.hpp"
#include "core/record/query.hpp"
#include "core/turn/model_choice.hpp"
#include "core/team/agents.hpp"
#include "core/team/projects.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/chat_forward.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

std::string chat_id_of(const http::Request& request) { return std::string(request.param("id")); }

// The chat's row here; nothing for an id that is not in the store's form (it names no chat).
std::optional<Session> stored_chat(const ChatStore& store, const std::string& chat_id) {
    if (!is_uuid_form(chat_id)) return std::nullopt;
    return store.get_session(chat_id);
}

}  // namespace

// ---- reading --------------------------------------------------------------------------------------

namespace {

constexpr int64_t kMostPerPage = 1000;

// The page the query asks for; none for the whole list. Throws Error (400) for a page not in form.
std::optional<ListPage> asked_page(const SessionsQuery& query) {
    if (!query.limit) {
        if (query.before) throw Error("before is the next of an earlier page and comes with a limit", 400);
        return std::nullopt;
    }
    if (*query.limit < 1 || *query.limit > kMostPerPage)
        throw Error("limit must be a whole number from 1 to " + std::to_string(kMostPerPage), 400);
    ListPage page{.limit = *query.limit, .after = std::nullopt};
    if (query.before) {
        page.after = read_place(*query.before);
        if (!page.after) throw Error("before must be the next of an earlier page", 400);
    }
    return page;
}

}  // namespace

// The whole list as an array, or with `limit` one page of it: {"chats": [...], "next": <the
// `before` of the page after, or null after the last>}.
http::Answer get_chats(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request) {
    auto query = read_query<SessionsQuery>(request.query);
    const std::optional<ListPage> page = asked_page(query);
    const std::string own_id = (co_await node_settings(*engine)).id;
    std::set<std::string> offered =
        (co_await offered_model_keys(engine, true, FirstListWait::none)).value_or(std::set<std::string>());
    auto read = [node, engine, agent = query.agent, page, offered = std::move(offered), own_id] {
        return node->chat_list.get(engine, agent, page, offered, own_id, chat_list_text);
    };
    std::shared_ptr<const ListText> text = co_await run_blocking(*node->blocking, std::move(read));

    // Each computer's name and state asked once per request: many chats may share a home.
    std::vector<HomeState> homes(text->homes.size());
    std::map<std::string, HomeState> asked;
    for (size_t k = 0; k < homes.size(); ++k) {
        const std::string& home = text->homes[k].node;
        auto [it, fresh] = asked.try_emplace(home);
        if (fresh) {
            it->second.name = co_await engine->account_nodes->account_node_names(home);
            it->second.online = co_await engine->account_nodes->is_account_node(home);
        }
        homes[k] = it->second;
    }
    std::string chats = chat_list_answer(*text, homes);
    if (!page) co_return http::text_response(200, std::move(chats), "application/json");
    std::string out = "{\"chats\":";
    out += chats;
    out += ",\"next\":";
    out += text->next ? nlohmann::json(*text->next).dump() : "null";
    out += '}';
    co_return http::text_response(200, std::move(out), "application/json");
}

http::Answer get_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request) {
    auto job = [engine, chat_id = chat_id_of(request)]() -> std::optional<SessionRow> {
        if (!is_uuid_form(chat_id)) return std::nullopt;
        auto rows = engine->chat_store.export_session({chat_id});
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    };
    std::optional<SessionRow> row = co_await run_blocking(*node->blocking, std::move(job));
    if (!row) co_return http::empty_response(404);
    co_return http::text_response(200, serialize_session_row(*row), "application/json");
}

http::Answer get_chat_messages(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request) {
    const std::string chat_id = chat_id_of(request);
    ChatPlace place = co_await locate_chat(engine, *node->blocking, chat_id, FirstListWait::none);
    if (place.home) {
        // Awaited on its own line: a co_await inside && is unsafe with this compiler.
        const bool online = co_await engine->account_nodes->is_account_node(*place.home);
        std::optional<nlohmann::json> theirs;
        if (online) theirs = co_await messages_from_chat_computer(engine, *place.home, chat_id);
        if (theirs) co_return http::json_response(*theirs);
    }
    auto job = [engine, chat_id]() -> std::vector<MessageRow> {
        if (!is_uuid_form(chat_id)) return {};
        return engine->chat_store.export_session_messages(chat_id);
    };
    std::vector<MessageRow> rows = co_await run_blocking(*node->blocking, std::move(job));
    co_return http::text_response(200, message_rows_answer(std::move(rows)), "application/json");
}

// ---- creating -------------------------------------------------------------------------------------

namespace {

// The request that makes the chat on `home`, which then serves it.
ChatHomeCall new_chat_call(const std::string& home, const CreateSession& body) {
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return ChatHomeCall{.home = home,
                        .agent = body.agent,
                        .method = "POST",
                        .path = "/api/sessions",
                        .headers = {{"content-type", "application/json"}},
                        .body = nlohmann::json{{"agent", body.agent},
                                               {"model", text_or_null(body.model)},
                                               {"project", text_or_null(body.project)},
                                               {"title", text_or_null(body.title)}}
                                    .dump(),
                        .fails_from = 500,
                        .retry_after_sync = true};
}

}  // namespace

http::Answer create_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CreateSession body,
                         http::Request&) {
    NewChatHome where = co_await computer_for_new_chat(engine, *node->blocking, body.agent, body.model);
    body.model = std::move(where.model);
    if (where.home) {
        ChatHomeCall call = new_chat_call(*where.home, body);
        ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
        if (there.away) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
        ReadReply made = co_await take_new_chat_reply(engine, *node->blocking, *where.home, std::move(*there.reply));
        sync_after_change(node);
        co_return http::text_response(made.status, std::move(made.body), "application/json");
    }
    std::optional<std::string> project = body.project;
    if (project && project->empty()) project.reset();
    std::optional<ModelRef> model;
    if (body.model) model = split_model_ref(*body.model);
    Session chat = co_await open_new_chat(engine, *node->blocking, body.agent, std::move(project), body.title, model);
    co_return http::text_response(200, session_entry_json(chat).dump(), "application/json");
}

// ---- changing -------------------------------------------------------------------------------------

http::Answer rename_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, TitleBody body,
                         http::Request& request) {
    const std::string title(trim_whitespace(body.title));
    if (title.empty()) throw Error("empty title", 400);
    auto job = [engine, chat_id = chat_id_of(request), title] {
        // An id that names no chat changes nothing, as a missing row does.
        if (is_uuid_form(chat_id)) engine->chat_store.set_session_title(chat_id, title);
    };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

http::Answer switch_chat_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SwitchModel body,
                               http::Request& request) {
    const std::string chat_id = chat_id_of(request);
    const std::string own_id = (co_await node_settings(*engine)).id;
    std::string ref = body.model;
    std::string home;  // the computer that serves the chat from now on; "" for the ordinary rules
    if (auto pinned = pinned_model(ref)) {
        if (!pinned->cut) throw Error("model must be provider/model", 400);
        ref = pinned->model;
        if (pinned->node_id != own_id) home = pinned->node_id;
    }
    // Refused before anything is stored, pinned or not.
    std::optional<ModelRef> model = split_model_ref(ref);
    if (!model) throw Error("model must be provider/model", 400);
    auto read = [engine, chat_id] { return stored_chat(engine->chat_store, chat_id); };
    std::optional<Session> chat = co_await run_blocking(*node->blocking, std::move(read));
    // Where the chat has a row here, its agent must be allowed the model (locality judged only for
    // providers known here); a chat pinned to another computer may have no row here yet.
    if (!chat && home.empty()) throw Error(kNoSuchSession, 400);
    if (chat) co_await agent_may_use_model(engine, *node->blocking, chat->agent, *model);
    // Where the chat lives is part of the switch (a pin sends its turns to that computer, none brings
    // them back here): a failed write of it fails the request before the model is changed.
    auto store = [engine, chat_id, home, model = *model, has_row = chat.has_value()] {
        engine->chat_store.kv_set("chat.home." + chat_id, home);
        if (has_row) engine->chat_store.set_session_model(chat_id, model);
    };
    co_await run_blocking(*node->blocking, std::move(store));
    if (!home.empty()) sync_after_change(node);
    co_return http::ok_response();
}

http::Answer move_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, MoveBody body,
                       http::Request& request) {
    auto job = [engine, chat_id = chat_id_of(request), body = std::move(body)]() -> nlohmann::json {
        std::optional<Session> chat;
        try {
            chat = stored_chat(engine->chat_store, chat_id);
        } catch (const std::exception&) {
            // Answered as a chat that is not there.
        }
        if (!chat) throw Error(kChatNotFound, 400);
        std::optional<AgentEntry> agent;
        try {
            agent = load_agent(engine->app_paths, body.agent);
        } catch (const std::exception&) {
            // The caller named the agent: one that does not load (missing or broken) is not there for it.
            throw Error("That agent was not found.", 400);
        }
        std::optional<std::string> target;
        if (body.project && !body.project->empty()) {
            bool found = false;
            try {
                for (const ProjectEntry& p : list_projects(*agent)) found = found || p.slug == *body.project;
            } catch (const std::exception&) {
                found = false;  // projects that cannot be listed hold none to move the chat to
            }
            if (!found) throw Error("That project does not belong to " + agent->spec.name + ".", 400);
            target = body.project;
        }
        if (chat->agent == body.agent && chat->project == target) return {{"ok", true}, {"unchanged", true}};
        engine->chat_store.move_session(chat->id, body.agent, target);
        return {{"agent", body.agent}, {"ok", true}, {"project", target ? nlohmann::json(*target) : nlohmann::json()}};
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer delete_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request) {
    auto query = read_query<DeleteSessionQuery>(request.query);
    auto job = [engine, chat_id = chat_id_of(request), forever = query.forever]() -> std::string {
        std::optional<Session> chat;
        try {
            chat = stored_chat(engine->chat_store, chat_id);
        } catch (const std::exception&) {
            // Deleted for good below, so that the deletion reaches the other computers all the same.
        }
        if (chat && !forever) return trash_chat(engine->app_paths.account_dir, engine->chat_store, chat_id).summary;
        engine->chat_store.delete_session(chat_id);
        return std::string();
    };
    std::string summary = co_await run_blocking(*node->blocking, std::move(job));
    sync_after_change(node);
    co_return http::json_response(nlohmann::json{{"ok", true}, {"summary", summary}});
}

// ---- whose files a chat works on ------------------------------------------------------------------

http::Answer get_files_on(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request) {
    const std::string chat_id = chat_id_of(request);
    const NodeConfig me = co_await node_settings(*engine);
    struct Stored {
        std::optional<std::string> origin;
        bool here = true;
    };
    auto read = [engine, chat_id]() {
        Stored s;
        if (!is_uuid_form(chat_id)) return s;
        try {
            s.origin = engine->chat_store.session_origin_node(chat_id);
        } catch (const std::exception&) {
            // Not known where it came from: answered as a chat of this computer.
        }
        try {
            s.here = engine->chat_store.kv_get("files.on." + chat_id) != std::optional<std::string>("origin");
        } catch (const std::exception&) {
            s.here = true;  // not known: the files count as held here, as for a chat of this computer
        }
        return s;
    };
    Stored stored = co_await run_blocking(*node->blocking, std::move(read));
    bool not_elsewhere = !stored.origin || stored.origin->empty() || *stored.origin == me.id;
    if (!not_elsewhere) not_elsewhere = co_await engine->account_nodes->node_is_phone(*stored.origin);
    if (not_elsewhere) co_return http::json_response(nlohmann::json{{"elsewhere", false}});
    const std::string origin_name = co_await engine->account_nodes->account_node_names(*stored.origin);
    co_return http::json_response(nlohmann::json{{"elsewhere", true},
                                                 {"here", stored.here},
                                                 {"here_name", me.name},
                                                 {"origin", *stored.origin},
                                                 {"origin_name", origin_name}});
}

http::Answer set_files_on(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, FilesOn body,
                          http::Request& request) {
    const std::string value = body.where == "here" ? "here" : "origin";
    auto job = [engine, chat_id = chat_id_of(request), value] { engine->chat_store.kv_set("files.on." + chat_id, value); };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(nlohmann::json{{"here", value == "here"}, {"ok", true}});
}

// ---- ratings --------------------------------------------------------------------------------------

http::Answer get_chat_ratings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    auto job = [engine, chat_id = chat_id_of(request)] { return chat_ratings(engine->chat_store, chat_id); };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

// The routes of this area.
void add_chats_routes(NodeRoutes& routes) {
    routes.get("/api/sessions", get_chats, fails_400);
    routes.get("/api/sessions/:id", get_chat, fails_400);
    routes.del("/api/sessions/:id", delete_chat, fails_400);
    routes.get("/api/sessions/:id/messages", get_chat_messages, fails_400);
    routes.post<TitleBody>("/api/sessions/:id/title", rename_chat, fails_400);
    routes.post<MoveBody>("/api/sessions/:id/move", move_chat, fails_400);
    routes.get("/api/sessions/:id/files-on", get_files_on);
    routes.post<FilesOn>("/api/sessions/:id/files-on", set_files_on, fails_400);
    routes.get("/api/sessions/:id/ratings", get_chat_ratings);
    // Chats served here or passed on to the computer that serves them.
    routes.post<CreateSession>("/api/sessions", create_chat, fails_400);
    routes.post<SwitchModel>("/api/sessions/:id/model", switch_chat_model, fails_400);
}

}  // namespace corvane

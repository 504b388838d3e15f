#include "server/api/handlers/skills.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/chat/chat_skill.hpp"
#include "core/store/missing_chat.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/record/json_body.hpp"
#include "core/team/agents.hpp"
#include "core/team/skills.hpp"
#include "core/turn/model_choice.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/answer_records.hpp"
#include "core/record/record_io.hpp"
#include "server/api/records/node_answers.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

bool has(const Texts& list, std::string_view entry) { return std::find(list.begin(), list.end(), entry) != list.end(); }

bool may_use(const AgentEntry& agent, const std::string& skill) {
    const Texts& tools = agent.spec.tools;
    return has(tools, "*") || has(tools, "skill:*") || has(tools, "skill:" + skill);
}

// The engine settings after a skill changed; a failed reload leaves the settings as they were.
asio::awaitable<void> reload_after_skill_change(std::shared_ptr<NodeContext> node) {
    auto engine = current_engine_state(node->handle);
    try {
        co_await reload_engine_settings(engine, *node->blocking);
    } catch (const std::exception& e) {
        // The skill is saved either way; the settings are read again at the next change.
        spdlog::warn("reloading the settings after a skill change: {}", e.what());
    }
}

// What the chat-to-skill route reads before it asks the model.
struct ChatForSkill {
    Session chat;
    AgentEntry agent;
    std::string transcript;
    fs::path file;  // where SKILL.md goes
};

}  // namespace

Texts synced_skill_grants(const Texts& tools, const std::string& name, const std::optional<std::string>& original,
                          bool granted) {
    const std::string grant = "skill:" + name;
    const std::optional<std::string> old = original ? std::optional<std::string>("skill:" + *original) : std::nullopt;
    Texts out;
    for (const std::string& t : tools)
        if (t != grant && t != old) out.push_back(t);
    if (granted && !has(out, "*") && !has(out, "skill:*")) out.push_back(grant);
    return out;
}

http::Answer list_skills(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto job = [engine] {
        std::vector<AgentEntry> agents;
        try {
            agents = scan_agents(engine->app_paths);
        } catch (const std::exception& e) {
            // Skills are still listed; no agent is shown as using them.
            spdlog::warn("listing agents for the skills: {}", e.what());
        }
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const SkillEntry& skill : list_shared_skills(engine->app_paths)) {
            SkillListEntry entry{{}, skill.description, utf8_lossy(skill.dir.native()), skill.name, skill.source};
            for (const AgentEntry& a : agents)
                if (may_use(a, skill.name)) entry.agents.push_back(a.slug);
            out.push_back(record_to_json(entry));
        }
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer get_skill(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request) {
    auto job = [engine, name = std::string(request.param("name"))] { return read_skill(engine->app_paths, name); };
    SkillText skill = co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(record_to_json(skill));
}

http::Answer save_skill_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SkillSave body,
                              http::Request&) {
    auto job = [engine, body = std::move(body)] {
        save_skill(engine->app_paths, body.original, body.name, body.description, body.body);
        const std::string name(trim_whitespace(body.name));
        for (const AgentEntry& agent : scan_agents(engine->app_paths)) {
            const bool granted = has(body.agents, agent.slug);
            // Changed as it is now, so an edit saved since the scan is kept and an agent deleted
            // since is not made again.
            update_agent_spec(engine->app_paths, agent.slug, [&](AgentSpec& spec) {
                Texts tools = synced_skill_grants(spec.tools, name, body.original, granted);
                if (tools == spec.tools) return false;
                spec.tools = std::move(tools);
                return true;
            });
        }
    };
    co_await run_blocking(*node->blocking, std::move(job));
    co_await reload_after_skill_change(node);
    co_return http::ok_response();
}

http::Answer delete_skill(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request) {
    auto job = [engine, name = std::string(request.param("name"))] { return trash_skill(engine->app_paths, name); };
    Item item = co_await run_blocking(*node->blocking, std::move(job));
    co_await reload_after_skill_change(node);
    co_return http::json_response(record_to_json(TrashedAnswer{std::nullopt, true, item.summary}));
}

http::Answer import_skills_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ImportFolder body, http::Request&) {
    auto job = [engine, path = std::move(body.path)] { return import_skills(engine->app_paths, path); };
    std::vector<std::string> names = co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(record_to_json(NamesAnswer{std::move(names)}));
}

http::Answer skill_from_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SkillFromChat body,
                             http::Request& request) {
    // A skill made from a chat is named by its short name, which keeps the letters of every script.
    // Its folder is that name's name_slug; a name without one (in Cyrillic, or "Звіт 2026", whose
    // slug would be its digits alone) takes the first free folder of "skill", "skill-2", ..., and
    // another skill of that name there is refused as a folder of that name is.
    const std::string name = slugify_keeping_scripts(body.name);
    if (name.empty()) throw Error("skill name is empty", 400);
    const std::string slug = new_name_slug(body.name);

    auto gather = [engine, chat_id = std::string(request.param("id")), name, slug, shared = body.shared] {
        std::optional<Session> chat;
        if (is_uuid_form(chat_id)) chat = engine->chat_store.get_session(chat_id);
        if (!chat) throw Error(kNoSuchChat);
        AgentEntry agent = load_agent(engine->app_paths, chat->agent);
        std::string transcript = chat_transcript(engine->chat_store.list_messages(chat_id));
        const fs::path skills = shared ? engine->app_paths.account_dir / "skills" : agent.dir / "skills";
        std::string folder = slug;
        if (folder.empty()) {
            const std::string_view scope = shared ? "shared" : "agent";
            for (const SkillEntry& skill : collect_skills(engine->app_paths, agent))
                if (skill.source == scope && skill.name == name)
                    throw Error("A skill named " + name + " already exists.", 409);
            folder = first_free_slug("skill", [&](const std::string& s) { return exists_itself(skills / s); });
        }
        // A skill already there is never written over.
        if (exists_itself(skills / folder / "SKILL.md"))
            throw Error("A skill folder named " + folder + " already exists.", 409);
        return ChatForSkill{std::move(*chat), std::move(agent), std::move(transcript), skills / folder / "SKILL.md"};
    };
    ChatForSkill found = co_await run_blocking(*node->blocking, std::move(gather));

    ProviderPtr provider;
    {
        auto registry = co_await engine->provider_registry.read();
        if (*registry) provider = find_provider(**registry, found.chat.model.provider);
    }
    if (!provider) throw Error(provider_disabled_error(found.chat.model.provider).what(), 400);
    ChatRequest ask = skill_request(found.chat.model.model, name, body.notes, found.transcript);
    auto start = provider->chat(std::move(ask));
    ChatStreamPtr stream = co_await std::move(start);
    std::string answer;
    for (;;) {
        auto next = stream->next();
        std::optional<ChatEvent> event = co_await std::move(next);
        if (!event) break;
        if (auto* text = std::get_if<TextEvent>(&*event)) answer += text->text;
        else if (auto* error = std::get_if<ErrorEvent>(&*event)) throw Error(error->message, 400);
    }
    std::string text = skill_file_text(clean_skill_answer(answer), name, found.agent.spec.name);

    // The model's answer can take minutes, in which the agent may have been edited or deleted: it is
    // read again here, never written back as it was before.
    auto write = [engine, found, text, name, shared = body.shared] {
        if (!shared && !exists_itself(found.agent.dir / "agent.toml"))
            throw Error(found.agent.spec.name + " was deleted while the skill was being made, so the skill is not saved.",
                        409);
        if (exists_itself(found.file))
            throw Error("A skill folder named " + utf8_lossy(found.file.parent_path().filename().native()) +
                            " already exists.",
                        409);
        create_dirs(found.file.parent_path());
        write_file_atomic_fresh(found.file, text, 0644);
        if (!shared) return give_agent_skill(engine->app_paths, found.agent.slug, name);
        // A shared skill is given to no agent here.
        const std::optional<AgentEntry> agent = agent_if_loads(engine->app_paths, found.agent.slug);
        return agent && may_use(*agent, name);
    };
    const bool granted = co_await run_blocking(*node->blocking, std::move(write));
    co_await reload_after_skill_change(node);
    co_return http::json_response(
        record_to_json(SkillMadeAnswer{name, true, utf8_lossy(found.file.native()), std::move(text), granted}));
}

// The routes of this area.
void add_skills_routes(NodeRoutes& routes) {
    routes.post<SkillFromChat>("/api/sessions/:id/skill", skill_from_chat, fails_400);
    // Skills.
    routes.get("/api/skills", list_skills, fails_400);
    routes.post<SkillSave>("/api/skills", save_skill_route, fails_400);
    routes.post<ImportFolder>("/api/skills/import", import_skills_route, fails_400);
    routes.get("/api/skills/:name", get_skill, fails_400);
    routes.del("/api/skills/:name", delete_skill, fails_400);
}

}  // namespace corvane

/*
 * Answers a question in a shared chat by running the agent's turn in a local mirror chat, then
 * posting the reply or holding it for the person. start_shared_answer claims the chat and spawns
 * the job; the job runs answer_in_shared_chat and reports its end, failed or not. The store links
 * shared chat and mirror and keeps the highest message number the mirror has been shown, from
 * which the next answer reads on. Pending approvals and held replies go through the engine's
 * shared_answers, under the shared chat's id rather than the mirror's.
 */
#include "core/turn/shared_chat_answer.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/state/default_choices.hpp"
#include "core/state/model_lists.hpp"
#include "core/state/state.hpp"
#include "core/people/held_replies.hpp"
#include "core/people/shared_answers.hpp"
#include "core/people/shared_chats.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/turn/entries.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn_events.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The mirror chat of the agent in the shared chat, made (with its two links) when there is none or
// its chat is gone. Gives its id.
asio::awaitable<std::string> mirror_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         const AgentEntry& agent, const SharedChat& chat) {
    ChatStore store = engine->chat_store;
    // An empty id counts as no mirror, like a missing key. The closure owns copies of the store
    // and the key because it runs on the pool.
    auto find = [store, key = shared_mirror_key(chat.id, agent.slug)]() -> std::optional<std::string> {
        std::optional<std::string> id = store.kv_get(key);
        if (!id || id->empty()) return std::nullopt;
        try {
            if (store.get_session(*id)) return id;
        } catch (const std::exception&) {
            // A chat that cannot be read counts as gone: a new mirror takes its place.
        }
        return std::nullopt;
    };
    std::optional<std::string> found = co_await run_blocking(*blocking, std::move(find));
    if (found) co_return *found;

    // The kept lists, a service's first one waited for as long as one listing may take: a service
    // that never answers costs that wait, never the answer.
    ModelListRead read;
    read.first_wait = engine->model_lists->timings.list_limit;
    const std::vector<ProviderModel> models = (co_await known_models(engine, read)).models;
    const ModelRef fallback = co_await default_model_for_new_chat(engine, *blocking);
    std::optional<ModelRef> model = choose_mirror_model(agent.spec.default_model, fallback, models);
    // Checked before the chat is opened, so a device without a usable model is not left with an
    // empty mirror.
    if (!model)
        throw Error("This device has no model " + agent.spec.name + " can use. Add one under Settings › Models.");
    std::optional<std::string> title = "Shared: " + chat.title;
    std::optional<std::string> no_project;
    std::string slug = agent.slug;
    Session made = co_await open_new_chat(engine, *blocking, std::move(slug), std::move(no_project), std::move(title),
                                          std::move(model));
    // Both links need the new chat's id, so they follow its opening. One leads from the shared
    // chat and agent to the mirror, the other from the mirror back. If the first is not stored,
    // the next ask finds no mirror and opens another.
    auto link = [store, mirror = shared_mirror_key(chat.id, agent.slug), of = shared_mirror_of_key(made.id),
                 made_id = made.id, shared_id = chat.id] {
        store.kv_set(mirror, made_id);
        store.kv_set(of, shared_id);
    };
    co_await run_blocking(*blocking, std::move(link));
    co_return made.id;
}

// A missing seq, or one that is no whole number such as "7" or 7.5, counts as 0 instead of failing
// the answer.
int64_t seq_of(const json& entry) {
    const json* seq = json_member(entry, "seq");
    if (!seq) return 0;
    if (seq->is_number_integer()) return seq->get<int64_t>();
    if (seq->is_number_unsigned() && seq->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(seq->get<uint64_t>());
    return 0;
}

}  // namespace

asio::awaitable<void> answer_in_shared_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            AgentEntry agent, std::string chat_id, std::string question) {
    std::string asker;
    {
        auto config = co_await engine->config.read();
        asker = config->account.name.value_or(kYourOwner);
    }
    SharedListing listing = co_await list_shared_chats(engine, blocking);
    const SharedChat* listed = find_shared_chat(listing, chat_id);
    // Stops before a mirror is opened or a turn is run for a chat that is not in the listing.
    if (!listed) throw Error(kNotInThatChat);
    const SharedChat chat = *listed;

    const std::string mirror = co_await mirror_chat(engine, blocking, agent, chat);
    ChatStore store = engine->chat_store;
    auto read_seq = [store, key = shared_mirror_seq_key(mirror)] { return parse_mirror_seq(store.kv_get(key)); };
    const int64_t shown = co_await run_blocking(*blocking, std::move(read_seq));

    json read = co_await read_shared_messages(engine, blocking, chat.id, shown);
    json entries = read.contains("messages") ? read["messages"] : json::array();
    // Starts at the old mark, so it cannot go back: with 40 shown, entries 41 and 43 give 43, and
    // no entries leave 40. It has to be worked out before the entries are moved into the prompt
    // input below.
    int64_t max_seq = shown;
    for (const json& entry : entries) max_seq = std::max(max_seq, seq_of(entry));

    SharedPromptInput input{chat.title, asker, listing.me, agent.slug, chat.members, std::move(entries), question};
    std::string prompt = shared_answer_prompt(input);

    std::shared_ptr<SharedAnswerStates> states = engine->shared_answers;
    SharedTurnWatch watch;
    // An approval is listed from the moment the turn asks until a tool result with the same id
    // arrives. Both callbacks hold the shared state and the chat id by value.
    watch.approval = [states, chat_id](const ApprovalEvent& asked) {
        states->add_pending_approval(chat_id, asked.id, asked.tool_id, asked.name, asked.input);
    };
    watch.tool_result = [states, chat_id](const ToolResultEvent& result) {
        states->drop_pending_approval(chat_id, result.id);
    };
    std::string reply = co_await run_shared_chat_turn(engine, blocking, mirror, std::move(prompt), std::move(watch));

    // Written after the turn: one that throws leaves the old mark, and the next ask reads the same
    // messages again. It comes before the check for an empty reply, since the mirror has seen the
    // messages by then.
    auto write_seq = [store, key = shared_mirror_seq_key(mirror), max_seq] { store.kv_set(key, std::to_string(max_seq)); };
    co_await run_blocking(*blocking, std::move(write_seq));
    std::string text(trim_whitespace(reply));
    if (text.empty()) throw Error(agent.spec.name + " gave no answer.");

    auto read_model = [store, mirror]() -> std::string {
        try {
            std::optional<Session> row = store.get_session(mirror);
            return row ? row->model.provider + "/" + row->model.model : std::string();
        } catch (const std::exception&) {
            return {};  // the model is shown only: an unreadable chat leaves it empty
        }
    };
    std::string model = co_await run_blocking(*blocking, std::move(read_model));
    json body{{"text", std::move(text)}, {"agent", agent.slug}, {"agent_name", agent.spec.name}, {"model", std::move(model)}};

    auto full_send = [store, chat_id] { return is_full_send(store, chat_id); };
    const bool at_once = co_await run_blocking(*blocking, std::move(full_send));
    std::optional<std::string> post_error;
    if (at_once) {
        try {
            // A copy is posted because `body` is still needed for holding when the post fails.
            json posted = body;
            std::string kind = "agent";
            co_await post_shared_message(engine, blocking, chat, std::move(kind), std::move(posted));
            co_return;
        } catch (const std::exception& e) {
            // C++ allows no co_await inside a catch handler, so just the text is kept and the
            // holding happens after the block.
            post_error = e.what();  // the reply is held below, so that the person can send it again
        }
    }
    // Reached when the chat is not set to send at once, or when posting failed. Only a held reply
    // gets this id; the posted one goes out without it.
    body["id"] = new_uuid_v4();
    auto hold = [states, store, chat_id, body] { hold_reply(states->drafts, store, chat_id, body); };
    co_await run_blocking(*blocking, std::move(hold));
    // Thrown after the hold, so the failure is reported with the reply already kept. Without a
    // post error the job ends as a success and the reply waits.
    if (post_error) throw Error(*post_error);
}

asio::awaitable<void> shared_answer_job(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        AgentEntry agent, std::string chat, std::string question) {
    std::optional<std::string> failure;
    try {
        co_await answer_in_shared_chat(engine, blocking, std::move(agent), chat, std::move(question));
    } catch (const std::exception& e) {
        // The job's failure is shown by the held-replies route, not logged.
        failure = e.what();
    }
    // Runs after success and failure alike, with an empty `failure` for success; without it the
    // claim from begin_answer would stay. The stamp is raised afterwards, so whoever reacts to it
    // finds the finished state.
    engine->shared_answers->finish_answer(chat, std::move(failure));
    changes::raise_change_stamp();
}

void start_shared_answer(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                         asio::any_io_executor executor, const AgentEntry& agent, std::string chat, std::string text) {
    // The claim is made before the spawn, in the caller's own call. When it returns the name of an
    // agent already at work, this ask throws and starts nothing.
    if (std::optional<std::string> working = engine->shared_answers->begin_answer(chat, agent.spec.name))
        throw Error(*working + " is still answering. Wait for it, then ask again.");
    // The job takes its arguments by value, so the coroutine owns them after this function
    // returns. Being detached it has no one to throw to; failures travel through finish_answer.
    asio::co_spawn(executor, shared_answer_job(std::move(engine), std::move(blocking), agent, std::move(chat), std::move(text)),
                   asio::detached);
}

}  // namespace corvane

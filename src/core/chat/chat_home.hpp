// Where a chat is served. Every computer of the account holds a copy of every chat, but one
// computer serves its turns: the one that has the chat's model, whose files the chat works on, or
// where its agent lives. The chat routes locate the chat on every request; nothing of the decision
// is kept between requests.
//
// A store or file failure while locating counts as "not found" or "none": the chat is then served
// here. Locks of the engine state are held only to copy the node record.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/store/store_records.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
class ChatStore;

// The computer that holds the chat ("chat.home.<id>"); nothing when the entry is missing or empty or
// the store fails. Blocking.
std::optional<std::string> chat_home_node(const ChatStore& store, const std::string& chat_id);

// Whether finding where a chat is served may wait for a service's first model list, up to
// ModelLists::Timings::chat_first_wait: what acts on a chat (a send, a new chat, a forwarded call)
// does, and serves a chat here when some list is still unknown after it; a read of chats never
// waits, and takes the models known so far as the ones offered here.
enum class FirstListWait { bounded, none };

// The model keys ("<provider>/<model>") this computer's providers offer, as their kept model lists
// know them (core/state/model_lists.hpp). With a bounded wait, nothing while some service's first
// list is still unknown after it; without one, the keys known so far. Without `with_local` the local
// models are left out, and the models folder is not read.
boost::asio::awaitable<std::optional<std::set<std::string>>> offered_model_keys(
    std::shared_ptr<EngineState> engine, bool with_local = true, FirstListWait wait = FirstListWait::bounded);

// The "node" of the first model of the other computers (as list_models_elsewhere gives them) whose
// "key" ends with `suffix`; nothing when none matches or the first match names no computer.
std::optional<std::string> computer_offering(const std::vector<nlohmann::json>& elsewhere, std::string_view suffix);

// What find_chat_computer reads of one chat, gathered beforehand.
struct ChatHomeFacts {
    std::optional<std::string> chat_home;   // chat_home_node
    std::optional<std::string> origin;      // the row's origin computer
    std::optional<std::string> agent_home;  // the `home` of the chat's agent, when it loads
};

// The other computer that holds a chat whose model this computer does not offer; nothing for this
// computer. `elsewhere` is the models of the other computers ("key", "node"), or nothing when they
// are not to be asked. In order: the chat's home entry (it decides, also when it names this
// computer); for a chat of provider "local", the first other computer whose model key ends with
// "/local/<model>"; the chat's origin; the agent's home. A step that names this computer or an
// empty id names nothing.
std::optional<std::string> find_chat_computer(const std::string& own_id, const Session& row, const ChatHomeFacts& facts,
                                              const std::vector<nlohmann::json>* elsewhere);

// The facts of one chat, read in one go (the agent's folder included). Blocking.
ChatHomeFacts read_chat_home_facts(const EngineState& engine, const Session& row);

// Where a chat stands: this computer's row when it has one, and the other computer that serves it
// (nothing: this computer).
struct ChatPlace {
    std::optional<Session> row;
    std::optional<std::string> home;
};

// The other computer that serves a chat that exists here. When this computer offers the chat's
// model, the chat stays here unless its files-on choice is "origin" and its origin is another
// computer that is not a phone; otherwise find_chat_computer decides, asking the other computers'
// models.
boost::asio::awaitable<std::optional<std::string>> resolve_files_on(std::shared_ptr<EngineState> engine,
                                                                    BlockingPool& blocking, Session row);

// Blocking work of a caller, given this computer's row of the chat (nothing: none), done in the trip
// to the blocking pool that reads the row. It must not throw.
using BesideChatRow = std::function<void(const std::optional<Session>&)>;

// The row and the serving computer of a chat id: resolve_files_on for a chat with a row here, else
// its home entry. An id that is not in the store's id form is a chat that exists nowhere: no row,
// served here (and `beside` is not done).
boost::asio::awaitable<ChatPlace> locate_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                              std::string chat_id, FirstListWait wait = FirstListWait::bounded,
                                              BesideChatRow beside = {});

// A model reference pinned to a computer: "@<node id>/<provider>/<model>".
struct PinnedModel {
    bool cut = false;     // a slash follows the at sign
    std::string node_id;  // between the at sign and that slash
    std::string model;    // after that slash
};

// Nothing for a reference that does not begin with an at sign.
std::optional<PinnedModel> pinned_model(const std::string& ref);

// Where a new chat is made: the other computer that is to make it (nothing: this computer), and the
// model to ask for (a pinned reference loses its pin).
struct NewChatHome {
    std::optional<std::string> home;
    std::optional<std::string> model;
};

// For a new chat of the agent `agent_slug` with the body's `model` (nothing: the agent's default): a
// pinned model decides; else this computer when it offers the model; else, for a local model, the
// first other computer offering it; else the agent's home.
boost::asio::awaitable<NewChatHome> computer_for_new_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                          std::string agent_slug, std::optional<std::string> model);

// What the away answer says of the chat's computer.
struct AwayDetails {
    std::string home;       // its node id
    std::string home_name;  // its name in the account list, or "your computer"
    bool local_only = false;  // the chat's agent uses local models only
    std::string here_name;    // this computer's name
    std::string error;        // the sentence for the person
};

// The away details for the chat's computer `home` and the chat's agent (empty when there is no
// row here).
boost::asio::awaitable<AwayDetails> chat_away_details(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                      std::string home, std::string agent_slug);

// The away answer's body: away, error, here_name, home, home_name, local_only (sorted).
nlohmann::json away_json(const AwayDetails& details);

}  // namespace corvane

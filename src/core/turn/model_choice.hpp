// Which model a chat and a turn use: the model of a new chat, whether an agent may use a model (its
// allowed models and its locality), the display name of a model, the turn's own model, and the
// fall back to this computer's default choices when the turn's model service cannot be reached.
//
// Locks of the engine state are held only to copy what is read, never while a file is read or a
// model service is asked.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/config/records.hpp"
#include "core/providers/provider.hpp"
#include "core/store/store_records.hpp"
#include "core/team/agents.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// "<provider>/<model>".
std::string model_key(const ModelRef& model);

// Throws "agent '<name>' is not allowed to use model <key>" or "agent '<name>' is marked local-only;
// <key> runs in the cloud".
boost::asio::awaitable<void> check_agent_model(std::shared_ptr<EngineState> engine, const AgentEntry& agent,
                                               ModelRef model);
// The same after loading the agent (its loading error first).
boost::asio::awaitable<void> agent_may_use_model(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                 std::string agent_slug, ModelRef model);

// The locality of a registered provider; nothing when the id is not registered.
boost::asio::awaitable<std::optional<Locality>> provider_locality(std::shared_ptr<EngineState> engine,
                                                                  std::string provider_id);

// The usable default choices of this computer, in order.
boost::asio::awaitable<std::vector<ModelRef>> model_choices_for_agent(std::shared_ptr<EngineState> engine,
                                                                      BlockingPool& blocking);

// Makes a chat for the agent: the given model, else the project's or the agent's default
// ("provider/model"), else the model of a new chat; the agent must be allowed to use it. The title
// given (even empty), else "New chat". Throws the agent's, project's, check's or store's error.
boost::asio::awaitable<Session> open_new_chat(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                              std::string agent_slug,
                                              std::optional<std::string> project, std::optional<std::string> title,
                                              std::optional<ModelRef> model);

// The label of the model in the kept model lists (a service's first list is waited for up to 2 s);
// else the part of the model name after its last "/".
boost::asio::awaitable<std::string> describe_model(std::shared_ptr<EngineState> engine, ModelRef model);

// "provider '<id>' is not enabled".
Error provider_disabled_error(std::string_view provider_id);

// Whether an error's full text says that the model service could not be reached.
bool is_unreachable_error(std::string_view full_text);

// A model of a turn with the provider that serves it.
struct TurnModel {
    ModelRef ref;
    ProviderPtr provider;
};

// The turn's model: the chat's model, or a guest agent's own default when it may use that; the
// answering agent must be allowed to use it and its provider be registered ("provider '<id>' is not
// enabled").
boost::asio::awaitable<TurnModel> choose_turn_model(std::shared_ptr<EngineState> engine, const Session& chat,
                                                    const AgentEntry& answering);

// A default choice that answered in place of the turn's model.
struct Fallback {
    TurnModel model;
    ChatStreamPtr stream;
    std::string note;  // "(Answered by <choice> because <failed> could not be reached.)\n\n"
    bool sees_images = false;                          // the choice's own answer
    std::optional<std::vector<ModelMessage>> messages;  // the messages without pictures, when it sees none
};

// After the turn's first request failed with `error`: when the error says the service could not be
// reached, asks the usable default choices in order with a copy of the request (tools left out for a
// model that takes none, pictures left out for one that sees none). Nothing when the error is of
// another kind or no choice answered.
boost::asio::awaitable<std::optional<Fallback>> recover_unreachable(std::shared_ptr<EngineState> engine,
                                                                    BlockingPool& blocking, std::string chat_id, const AgentEntry& answering,
                                                                    const TurnModel& failed, const ChatRequest& request,
                                                                    std::string error);

}  // namespace corvane

// One agent turn up to its first model request: the chat and the answering agent are settled, the
// model is chosen, the tools are gathered, a chat that fills the model's window is summarised, the
// first request is opened (falling back to this computer's default choices when the model's service
// cannot be reached) while the person's message is stored beside it, and the agent loop is started
// as a task of its own. From the moment the chat and the agent are settled the turn shows in the
// chat's live text and can be stopped (core/turn/turn_stop.hpp). Everything that fails before the
// loop starts is thrown as it came: a missing chat or an agent not invited (400) stores nothing; any
// later failure (a model that may not be used, a service that refuses or cannot be reached) keeps the
// person's message in the chat with the failure's text under it (a message of kind "error"). A
// message that cannot be stored fails the turn. Everything after the start reaches the reader as an
// error event.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/store/store_records.hpp"
#include "core/turn/turn_events.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
struct TurnFiles;

// The turn's read of the chat, its agents and the agent's files, made by a caller whose own trip to
// the blocking pool reads the chat's row anyway (the send route, while it finds the chat's
// computer), so that the turn makes no trip of its own for it.
struct TurnReadAhead {
    std::shared_ptr<TurnFiles> files;  // nothing until read
    std::exception_ptr failure;        // what the read threw: the turn fails with it
};

// Reads into `out` what the turn of `answering_agent` (as run_chat_turn takes it) reads first, with
// `row`, the chat's row as just read (nothing: no such chat). Blocking; a failure is kept in `out`.
void read_turn_ahead(TurnReadAhead& out, const EngineState& engine, const std::string& chat_id,
                     const std::optional<Session>& row, const std::optional<std::string>& answering_agent) noexcept;

// Runs a turn of the chat (its file and database work on `blocking`) for the person's text (stored and sent unchanged) with the named
// attachments of the chat's files; `answering_agent` (a slug; empty or absent: the chat's own agent)
// must have been invited to the chat. Gives the reading end of the turn's events. `before_save`,
// when given, is the caller's own blocking work (a note in the store) done in the trip that stores
// the person's message, before it; its failure fails the turn as the message's would. `ahead`, when
// it was read, stands for the turn's own first read.
boost::asio::awaitable<EventReceiver> run_chat_turn(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                    std::string text, std::vector<std::string> attachments,
                                                    std::optional<std::string> answering_agent,
                                                    std::function<void()> before_save = {},
                                                    std::shared_ptr<TurnReadAhead> ahead = {});

// The same for callers that name no answering agent.
boost::asio::awaitable<EventReceiver> run_agent_on_chat(std::shared_ptr<EngineState> engine,
                                                        std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                        std::string text, std::vector<std::string> attachments);

}  // namespace corvane

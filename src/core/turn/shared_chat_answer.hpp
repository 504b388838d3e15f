// An agent's answer in a shared chat (core/people/shared_answers.hpp): its mirror chat, the prompt,
// the turn, and the reply posted or held.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
struct AgentEntry;
class BlockingPool;

// One answer of `agent` in the shared chat: its mirror chat (made when missing), the prompt, the
// turn, then the reply posted (full send) or held. A reply that cannot be posted is held all the
// same, and the post's error is thrown. Throws every failure's text as it came.
boost::asio::awaitable<void> answer_in_shared_chat(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking, AgentEntry agent,
                                                   std::string chat, std::string question);

// The detached job: answer_in_shared_chat, then finish_answer with its error, then the change stamp
// raised once, whatever happened.
boost::asio::awaitable<void> shared_answer_job(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, AgentEntry agent,
                                               std::string chat, std::string question);

// Starts `agent` answering in the shared chat `chat` with the person's trimmed `text` (possibly
// empty). The busy check and the working mark are one hold of the answer states' lock: when an agent
// is already answering in the chat, throws Error "{} is still answering. Wait for it, then ask
// again." and starts nothing. Otherwise the answer job runs detached on `executor` and this returns
// at once; the job raises the change stamp when it ends.
void start_shared_answer(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                         boost::asio::any_io_executor executor, const AgentEntry& agent, std::string chat,
                         std::string text);

}  // namespace corvane

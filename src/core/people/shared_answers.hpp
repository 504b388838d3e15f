// Agents answering in shared chats: the seam through which the send route starts one of the
// person's agents answering after the person's message.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace corvane {

struct EngineState;
struct AgentEntry;
class BlockingPool;

// Starts `agent` answering in the shared chat `chat` with the person's trimmed `text` (possibly
// empty). The busy check and the working mark are one hold of the answer states' lock: when an agent
// is already answering in the chat, throws Error "{} is still answering. Wait for it, then ask
// again." and starts nothing. Otherwise the answer job runs detached on `executor` and this returns
// at once; the job raises the change stamp when it ends.
void start_shared_answer(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                         boost::asio::any_io_executor executor, const AgentEntry& agent, std::string chat,
                         std::string text);

}  // namespace corvane

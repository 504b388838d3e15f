#include "core/people/shared_answers.hpp"

#include "core/common/error.hpp"

namespace corvane {

// Agents do not answer in shared chats on this build yet: the request says so plainly.
void start_shared_answer(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, boost::asio::any_io_executor,
                         const AgentEntry&, std::string, std::string) {
    throw Error("Agents cannot answer in shared chats yet.");
}

}  // namespace corvane

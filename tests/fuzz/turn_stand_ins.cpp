// The fuzz targets' library leaves the chat turn out (it stands on every provider, tool and outside
// program). The MCP endpoint's ask_agent reaches it through these two calls; here they fail as a turn
// that cannot start, which the endpoint answers as a tool error like any other.
#include "core/common/error.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn.hpp"

namespace corvane {

boost::asio::awaitable<Session> open_new_chat(std::shared_ptr<EngineState>, BlockingPool&, std::string,
                                              std::optional<std::string>, std::optional<std::string>,
                                              std::optional<ModelRef>) {
    throw Error("chats are not opened in the fuzz build");
    co_return Session{};
}

boost::asio::awaitable<EventReceiver> run_agent_on_chat(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>,
                                                        std::string, std::string, std::vector<std::string>) {
    throw Error("turns do not run in the fuzz build");
    co_return EventReceiver{};
}

}  // namespace corvane

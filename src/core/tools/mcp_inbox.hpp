// The waiting side of an MCP connection: requests in flight by id, matched with the answers a
// transport delivers. Internal to the MCP client and its transports.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct HttpResponse;

class McpInbox : public std::enable_shared_from_this<McpInbox> {
public:
    struct Slot;

    // Registers a new request; gives its id and its slot. Throws Error when the connection has ended.
    std::pair<int64_t, std::shared_ptr<Slot>> open_request();
    // Waits for the answer's result; throws Error with the server's error or the end's reason.
    boost::asio::awaitable<nlohmann::json> wait(std::shared_ptr<Slot> slot);
    // Fails one request (it could not be sent, or its answer never came).
    void fail(const std::shared_ptr<Slot>& slot, std::string reason);
    bool answered(const std::shared_ptr<Slot>& slot);

    // One message text from the server (or a batch). Gives the replies to send back for requests
    // the server made. Text that is not JSON is skipped.
    std::vector<std::string> deliver(std::string_view text);

    // The connection has ended: every waiting request fails with `reason`, and so do later ones.
    void end(std::string reason);

private:
    void complete(const std::shared_ptr<Slot>& slot, std::exception_ptr error, nlohmann::json result);
    void deliver_one(const nlohmann::json& message, std::vector<std::string>& replies);

    std::mutex mu_;  // guards everything below and every slot's state
    std::unordered_map<int64_t, std::shared_ptr<Slot>> pending_;
    int64_t next_id_ = 0;
    std::optional<std::string> ended_;
};

// The streamable-HTTP transport's reading of the answer to one POSTed message: a JSON body or an
// event stream whose messages go to the inbox (an event stream is read until `answered`, when given,
// says the request's answer is in). Gives the replies the server asked for. Throws Error with the
// status and the start of the body for a status other than 2xx, and the read error of a stream.
boost::asio::awaitable<std::vector<std::string>> read_mcp_http_answer(HttpResponse& resp, McpInbox& inbox,
                                                                      const std::function<bool()>& answered);

}  // namespace corvane

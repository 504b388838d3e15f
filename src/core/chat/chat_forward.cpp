#include "core/chat/chat_forward.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/engine/engine.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kMessagesLimit{8};

}  // namespace

asio::awaitable<std::optional<HttpResponse>> try_reach_node(std::shared_ptr<EngineState> engine, NodeCall call) {
    try {
        co_return co_await engine->account_nodes->reach_node(std::move(call));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<ReadReply> read_reply(HttpResponse reply) {
    ReadReply out{reply.status, {}};
    if (reply.body) out.body = co_await read_all(*reply.body);
    co_return out;
}

asio::awaitable<std::optional<nlohmann::json>> messages_from_chat_computer(std::shared_ptr<EngineState> engine,
                                                                           std::string home, std::string chat_id) {
    auto ask = [](std::shared_ptr<EngineState> engine, std::string home, std::string chat_id) -> asio::awaitable<std::string> {
        NodeCall call{home, "GET", "/api/sessions/" + chat_id + "/messages", {}, {}};
        HttpResponse reply = co_await engine->account_nodes->reach_node(std::move(call));
        if (reply.status >= 400) throw Error("answered " + std::to_string(reply.status));
        ReadReply read = co_await read_reply(std::move(reply));
        co_return std::move(read.body);
    };
    std::string why;
    try {
        auto step = ask(engine, home, chat_id);
        std::optional<std::string> body = co_await within(kMessagesLimit, std::move(step));
        if (!body) {
            why = "no answer within 8 seconds";
        } else {
            nlohmann::json value = nlohmann::json::parse(*body);
            if (value.is_array()) co_return value;
            why = "not a list";
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    spdlog::warn("messages of chat {} from its computer: {}", chat_id, why);
    co_return std::nullopt;
}

}  // namespace corvane

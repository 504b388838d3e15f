// Reading providers' answers whole, for the provider tests.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.hpp"
#include "core/providers/provider.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"

namespace corvane::test {

// Reads the whole reply stream.
inline boost::asio::awaitable<std::vector<ChatEvent>> drain(ChatStreamPtr stream) {
    std::vector<ChatEvent> out;
    while (auto e = co_await stream->next()) out.push_back(std::move(*e));
    co_return out;
}

// Sends the request and reads the whole reply.
inline std::vector<ChatEvent> chat_events(const Provider& provider, ChatRequest request) {
    return run_async([&]() -> boost::asio::awaitable<std::vector<ChatEvent>> {
        auto stream = co_await provider.chat(std::move(request));
        co_return co_await drain(std::move(stream));
    }());
}

// The text of the error that a listing or key test throws, or "(no error)".
inline std::string error_of(boost::asio::awaitable<std::vector<ProviderModel>> work) {
    return error_of([&] { run_async(std::move(work)); });
}

// The names of listed models, in order.
inline std::vector<std::string> model_names(const std::vector<ProviderModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.model);
    return out;
}

// The text of the error that a chat request throws, or "(no error)".
inline std::string chat_error(const Provider& p, ChatRequest req) {
    try {
        chat_events(p, std::move(req));
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace corvane::test

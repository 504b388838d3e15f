// Small pieces that handlers of several areas share and that give the API its wording: the blocking
// step of a route, whether a name may be given to an agent and how a key test is told to the person.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "server/api/http.hpp"

namespace corvane {

// Runs a route's file or store work on the blocking pool. A failure is the route's failure answer:
// an Error with a status of its own keeps it, any other failure is answered 400 with its text (the
// handlers' bad_request). Name the job before the co_await.
template <class F>
http::asio::awaitable<std::invoke_result_t<F&>> blocking_step(BlockingPool& pool, F job) {
    try {
        co_return co_await run_blocking(pool, std::move(job));
    } catch (const Error& e) {
        if (e.status() != 0) throw;
        throw Error(e.what(), 400);
    } catch (const std::exception& e) {
        throw Error(e.what(), 400);
    }
}

struct EngineState;
struct ProviderModel;

// A name compared with other agents' names: trimmed (Unicode white space) and lower-cased (full
// Unicode mapping).
std::string normalized_agent_name(std::string_view name);

// Nothing when the name may be used; else the answer to send: 400 "Give the agent a name." or 409
// naming the agent that already has it (with its slug). `own_slug` is the agent being renamed.
// Lists the account's agents: blocking work.
std::optional<http::Response> check_agent_name(const EngineState& state, std::string_view name,
                                               const std::optional<std::string>& own_slug);

// What the person sees of a key test: always status 200; `ok` tells whether it passed.
http::Response friendly_provider_error(const std::vector<ProviderModel>& models);
http::Response friendly_provider_error(std::string_view error_text);

}  // namespace corvane

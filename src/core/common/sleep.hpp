// A pause in a coroutine: it resumes on its own executor once `duration` has passed. It honours
// cancellation (a stopped task or a lost race ends it with operation_aborted).
#pragma once
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace corvane {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace corvane

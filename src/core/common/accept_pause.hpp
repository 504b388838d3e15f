// Accept loops: which failures of accept pass, and the pause after one. A failure that passes (a
// connection that went away before it was taken, no descriptors or memory for the moment, a network
// error of the connection itself) leaves the listening socket as it was; the loop waits a moment
// before it accepts again, so that a process out of descriptors does not spin an io thread on
// accepts that fail at once. Any other failure is the listening socket's own and does not pass.
#pragma once
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvane {

constexpr std::chrono::milliseconds kAcceptFailurePause{100};

bool passing_accept_failure(const boost::system::error_code& ec);

// For a failure that passes: waits kAcceptFailurePause on a timer of the coroutine's executor (a
// cancelled wait ends it early), then gives true. For any other failure: false at once.
boost::asio::awaitable<bool> pause_after_accept_failure(boost::system::error_code ec);

}  // namespace corvane

/*
 * Sorts the error of a failed accept into passing or lasting, and for a passing one suspends the
 * calling coroutine on a timer. The bool tells an accept loop whether to go round again.
 */
#include "core/common/accept_pause.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

bool passing_accept_failure(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    // Linux hands network errors already pending on the new connection back from accept: those are
    // the connection's, not the listener's.
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_reset || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec == errc::protocol_error || ec == asio::error::network_down ||
           ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == errc::no_protocol_option;
}

// The code is taken by value because an awaitable starts only when awaited, when a referenced
// argument could be gone.
asio::awaitable<bool> pause_after_accept_failure(boost::system::error_code ec) {
    if (!passing_accept_failure(ec)) co_return false;
    asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptFailurePause);
    // With as_tuple the wait's error comes back as a value, so an aborted wait does not throw
    // here.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
}

}  // namespace corvane

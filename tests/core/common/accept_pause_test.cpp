#include "core/common/accept_pause.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "support/run_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Failures of the moment pass (accepting again later can work); failures of the listening socket
// itself do not, so that a loop never retries what must fail forever.
TEST(AcceptPause, WhichAcceptFailuresPass) {
    struct Case {
        error_code ec;
        bool passes;
    };
    const Case cases[] = {
        {asio::error::no_descriptors, true},         // EMFILE: out of descriptors
        {error_code(ENFILE, boost::system::system_category()), true},
        {asio::error::no_buffer_space, true},
        {asio::error::no_memory, true},
        {asio::error::connection_aborted, true},
        {asio::error::connection_reset, true},
        {asio::error::interrupted, true},
        {asio::error::try_again, true},
        {error_code(EPROTO, boost::system::system_category()), true},
        {asio::error::network_down, true},
        {asio::error::network_unreachable, true},
        {asio::error::host_unreachable, true},
        {asio::error::bad_descriptor, false},        // the listener was closed
        {asio::error::invalid_argument, false},      // it is not listening
        {asio::error::not_socket, false},
        {asio::error::operation_aborted, false},
        {asio::error::access_denied, false},
    };
    for (const Case& c : cases) EXPECT_EQ(passing_accept_failure(c.ec), c.passes) << c.ec.message();
    // The loop's awaitable follows the same rule: a pause and true, or false.
    EXPECT_TRUE(test::run_async(pause_after_accept_failure(asio::error::no_descriptors)));
    EXPECT_FALSE(test::run_async(pause_after_accept_failure(asio::error::bad_descriptor)));
}

}  // namespace
}  // namespace corvane

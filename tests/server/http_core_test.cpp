// Reading a request from bytes held in memory, as a connection reads it (the fuzz target's way in).
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "server/api/http_core.hpp"
#include "support/run_async.hpp"

namespace corvane::test {
namespace {

TEST(RequestFromBytes, HeadAndBodyAsTheRouterGetsThem) {
    auto req = http::parse_request(
        "POST /api/sessions/a%20b/send?x=1 HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"a\":\r\n3\r\n 1}\r\n0\r\n\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/api/sessions/a%20b/send");
    EXPECT_EQ(req->query, "x=1");
    EXPECT_EQ(req->headers.get("host"), "localhost");
    EXPECT_EQ(req->version, 11u);
    EXPECT_FALSE(req->peer);
    EXPECT_EQ(run_async(req->read_body(1024)), "{\"a\": 1}");

    // The route's limit and a body cut short are refused as on a connection.
    auto big = http::parse_request("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
    try {
        run_async(big->read_body(4));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 413);
    }
    auto short_body = http::parse_request("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    try {
        run_async(short_body->read_body(1024));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400);
    }

    // No head, a head not yet whole, or one over the limit: nothing.
    EXPECT_FALSE(http::parse_request("NOT A REQUEST\r\n\r\n"));
    EXPECT_FALSE(http::parse_request("GET / HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_FALSE(http::parse_request("GET / HTTP/1.1\r\nX: " + std::string(100, 'x') + "\r\n\r\n", 64));
}

}  // namespace
}  // namespace corvane::test

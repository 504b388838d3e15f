/*
 * Checks that a status text joins the code with its phrase, and that a code without one gives a
 * placeholder text but no phrase at all.
 */
#include <gtest/gtest.h>

#include "core/common/http_status.hpp"

namespace corvane {
namespace {

TEST(HttpStatus, TextsNameTheCodeAndItsPhrase) {
    EXPECT_EQ(http_status_text(401), "401 Unauthorized");
    EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http_reason_phrase(404), "Not Found");
    EXPECT_EQ(http_reason_phrase(299), std::nullopt);
}

}  // namespace
}  // namespace corvane

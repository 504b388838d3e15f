// The answer to a POST a tool server sends over HTTP, read into the client's inbox.
#include <gtest/gtest.h>

#include "core/providers/sse.hpp"
#include "core/tools/mcp_inbox.hpp"
#include "support/endless_body.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

TEST(McpHttpAnswer, AnAnswerThatNeverEndsIsNotReadWithoutEnd) {
    const std::pair<const char*, const char*> cases[] = {
        {"application/json", "the server's answer is over 64 MiB"},
        {"text/event-stream", "stream error: one item of the stream is over 64 MiB"},
    };
    for (const auto& [type, refusal] : cases) {
        auto inbox = std::make_shared<McpInbox>();
        HttpResponse resp;
        resp.status = 200;
        resp.headers.emplace_back("Content-Type", type);
        resp.body = std::make_unique<test::EndlessBody>();
        EXPECT_EQ(test::error_of([&] { test::run_async(read_mcp_http_answer(resp, *inbox, nullptr)); }), refusal) << type;
    }
}

}  // namespace
}  // namespace corvane

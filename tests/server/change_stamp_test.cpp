/*
 * Checks when a request raises the change stamp that clients read from /api/changes, and when it
 * also starts a sync. The first test calls the two rule functions directly with tables of paths.
 * The others send requests to a running test node and compare the stamp, the sync_starts counter
 * and the sync_pending flag before and after.
 */
#include <gtest/gtest.h>

#include "server/test_node.hpp"

namespace corvane::test {
namespace {

TEST(ChangeStampRules, CountsSuccessfulChangesOutsideTheExemptPaths) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        bool counts;
    };
    // The status rows probe the edges of the success range: 204 and 299 count, while 199, 302 and
    // 400 do not. "/api" and "/apix" fail because the prefix needs its trailing slash. A path
    // ending in "/test" is exempt, but "/api/email/test-settings" still counts.
    const Case cases[] = {
        {"POST", "/api/agents", 200, true},
        {"DELETE", "/api/skills/x", 204, true},
        {"PATCH", "/api/x", 299, true},
        {"POST", "/api/email/test-settings", 200, true},
        {"GET", "/api/agents", 200, false},
        {"HEAD", "/api/agents", 200, false},
        {"OPTIONS", "/api/agents", 200, false},
        {"POST", "/api/agents", 400, false},
        {"POST", "/api/agents", 302, false},
        {"POST", "/api/agents", 199, false},
        {"POST", "/apix", 200, false},
        {"POST", "/api", 200, false},
        {"POST", "/mcp", 200, false},
        {"POST", "/api/sync/now", 200, false},
        {"POST", "/api/via/n1/api/agents", 200, false},
        {"POST", "/api/auth/keys", 200, false},
        {"POST", "/api/serve/v1/chat/completions", 200, false},
        {"POST", "/api/hooks/abc", 200, false},
        {"POST", "/api/changes", 200, false},
        {"POST", "/api/media/try", 200, false},
        {"POST", "/api/media/make", 200, false},
        {"POST", "/api/phone/events", 200, false},
        {"POST", "/api/sessions/s1/live", 200, false},
        {"POST", "/api/providers/p1/test", 200, false},
        {"POST", "/api/media/test", 200, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(counts_as_change(c.method, c.path, c.status), c.counts) << c.method << " " << c.path << " " << c.status;

    // Matching is by plain prefix without a segment boundary, so "/api/sessionsx" schedules a
    // sync, while "/api/agent" is one letter short of "/api/agents" and does not.
    for (const char* p : {"/api/sessions", "/api/sessions/x/send", "/api/agents/a", "/api/projects", "/api/trash/1/restore",
                          "/api/sessionsx", "/api/defaults"})
        EXPECT_TRUE(change_schedules_sync(p)) << p;
    for (const char* p : {"/api/skills", "/api/config/server", "/api/config/default-model", "/api/agent"})
        EXPECT_FALSE(change_schedules_sync(p)) << p;
}

class ChangeStamp : public TestNode {
protected:
    // Reading the stamp is itself a GET, so it can be repeated without moving the value.
    uint64_t stamp() { return stamp_of(call("GET", "/api/changes")); }
};

TEST_F(ChangeStamp, RisesOnlyWithSuccessfulChangingApiRequests) {
    auto reply = call("GET", "/api/changes");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    uint64_t start = stamp_of(reply);
    EXPECT_GE(start, 1u);
    EXPECT_EQ(reply.body, "{\"stamp\":" + std::to_string(start) + "}");
    EXPECT_EQ(stamp(), start);

    EXPECT_EQ(call("POST", "/api/skills", {}, "{}").status, 200);
    EXPECT_EQ(stamp(), start + 1);

    EXPECT_EQ(call("POST", "/api/fail").status, 400);
    EXPECT_EQ(call("GET", "/api/agents").status, 200);
    EXPECT_EQ(call("POST", "/api/providers/test").status, 200);
    EXPECT_EQ(call("DELETE", "/api/agents").status, 405);
    // One check covers all four requests above: a 400, a GET, an exempt test path that returned
    // 200, and a 405.
    EXPECT_EQ(stamp(), start + 1);

    // An unmatched path under /api/ is a 404 and changes nothing.
    EXPECT_EQ(call("POST", "/api/nothing-here").status, 404);
    EXPECT_EQ(call("POST", "/api/skills", {}, "{}").status, 200);
    EXPECT_EQ(stamp(), start + 2);

    // A refused request never reaches the layer.
    from_elsewhere();
    EXPECT_EQ(call("POST", "/api/skills").status, 401);
    // Undone before the next stamp(), which goes through the same call() and would otherwise be
    // sent as an outside request too.
    from_elsewhere(std::nullopt);
    EXPECT_EQ(stamp(), start + 2);
    // Two changes were counted, but /api/skills is not among the paths that schedule a sync.
    EXPECT_EQ(sync_starts, 0);
}

TEST_F(ChangeStamp, StartsOneDelayedSyncPerBurst) {
    uint64_t start = stamp();
    EXPECT_EQ(call("POST", "/api/agents", {}, "{}").status, 200);
    EXPECT_EQ(call("PUT", "/api/agents/ada", {}, "{}").status, 200);
    EXPECT_EQ(stamp(), start + 2);
    // The stamp rose by two but only one sync started, because the first change left sync_pending
    // set and the second found it so.
    EXPECT_EQ(sync_starts, 1);

    // Once the delayed sync has begun (it clears the flag), the next change schedules another.
    sync_pending.exchange(false);
    EXPECT_EQ(call("POST", "/api/sessions/s1/files", {}, "x").status, 200);
    EXPECT_EQ(sync_starts, 2);
}

TEST_F(ChangeStamp, StreamedAnswerCountsAsSoonAsItStarts) {
    uint64_t start = stamp();
    // A separate client is used because it can return after the response head, while the body is
    // still open.
    HttpTestClient client(port());
    client.send_request("POST", "/api/sessions/s1/send", {}, "{}");
    EXPECT_EQ(client.read_head().status, 200);
    EXPECT_EQ(stamp(), start + 1);
    EXPECT_EQ(sync_starts, 1);
    // Ends the stream only after the checks, which proves the count did not wait for the end of
    // the answer.
    wait_for_stream()->finish();
}

}  // namespace
}  // namespace corvane::test

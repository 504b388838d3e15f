// Calls through another computer of the account: ANY /api/via/:node/*rest on a real node whose other
// computers are a TestAccountNodes, the one reached answering from a scripted fake node API that checks
// the signature of each call and signs its answers as that computer's node does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "server/api/handlers/via.hpp"
#include "server/two_computers.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class ViaRoute : public ::testing::Test {
protected:
    void SetUp() override {
        here.start();
        here.others->set("desk", TestComputer{"Desk", true, "", desk.url()});
        answer_as_computer(desk, here.others->computer("desk").access_key);
        // This computer holds no account key: a computer whose key it has not opened is locked to it.
        TestComputer locked{"Attic", true, "", desk.url()};
        locked.holds_key = false;
        here.others->set("attic", locked);
        here.others->set("shed", TestComputer{"Shed", false, "", ""});
    }
    void TearDown() override { here.node.reset(); }

    FakeHttpServer desk;  // the other computer's node API
    ComputerNode here;
};

TEST_F(ViaRoute, ForwardsPathQueryBodyAndOnlyTheContentHeaders) {
    desk.on("POST", "/api/skills/a%20b", FakeReply::json(201, R"({"made":true})"));
    const std::string body("\x00\x01 binary \xff", 12);
    HttpReply reply = here.call("POST", "/api/via/desk/api/skills/a%20b?x=%20y&z", body,
                                {{"content-type", "application/octet-stream"},
                                 {"accept", "*/*"},
                                 {"authorization", "Bearer elsewhere"},
                                 {"cookie", "c=1"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.body, R"({"made":true})");
    EXPECT_EQ(reply.header("content-type"), "application/json");

    RecordedRequest sent = desk.last_request();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/skills/a%20b?x=%20y&z");
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("content-type"), "application/octet-stream");
    EXPECT_EQ(sent.header("accept"), "*/*");
    EXPECT_FALSE(sent.header("authorization"));
    EXPECT_FALSE(sent.header("cookie"));
    EXPECT_EQ(sent.header("x-cvn-node"), here.id);
    EXPECT_EQ(here.others->calls(), std::vector<std::string>{"desk POST /api/skills/a%20b?x=%20y&z"});
}

TEST_F(ViaRoute, AContentTypeThatIsNotPlainAsciiStaysBehindAndTheCallStillGoesOut) {
    desk.on("GET", "/api/agents", FakeReply::json(200, "[]"));
    HttpReply reply = here.call("GET", "/api/via/desk/api/agents", {}, {{"content-type", "text/plain; x=\xc3\xa9"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
    EXPECT_FALSE(desk.last_request().header("content-type"));
}

// Of the other computer's headers only its content type, cache rule and file name cross back.
TEST_F(ViaRoute, OnlyTheOtherComputersContentHeadersComeBack) {
    FakeReply answer = FakeReply::text(404, "no such agent");
    answer.headers = {{"Content-Type", "text/plain"},
                      {"Cache-Control", "no-store"},
                      {"content-disposition", "attachment; filename=\"a.txt\""},
                      {"x-thing", "1"},
                      {"set-cookie", "s=1"},
                      {"location", "/elsewhere"},
                      {"keep-alive", "timeout=5"},
                      {"upgrade", "h2c"}};
    desk.on("GET", "/api/agents/nobody", answer);
    HttpReply reply = here.call("GET", "/api/via/desk/api/agents/nobody");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "no such agent");
    EXPECT_FALSE(reply.chunked);  // framed here, in one piece
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"a.txt\"");
    for (const char* dropped : {"x-thing", "set-cookie", "location", "keep-alive", "upgrade", "x-cvn-reply"})
        EXPECT_FALSE(reply.header(dropped)) << dropped;
}

// Whatever the other computer answers, markup it sends cannot act in this node's origin (an agent's
// SVG picture opened in a tab, or a page it chose to answer with).
TEST_F(ViaRoute, MarkupFromTheOtherComputerComesBackSandboxed) {
    struct Case {
        const char* type;
        bool sandboxed;
    };
    const std::vector<Case> cases = {
        {"image/svg+xml", true},
        {"image/svg+xml; charset=utf-8", true},
        {"text/html", true},
        {"application/xhtml+xml", true},
        {"image/png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FakeReply answer = FakeReply::text(200, R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="fetch('/api/agents')"/>)svg");
        answer.headers = {{"content-type", c.type}, {"content-security-policy", "default-src *"}};
        desk.on("GET", "/api/agents/ada/avatar", answer);
        HttpReply reply = here.call("GET", "/api/via/desk/api/agents/ada/avatar");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), c.type);
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        if (c.sandboxed)
            EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
        else
            EXPECT_FALSE(reply.header("content-security-policy"));
    }
}

TEST_F(ViaRoute, FailuresToReachTheComputer) {
    struct Case {
        const char* target;
        int status;
        json body;
    };
    const std::vector<Case> cases = {
        {"/api/via/attic/api/agents", 423,
         {{"error", "This device needs your password once to use Attic. Settings › Your devices."}, {"locked", true}}},
        {"/api/via/gone/api/agents", 423,
         {{"error", "This device needs your password once to use your computer. Settings › Your devices."},
          {"locked", true}}},
        {"/api/via/shed/api/agents", 502,
         {{"error", "Shed is not connected to the account right now (it has not checked in for over 45 seconds). "
                    "It may be off, asleep or offline."}}},
        {"/api/via/desk/", 502, {{"error", "not an interface call"}}},
        {"/api/via/desk?x=1", 502, {{"error", "not an interface call"}}},
        {"/api/via/desk/brand/logo.png", 502, {{"error", "not an interface call"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = here.call("GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(json::parse(reply.body, nullptr, false), c.body);
    }
    EXPECT_TRUE(desk.requests().empty());
}

// The other computer's own "locked" (it lacks the account's key) names it; its other refusals pass as they are.
TEST_F(ViaRoute, TheOtherComputersOwnLockedSaysWhichComputerAndWhatToDo) {
    struct Case {
        int status;
        const char* body;
        json told;
    };
    const std::vector<Case> cases = {
        {423, R"({"error":"locked"})",
         {{"error", "Desk needs your password once. Open Corvane on Desk, then Settings › Your devices."}}},
        {423, R"({"error":"locked","locked":true})",
         {{"error", "Desk needs your password once. Open Corvane on Desk, then Settings › Your devices."},
          {"locked", true}}},
        {423, R"({"error":"in use"})", {{"error", "in use"}}},
        {400, R"({"error":"locked"})", {{"error", "locked"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        desk.on("GET", "/api/shares", FakeReply::json(c.status, c.body));
        HttpReply reply = here.call("GET", "/api/via/desk/api/shares");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(json::parse(reply.body, nullptr, false), c.told);
    }
}

// The other computer's answer is held whole here: one larger than a call through may carry is not read.
TEST_F(ViaRoute, AnAnswerLargerThanACallThroughMayCarryIsNotRead) {
    desk.on("GET", "/api/huge", FakeReply::of_size(kViaBodyLimit + 1));
    HttpReply reply = here.call("GET", "/api/via/desk/api/huge");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(json::parse(reply.body), json({{"error", "the other computer answered with more than 67108864 bytes"}}));
}

TEST_F(ViaRoute, PathsThatCouldMeanAnotherAreRefusedAndNothingIsSent) {
    // "." segments are this route's to refuse; ".." and an encoded "/" are refused for every route
    // before any handler runs.
    struct Case {
        const char* target;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"/api/via/desk/api/./agents", "not an interface call"},
        {"/api/via/desk/api/%2e/agents", "not an interface call"},
        {"/api/via/desk/api/agents/%2E", "not an interface call"},
        {"/api/via/desk/api/../agents", nullptr},
        {"/api/via/desk/api/%2E%2e/agents", nullptr},
        {"/api/via/desk/api%2Fagents", nullptr},
        {"/api/via/desk/api/agents%2fx", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = here.call("GET", c.target);
        EXPECT_EQ(reply.status, 400);
        if (c.error) {
            EXPECT_EQ(json::parse(reply.body, nullptr, false), (json{{"error", c.error}}));
        }
    }
    EXPECT_TRUE(here.others->calls().empty());
    EXPECT_TRUE(desk.requests().empty());
}

TEST(ViaForwardedPath, TakesTheTextAfterTheNodeSegmentAsReceived) {
    struct Case {
        const char* path;
        const char* query;
        std::optional<std::string> forwarded;
    };
    const std::vector<Case> cases = {
        {"/api/via/n1/api/sessions", "a=%20b", "/api/sessions?a=%20b"},
        {"/api/via/n1/api/x%41y", "", "/api/x%41y"},
        {"/api/via/n1/", "", "/"},
        {"/api/via/n1", "a=1", "/?a=1"},
        {"/api/via/n%2F1/api/x", "", "/api/x"},  // the node segment is the route's, not forwarded
        {"/api/via/n1/api/.hidden/x", "", "/api/.hidden/x"},
        {"/api/via/n1/api/x/.", "", std::nullopt},
        {"/api/via/n1/api/%2e%2E", "", std::nullopt},
        {"/api/via/n1/api%2fx", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(via_forwarded_path(c.path, c.query), c.forwarded) << c.path;
}

}  // namespace
}  // namespace corvane::test

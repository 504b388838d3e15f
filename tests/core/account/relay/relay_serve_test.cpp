/*
 * Runs serve_tunnel_request from a relayed request to the answer parts it posts back, with a fake
 * server at each end. A test scripts `local` as the node's API, calls serve(), and then reads what
 * was posted to `tunnel_respond` through parts(). Scripted replies must be in place before
 * serve(), because the whole exchange has run by the time it returns. The tests cover which
 * requests are refused before the node is called, what is changed on the way in and out, and how
 * an answer is split, offered again or given up.
 */
#include "core/account/relay/relay_serve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "support/edit_config.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::run_async;

// A signed-in node's engine against the fake account service, serving relayed requests against
// `local`, a fake standing in for its own API. The service takes every part.
class RelayServe : public ::testing::Test {
protected:
    // The order matters: the service address is written before load_engine so that the engine
    // starts with it, and the token comes after because change_secrets needs the engine's secrets.
    // The standing 200 for `tunnel_respond` applies unless a test puts a one-time answer in front
    // of it.
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = account.service_url(); });
        engine = load_engine(paths);
        change_secrets(paths, engine->secrets, [](Secrets& s) { s["account_token"] = "token-1"; });
        account.answer("tunnel_respond", 200, "{}");
    }

    // Port 0 stands for the port of `local`; a test passes another one to reach a port where
    // nothing listens. The id "t7" has to come back in the parts.
    void serve(json request, uint16_t port = 0) {
        run_async(serve_tunnel_request(engine, pool, port ? port : local.port(), "t7", std::move(request)));
    }
    // The parts sent, in order.
    std::vector<json> parts() const {
        // Calls the service refused are recorded too, so a part that was offered twice appears
        // twice.
        std::vector<json> out;
        for (const auto& r : account.calls("tunnel_respond")) out.push_back(json::parse(r.body));
        return out;
    }
    static std::string body_of(const json& part) { return base64_decode(part["body"].get<std::string>()).value(); }

    // Members are destroyed in reverse order, so the fixture lets go of the engine and the pool
    // before the folder and the fake servers they work with.
    test::FakeAccountService account;
    test::FakeHttpServer local;
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<EngineState> engine;
};

TEST_F(RelayServe, RefusedPathsAnswerOne403PartAndNeverCallTheNode) {
    // The prefix is matched with its closing slash and its case: "/api" and "/apiary" fall
    // outside, and so does "/API/agents".
    for (const json& path : {json("/"), json("/api"), json("/API/agents"), json("/apiary"), json("/brand"), json(nullptr)}) {
        SCOPED_TRACE(path.dump());
        json request{{"method", "GET"}};
        // The null entry stands for a request with no `path` member at all, which is refused like
        // a wrong path.
        if (!path.is_null()) request["path"] = path;
        serve(request);
    }
    ASSERT_EQ(parts().size(), 6u);
    // Comparing whole objects also shows that a refusal carries no headers, no text and no further
    // members.
    for (const json& part : parts())
        EXPECT_EQ(part, (json{{"id", "t7"}, {"seq", 0}, {"status", 403}, {"headers", json::object()}, {"body", ""}, {"done", true}}));
    EXPECT_TRUE(local.requests().empty());
}

// The HTTP client resolves ".." segments before it sends a path ("/api/../x" goes as "/x"): a path
// holding one is refused as a path outside "/api/" and "/brand/" is. Its query is sent as it is.
TEST_F(RelayServe, PathsThatClimbOutAnswerOne403PartAndNeverCallTheNode) {
    // Encoded dots too: newer HTTP clients resolve them as well.
    for (const char* path : {"/api/../secret", "/brand/..", "/api/x/../../account/api.php?op=me", "/api/%2E%2E/../x",
                             "/api/..?x=1", "/brand/a/..#x", "/api/%2e%2e/secret", "/brand/.%2E"}) {
        SCOPED_TRACE(path);
        serve({{"method", "GET"}, {"path", path}});
    }
    // Each call that got through is reported with its target, which shows the path as the client
    // resolved it.
    for (const auto& r : local.requests()) ADD_FAILURE() << "the node was called at " << r.target;
    ASSERT_EQ(parts().size(), 8u);
    for (const json& part : parts()) EXPECT_EQ(part["status"], 403);

    local.on("GET", "/api/files", FakeReply::text(200, "f"));
    // Here the dots come after the "?", so the path itself is only "/api/files" and the target
    // arrives unchanged. In "/api/..?x=1" above they come before it, and the request is refused.
    serve({{"method", "GET"}, {"path", "/api/files?path=../x/.."}});
    EXPECT_EQ(local.last_request().target, "/api/files?path=../x/..");
    EXPECT_EQ(parts().back()["status"], 200);
}

TEST_F(RelayServe, SmallAnswerGoesBackInOnePartWithTheRelayedMark) {
    FakeReply reply = FakeReply::json(201, R"({"ok":true})");
    for (std::pair<std::string, std::string> h : {std::pair<std::string, std::string>{"Set-Cookie", "a=b"}, {"Location", "/x"}, {"Cache-Control", "no-store"}})
        reply.headers.push_back(h);
    local.on("POST", "/api/agents", reply);
    // The asker's headers are filtered: the wrong host and the numeric value do not arrive, and
    // the mark "0" is replaced by "1". The stated length of 99 does not fit the body, which is 7
    // bytes once decoded and must still arrive whole.
    json headers{{"Host", "elsewhere"}, {"Content-Length", "99"}, {"x-cvn-from", "n1"}, {"x-number", 5},
                 {"x-cvn-relayed", "0"}};
    serve({{"method", "POST"}, {"path", "/api/agents?x=1"}, {"headers", headers}, {"body", base64_encode("{\"a\":1}")}});

    const auto seen = local.last_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/agents?x=1");
    EXPECT_EQ(seen.body, "{\"a\":1}");
    EXPECT_EQ(seen.header("x-cvn-from"), "n1");
    EXPECT_EQ(seen.header("x-cvn-relayed"), "1");
    EXPECT_FALSE(seen.header("x-number"));
    EXPECT_NE(seen.header("host"), "elsewhere");
    // Looking the header up by name would not reveal a second copy, so the marks are counted: the
    // asker's own must be replaced, not joined by another.
    int relayed_marks = 0;
    for (const auto& [n, v] : seen.headers) relayed_marks += ascii_iequals(n, "x-cvn-relayed");
    EXPECT_EQ(relayed_marks, 1);

    ASSERT_EQ(parts().size(), 1u);
    const json part = parts()[0];
    EXPECT_EQ(part["status"], 201);
    EXPECT_EQ(part["seq"], 0);
    EXPECT_EQ(part["done"], true);
    // Names come back in lower case, and of the four headers only these two pass; the cookie and
    // the redirect target stay behind.
    EXPECT_EQ(part["headers"], (json{{"cache-control", "no-store"}, {"content-type", "application/json"}}));
    EXPECT_EQ(body_of(part), R"({"ok":true})");
}

TEST_F(RelayServe, MethodsOtherThanPostPutDeleteRunAsGet) {
    for (const char* path : {"/api/m"}) local.on("GET", path, FakeReply::text(200, "g"));
    local.on("PUT", "/api/m", FakeReply::text(200, "p"));
    local.on("DELETE", "/api/m", FakeReply::text(200, "d"));
    // The match is exact, so "post" in lower case runs as GET, just as PATCH and HEAD do.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"PATCH", "GET"}, {"HEAD", "GET"}, {"post", "GET"}, {"PUT", "PUT"}, {"DELETE", "DELETE"}};
    for (const auto& [asked, sent] : cases) {
        serve({{"method", asked}, {"path", "/api/m"}});
        EXPECT_EQ(local.last_request().method, sent) << asked;
    }
}

TEST_F(RelayServe, BodyThatIsNotBase64AnswersOne400PartAndRunsNothing) {
    // The spaces and the "!" are outside the base64 alphabet. The body is decoded before the node
    // is contacted, so no request with a damaged body reaches it.
    serve({{"method", "POST"}, {"path", "/api/agents"}, {"body", "not base64!"}});
    EXPECT_TRUE(local.requests().empty());
    ASSERT_EQ(parts().size(), 1u);
    const json part = parts()[0];
    EXPECT_EQ(part["status"], 400);
    EXPECT_EQ(part["headers"], (json{{"content-type", "application/json"}}));
    EXPECT_EQ(json::parse(body_of(part)), (json{{"error", "the relayed request's body is not valid base64"}}));
    EXPECT_EQ(part["done"], true);
}

TEST_F(RelayServe, NoNodeListeningAnswers502WithTheClientsText) {
    uint16_t closed_port;
    {
        // The server lives only for this block: its port number is kept, and nothing listens there
        // once it is gone.
        test::FakeHttpServer gone;
        closed_port = gone.port();
    }
    serve({{"path", "/api/agents"}}, closed_port);
    ASSERT_EQ(parts().size(), 1u);
    EXPECT_EQ(parts()[0]["status"], 502);
    EXPECT_EQ(parts()[0]["headers"], json::object());
    // The wording comes from the HTTP client and may vary, so the test only asks that there is
    // some.
    EXPECT_NE(body_of(parts()[0]), "");
    EXPECT_EQ(parts()[0]["done"], true);
}

TEST_F(RelayServe, LargeAnswerGoesInPartsJustOverTheThreshold) {
    FakeReply big;
    big.headers = {{"content-type", "application/octet-stream"}};
    FakeReply::Source source;
    source.size = 200'000;
    source.piece = 4096;
    source.read = [](uint64_t offset, size_t n) {
        std::string s(n, 'a');
        // Each byte follows from its absolute offset, so a part that is lost, repeated or out of
        // place shifts the letters behind it.
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
        return s;
    };
    big.source = source;
    big.delay = std::chrono::milliseconds(1);
    local.on("GET", "/api/big", big);
    serve({{"path", "/api/big"}});
    const auto sent = parts();
    ASSERT_GE(sent.size(), 2u);
    std::string whole;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i]["seq"], i);
        // Only the last part may say done, and the numbers must run from 0 without a gap. The last
        // part is also exempt from the size check below, as it carries whatever is left.
        EXPECT_EQ(sent[i]["done"], i + 1 == sent.size());
        const std::string piece = body_of(sent[i]);
        // A part goes as soon as more than the threshold waits (the client may hand over bigger pieces).
        if (i + 1 < sent.size()) {
            EXPECT_GT(piece.size(), kTunnelPartThreshold);
        }
        whole += piece;
    }
    ASSERT_EQ(whole.size(), 200'000u);
    // Every 9973rd byte is sampled, 21 in all. As 9973 leaves 15 when divided by 26, the second
    // sample must be 'p'.
    for (size_t i = 0; i < whole.size(); i += 9973) EXPECT_EQ(whole[i], static_cast<char>('a' + i % 26));
}

TEST_F(RelayServe, EventStreamIsBatchedAndEndsWithADonePart) {
    std::vector<std::string> events;
    for (int i = 0; i < 12; ++i) events.push_back("data: " + std::to_string(i) + "\n\n");
    local.on("GET", "/api/stream", FakeReply::pieces(events).with_delay(std::chrono::milliseconds(50)));
    serve({{"path", "/api/stream"}});
    const auto sent = parts();
    // 12 events 50 ms apart go in a few batches, not one part each, and nothing is lost.
    ASSERT_GE(sent.size(), 2u);
    // The events take roughly 600 ms to arrive; one part for each would make 12, so at most 9
    // shows that they were gathered.
    EXPECT_LT(sent.size(), 10u);
    std::string whole;
    for (const auto& p : sent) whole += body_of(p);
    std::string expected;
    for (const auto& e : events) expected += e;
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(sent.back()["done"], true);
    EXPECT_EQ(sent.front()["headers"]["content-type"], "text/event-stream");
}

// The service refuses a part while the asker has not read enough of what came before; the answer
// goes on once it takes parts again, whole and in order.
TEST_F(RelayServe, APartTheServiceCannotHoldYetIsOfferedAgain) {
    // The one-time 413 meets the first part only; later calls get the 200 set in SetUp.
    account.answer_once("tunnel_respond",
                        FakeReply::json(413, R"({"error":"The asking computer has not read the answer so far."})"));
    const std::string big(150'000, 'x');
    local.on("GET", "/api/big", FakeReply::text(200, big));
    serve({{"path", "/api/big"}});
    const std::vector<json> sent = parts();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0]["seq"], sent[1]["seq"]);  // the refused part, then the same part again
    std::string whole;
    // Starts at 1 because the bytes of the refused part come again in the next one and would be
    // counted twice.
    for (size_t i = 1; i < sent.size(); ++i) whole += body_of(sent[i]);
    EXPECT_EQ(whole, big);
    EXPECT_EQ(sent.back()["done"], true);
}

TEST_F(RelayServe, FailedPartEndsTheAnswer) {
    // Unlike the 413 above, this failure is final. The answer has the same 150,000 bytes, which
    // take more than one part, so a single recorded call proves that sending stopped.
    account.answer_once("tunnel_respond", test::FakeAccountService::oops());
    local.on("GET", "/api/big", FakeReply::text(200, std::string(150'000, 'x')));
    serve({{"path", "/api/big"}});
    EXPECT_EQ(parts().size(), 1u);  // the failed first part, and nothing after it
}

}  // namespace
}  // namespace corvane

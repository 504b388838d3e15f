/*
 * Sets up two routes with NodeRoutes on a bare router, with no socket and no running node, and
 * checks what reaches a handler and what is turned away before it. The fixture loads two engine
 * states from separate folders and starts the node context with the first; putting the second into
 * the context's handle then shows which state a handler is given. Requests are built by hand and
 * driven through the router with run_async. Refusals are compared with the error read_json_body
 * throws for the same input, so their wording is not repeated here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/account_records.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// What the handler was handed: the body's switch and the data folder of the state it got.
http::Answer echo_switch(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine, OnOff body,
                         http::Request& request) {
    // The data folder tells the two engine states apart in the answer, since they are loaded from
    // different ones.
    co_return http::json_response(json{{"on", body.on},
                                       {"data_dir", engine->app_paths.data_dir.string()},
                                       {"id", std::string(request.param("id"))}});
}

class NodeRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        first = load_engine(resolve_data_folder(dir.path() / "first"));
        second = load_engine(resolve_data_folder(dir.path() / "second"));
        node = std::make_shared<NodeContext>(first, std::make_shared<BlockingPool>(1));
        // `routes` ends with SetUp while the router stays, so the tests run on what was registered
        // in the router.
        NodeRoutes routes(router, node);
        routes.post<OnOff>("/api/switch/:id", echo_switch, fails_400);
        routes.get("/api/state", [this](std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine,
                                        http::Request&) -> http::Answer {
            // Counted in the handler itself, so the number tells whether a request got as far as
            // the handler.
            ++state_runs;
            co_return http::json_response(json{{"data_dir", engine->app_paths.data_dir.string()}});
        });
    }

    http::Response call(const std::string& method, const std::string& path, std::string body = {},
                        const char* content_type = "application/json") {
        // A null `content_type` leaves the header out altogether, which is a different request
        // from one with another type.
        http::Request request;
        request.method = method;
        request.path = path;
        if (content_type) request.headers.set("content-type", content_type);
        request.body = std::move(body);
        return run_async(router.handle(request));
    }

    TempDir dir;
    std::shared_ptr<EngineState> first;
    std::shared_ptr<EngineState> second;
    std::shared_ptr<NodeContext> node;
    http::Router router;
    int state_runs = 0;
};

TEST_F(NodeRoutesTest, HandsTheHandlerTheBodyRecordThePathAndTheStateCurrentAtTheCall) {
    auto before = call("POST", "/api/switch/s1", R"({"on": true})");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(json::parse(before.body),
              (json{{"on", true}, {"data_dir", first->app_paths.data_dir.string()}, {"id", "s1"}}));

    // An account-folder switch between two requests: the next request gets the new state.
    replace_engine_state(node->handle, second);
    auto after = call("POST", "/api/switch/s2", R"({"on": false})");
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(json::parse(after.body).at("data_dir"), second->app_paths.data_dir.string());
    EXPECT_EQ(json::parse(call("GET", "/api/state").body).at("data_dir"), second->app_paths.data_dir.string());
}

TEST_F(NodeRoutesTest, RefusesABodyThatDoesNotReadExactlyAsReadJsonBodyDoesBeforeTheHandlerRuns) {
    struct Case {
        const char* what;
        const char* body;
        const char* content_type;
        int status;
    };
    // The status tells how far the reading came: 415 before the body counts, 400 when it is no
    // JSON, 422 when it is JSON of the wrong shape. So "{on" gives 400, while "{}" parses but
    // lacks `on` and gives 422.
    const Case cases[] = {
        {"no content type", R"({"on": true})", nullptr, 415},
        {"another content type", R"({"on": true})", "text/plain", 415},
        {"not JSON", "{on", "application/json", 400},
        {"a required member missing", "{}", "application/json", 422},
        {"a member of the wrong type", R"({"on": "yes"})", "application/json", 422},
    };
    for (const auto& c : cases) {
        std::string expected;
        try {
            // A null type becomes nullopt here, matching the header that `call` leaves out for the
            // same case.
            read_json_body<OnOff>(c.content_type ? std::optional<std::string_view>(c.content_type) : std::nullopt,
                                  c.body);
            ADD_FAILURE() << c.what << ": read_json_body took it";
        } catch (const Error& e) {
            expected = e.what();
        }
        auto reply = call("POST", "/api/switch/s1", c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, expected) << c.what;
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8") << c.what;
    }
    // A route without a body record never reads one.
    EXPECT_EQ(call("GET", "/api/state", "{on", nullptr).status, 200);
    // The same body without a content type is refused on the switch route; here the handler ran,
    // once.
    EXPECT_EQ(state_runs, 1);
}

}  // namespace
}  // namespace corvane::test

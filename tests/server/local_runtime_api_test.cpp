// The local-models overview, unloading, the hub's file listing and the runtime routes on a real node,
// against a fake model hub and a fake update service on loopback.
#include "core/local/state.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class LocalRuntimeApi : public NodeFixture {
protected:
    FakeHttpServer hub;
    ScopedEnv hub_env{"MG_HUB_URL", hub.url()};
    ScopedEnv update_env{"MG_UPDATE_URL", hub.url()};
};

TEST_F(LocalRuntimeApi, OverviewAndUnload) {
    start();
    auto overview = json_of(call("GET", "/api/local"));
    for (const char* member : {"catalog", "components", "downloading", "engine_parts", "free_disk_bytes", "hardware",
                               "installed", "runtime", "supported", "variants"})
        EXPECT_TRUE(overview.contains(member)) << member;
    EXPECT_EQ(overview["runtime"]["running"], false);
    EXPECT_EQ(overview["runtime"]["failed"], nullptr);

    // The background check's last failure is told until a check works.
    auto local = current()->local_runtime;
    local->set_runtime_failure("the update service could not be reached");
    EXPECT_EQ(json_of(call("GET", "/api/local"))["runtime"]["failed"], "the update service could not be reached");
    local->set_runtime_failure("");
    EXPECT_EQ(json_of(call("GET", "/api/local"))["runtime"]["failed"], nullptr);

    local->set_current_model(CurrentModel{"m.gguf", std::nullopt});
    EXPECT_EQ(json_of(call("POST", "/api/local/unload")), (json{{"ok", true}}));
    EXPECT_EQ(local->current_model(), std::nullopt);
    EXPECT_EQ(json_of(call("GET", "/api/local"))["runtime"]["active"], nullptr);
}

TEST_F(LocalRuntimeApi, HubFilesFromTheHub) {
    start();
    hub.on("GET", "/api/models/org/Model-GGUF/tree/main",
           FakeReply::json(200, R"([{"path": "Model-Q8_0.gguf", "size": 8}, {"path": "Model-Q4_K_M.gguf", "size": 4},
                                    {"path": "mmproj-Model-f16.gguf", "size": 1}])"));
    auto files = json_of(call("GET", "/api/local/hub-files?repo=org/Model-GGUF"));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["file"], "Model-Q4_K_M.gguf");
    EXPECT_EQ(files[1]["mmproj_url"], hub.url() + "/org/Model-GGUF/resolve/main/mmproj-Model-f16.gguf");
    EXPECT_EQ(hub.last_request().target, "/api/models/org/Model-GGUF/tree/main?recursive=true");

    // Refusals: a name that is not a repository asks nothing; the hub's errors answer 400.
    const size_t asked = hub.requests().size();
    for (const char* repo : {"owner", "owner/../x"})
        EXPECT_EQ(json_of(call("GET", std::string("/api/local/hub-files?repo=") + repo)),
                  (json{{"error", "not a repository name"}}));
    EXPECT_EQ(hub.requests().size(), asked);
    auto unknown = call("GET", "/api/local/hub-files?repo=org/nosuch");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(json_of(unknown)["error"].get<std::string>().find("404"), std::string::npos);
    hub.on("GET", "/api/models/org/text/tree/main", FakeReply::text(200, "not json"));
    EXPECT_EQ(json_of(call("GET", "/api/local/hub-files?repo=org/text"))["error"],
              "error decoding response body: the answer is not JSON");
    hub.on("GET", "/api/models/org/object/tree/main", FakeReply::json(200, "{}"));
    EXPECT_EQ(call("GET", "/api/local/hub-files?repo=org/object").body, "[]");
    EXPECT_EQ(call("GET", "/api/local/hub-files").status, 400);
}

TEST_F(LocalRuntimeApi, RuntimeListAndInstallStreams) {
    start();
    auto runtime = json_of(call("GET", "/api/runtime"));
    EXPECT_EQ(runtime["engine_parts"], json::array());
    EXPECT_EQ(runtime["nvidia"], false);
    ASSERT_EQ(runtime["components"].size(), 4u);
    std::vector<std::string> ids;
    for (const auto& c : runtime["components"]) {
        ids.push_back(c["id"]);
        EXPECT_EQ(c["installed"], false);
        EXPECT_EQ(c["version"], "");
        EXPECT_EQ(c["downloading"], false);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"llama", "node", "uv", "engine"}));

    auto unknown = call("POST", "/api/runtime/install", R"({"component": "python"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.header("content-type"), "text/event-stream");
    EXPECT_EQ(unknown.body, "data: {\"error\":\"unknown component\"}\n\n");
    EXPECT_EQ(call("POST", "/api/runtime/install", R"({"parts": []})").status, 422);

    // The update service names a build without a published checksum: nothing is downloaded, and the
    // stream ends with the reason.
    ScopedEnv listings{"MG_RELEASES_URL", hub.url()};
    ScopedEnv no_listing_address{"MG_RELEASES_API_URL", std::nullopt};
    hub.on("GET", "/version.json", FakeReply::json(200, R"({"runtime_build": "b99999"})"));
    auto reinstall = call("POST", "/api/local/runtime/install");
    EXPECT_EQ(reinstall.status, 200);
    const std::string last = reinstall.body.substr(reinstall.body.rfind("data: "));
    EXPECT_EQ(last, "data: {\"error\":\"the release listing of build b99999 could not be read: 404 Not Found\"}\n\n");
    EXPECT_FALSE(fs::exists(paths.data_dir / "runtime/llama.part"));
}

}  // namespace
}  // namespace corvane::test

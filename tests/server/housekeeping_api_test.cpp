// The housekeeping routes on a real node: interface packs from a loopback pack site, the storage
// overview and clean-up, opening links through a recording xdg-open, and the update check.
#include <sys/stat.h>

#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "server/node_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/ui_pack_builder.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class HousekeepingRoutes : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // The update loop stays back; the tests check when they choose.
        timings.ui_pack_first = std::chrono::hours(1);
    }
    void point_at_site() {
        edit_config([&](AppConfig& c) { c.account.service_url = site.url() + "/account/"; });
    }
    json publish(uint64_t seq, const std::string& archive, const std::string& notes) {
        const std::string file = "pack-" + std::to_string(seq) + ".tar.gz";
        site.on("GET", "/ui/" + file, FakeReply::text(200, archive));
        const std::string sha = sha256_hex(archive);
        return json{{"app", "1.0.0"}, {"seq", seq}, {"sha256", sha}, {"sig", publisher.sign("1.0.0", seq, sha)},
                    {"file", file},   {"notes", notes}};
    }

    FakeHttpServer site;
    TestPublisher publisher;
    ScopedEnv no_web_dir{"MG_WEB_DIR", std::nullopt};
};

TEST_F(HousekeepingRoutes, ASignedPackIsInstalledServedKeptAndDroppedWhenChanged) {
    ScopedEnv key("MG_UI_PACK_KEY", publisher.key_text());
    point_at_site();
    start();
    const std::string built_in = call("GET", "/app.js").body;
    EXPECT_EQ(json_of(call("GET", "/api/ui-pack")), json::parse(R"({"app":"1.0.0","enabled":true,"notes":"","seq":0})"));

    const std::string archive = make_simple_pack("<p>pack page</p>", "console.log('pack')", {{"extra.css", "p{}"}});
    site.on("GET", "/ui/pack.json", FakeReply::json(200, json{{"packs", json::array({publish(3, archive, "New look")})}}.dump()));
    const uint64_t before = stamp();
    auto installed = call("POST", "/api/ui-pack");
    ASSERT_EQ(installed.status, 200) << installed.body;
    EXPECT_EQ(installed.body, R"({"app":"1.0.0","enabled":true,"notes":"New look","seq":3})");
    EXPECT_GT(stamp(), before);
    EXPECT_EQ(call("GET", "/api/ui-pack").body, installed.body);
    auto js = call("GET", "/app.js");
    EXPECT_EQ(js.body, "console.log('pack')");
    EXPECT_EQ(js.header("content-type"), "text/javascript");
    EXPECT_EQ(call("GET", "/extra.css").body, "p{}");
    EXPECT_EQ(call("GET", "/").body, "<p>pack page</p>");
    EXPECT_EQ(call("GET", "/some/page").body, "<p>pack page</p>");

    // A restart loads it again; a changed byte makes the next start drop it, with its warning.
    node.reset();
    start();
    EXPECT_EQ(call("GET", "/app.js").body, "console.log('pack')");
    node.reset();
    std::string bytes = read_file(ui_pack_dir(paths.data_dir) / "pack.tar.gz");
    bytes.back() ^= 1;
    write_file(ui_pack_dir(paths.data_dir) / "pack.tar.gz", bytes);
    {
        CapturedLog log;
        start();
        const auto lines = log.messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "warning interface pack on disk not used: checksum changed on disk"),
                  lines.end());
    }
    EXPECT_EQ(call("GET", "/app.js").body, built_in);
    EXPECT_FALSE(fs::exists(ui_pack_dir(paths.data_dir)));

    // Installed again, then withdrawn by the publisher.
    site.on("GET", "/ui/pack.json", FakeReply::json(200, json{{"packs", json::array({publish(4, archive, "")})}}.dump()));
    ASSERT_EQ(json_of(call("POST", "/api/ui-pack"))["seq"], 4);
    site.on("GET", "/ui/pack.json", FakeReply::json(200, R"({"withdrawn": true})"));
    {
        CapturedLog log;
        EXPECT_EQ(json_of(call("POST", "/api/ui-pack"))["seq"], 0);
        const auto lines = log.messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "info interface pack withdrawn; built-in screens in use"),
                  lines.end());
    }
    EXPECT_EQ(call("GET", "/app.js").body, built_in);

    // A failed check is the route's 400 with the client's text.
    site.on("GET", "/ui/pack.json", FakeReply::text(503, "busy"));
    auto failed = call("POST", "/api/ui-pack");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(json_of(failed)["error"],
              "HTTP status server error (503 Service Unavailable) for url (" + site.url() + "/ui/pack.json)");
}

TEST_F(HousekeepingRoutes, APacksFilesAndThePagesAddressesOpenFromAnotherDeviceAndTheApiStaysGuarded) {
    ScopedEnv key("MG_UI_PACK_KEY", publisher.key_text());
    point_at_site();
    edit_config([](AppConfig& c) { c.server = ServerConfig{"0.0.0.0", 7788, true}; });
    // The rule asks this computer's own callers for a key too: here, the desktop window's.
    NodeOptions options;
    options.window_key = "cvn_key-of-the-window";
    start(std::move(options));
    const HeaderList own = {{"authorization", "Bearer cvn_key-of-the-window"}};
    const std::string archive =
        make_simple_pack("<p>pack page</p>", "console.log('pack')", {{"extra/new.js", "let added = 1;"}});
    site.on("GET", "/ui/pack.json", FakeReply::json(200, json{{"packs", json::array({publish(5, archive, "")})}}.dump()));
    ASSERT_EQ(json_of(call("POST", "/api/ui-pack", {}, own))["seq"], 5);
    const std::string access_key = json_of(call("POST", "/api/auth/keys", R"({"label": "tablet"})", own))["key"];

    from_elsewhere("192.168.1.20");
    const struct {
        const char* method;
        const char* target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/extra/new.js", 200, "let added = 1;"},
        {"GET", "/app.js", 200, "console.log('pack')"},
        {"GET", "/", 200, "<p>pack page</p>"},
        {"GET", "/some/route", 200, "<p>pack page</p>"},
        {"GET", "/c/abc123?x=1", 200, "<p>pack page</p>"},
        {"GET", "/extra/missing.js", 404, R"({"error":"not found"})"},
        {"GET", "/api/ui-pack", 401, R"({"error":"access key required"})"},
        {"POST", "/api/ui-pack", 401, R"({"error":"access key required"})"},
        {"GET", "/api/agents", 401, R"({"error":"access key required"})"},
        {"GET", "/api/extra/new.js", 401, R"({"error":"access key required"})"},
        {"GET", "/api/auth/check", 401, R"({"auth_required":true,"error":"access key required"})"},
        {"POST", "/api/auth/keys", 401, R"({"error":"access key required"})"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(call("GET", "/extra/new.js").header("content-type"), "text/javascript");
    EXPECT_EQ(call("GET", "/api/ui-pack", {}, {{"authorization", "Bearer " + access_key}}).status, 200);
}

TEST_F(HousekeepingRoutes, ABuildWithoutAKeyFetchesNothingAndRunsNoLoop) {
    ScopedEnv no_key("MG_UI_PACK_KEY", std::nullopt);
    point_at_site();
    timings.ui_pack_first = std::chrono::milliseconds(1);
    NodeOptions options;
    auto passes = std::make_shared<std::atomic<int>>(0);
    options.on_pass = [passes](std::string_view loop, const EngineState&) {
        if (loop == "interface pack") ++*passes;
    };
    start(std::move(options));
    auto answer = call("POST", "/api/ui-pack");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"app":"1.0.0","enabled":false,"notes":"","seq":0})");
    EXPECT_TRUE(site.requests().empty());
    // The other loops pass meanwhile; the pack loop never does.
    EXPECT_EQ(call("GET", "/api/ui-pack").body, answer.body);
    EXPECT_EQ(passes->load(), 0);
}

TEST_F(HousekeepingRoutes, StorageIsShownAndClearedAsAsked) {
    start();
    auto shown = call("GET", "/api/storage");
    ASSERT_EQ(shown.status, 200) << shown.body;
    const json overview = json_of(shown);
    EXPECT_EQ(overview["groups"].size(), 5u);
    EXPECT_EQ(overview["shared_dir"], paths.data_dir.string());
    EXPECT_EQ(overview["keep_free"], 10737418240ULL);

    create_dirs(paths.data_dir / "runtime");
    write_file(paths.data_dir / "runtime" / "llama.part", "12345");
    create_dirs(paths.data_dir / "tmp");
    write_file(paths.data_dir / "tmp" / "t.png", "tt");
    auto leftover = call("POST", "/api/storage/clear", R"({"dir": "tmp", "leftover": "llama.part"})");
    EXPECT_EQ(leftover.body, R"({"freed":5,"ok":true})");
    EXPECT_FALSE(fs::exists(paths.data_dir / "runtime" / "llama.part"));
    EXPECT_TRUE(fs::exists(paths.data_dir / "tmp" / "t.png"));
    EXPECT_EQ(call("POST", "/api/storage/clear", R"({"dir": "tmp"})").body, R"({"freed":2,"ok":true})");
    EXPECT_EQ(call("POST", "/api/storage/clear", R"({"leftover": "never.part"})").body, R"({"freed":0,"ok":true})");

    const struct {
        const char* body;
        int status;
        std::string text;
    } refused[] = {
        {"{}", 400, R"({"error":"Only the scratch files and the library cache can be cleared here."})"},
        {R"({"dir": "logs"})", 400, R"({"error":"Only the scratch files and the library cache can be cleared here."})"},
        {R"({"leftover": "../llama.part"})", 400, R"({"error":"That is not a leftover of a stopped install."})"},
        {R"({"dir": null})", 422,
         "Failed to deserialize the JSON body into the target type: dir: invalid type: null, expected a string at line 1 column 12"},
        {R"({"leftover": 5})", 422,
         "Failed to deserialize the JSON body into the target type: leftover: invalid type: integer `5`, expected a string at "
         "line 1 column 14"},
    };
    for (const auto& c : refused) {
        auto answer = call("POST", "/api/storage/clear", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.text) << c.body;
    }
}

TEST_F(HousekeepingRoutes, LinksOpenThroughTheDesktopsOpenerForThisComputerOnly) {
    const fs::path bin = dir.path() / "bin";
    create_dirs(bin);
    const fs::path said = dir.path() / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + said.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    start();

    const uint64_t before = stamp();
    auto opened = call("POST", "/api/open-url", R"({"url": "  HTTPS://Example.org/A?b=1 \n"})");
    EXPECT_EQ(opened.body, R"({"ok":true})");
    EXPECT_TRUE(eventually([&] { return read_file_if_exists(said).value_or("") == "1|HTTPS://Example.org/A?b=1"; }));
    EXPECT_GT(stamp(), before);

    const std::string long_link = "https://e.org/" + std::string(2000 - 14, 'a');
    EXPECT_EQ(call("POST", "/api/open-url", json{{"url", long_link}}.dump()).status, 200);
    const uint64_t settled = stamp();
    const std::string not_opened = R"({"error":"not a link this app opens"})";
    for (const std::string& url : {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
                                   std::string("example.org"), long_link + "a", std::string("https://a\tb"),
                                   std::string("https://a\nb"), std::string("https://a\xC2\x85" "b"), std::string("")}) {
        auto answer = call("POST", "/api/open-url", json{{"url", url}}.dump());
        EXPECT_EQ(answer.status, 400) << url;
        EXPECT_EQ(answer.body, not_opened) << url;
    }
    for (const char* url : {"mailto:ann@example.org", "tel:+15551234", "http://x"})
        EXPECT_EQ(call("POST", "/api/open-url", json{{"url", url}}.dump()).status, 200) << url;
    EXPECT_GT(stamp(), settled);

    // Another computer is refused even with a key, before its body is read.
    std::string key = json_of(call("POST", "/api/auth/keys", R"({"label": "tablet"})"))["key"];
    from_elsewhere("192.168.1.20");
    const HeaderList with_key{{"authorization", "Bearer " + key}};
    auto elsewhere = call("POST", "/api/open-url", R"({"url": "https://example.org"})", with_key);
    EXPECT_EQ(elsewhere.status, 403);
    EXPECT_EQ(elsewhere.body, R"({"error":"only this computer's own window can open links here"})");
    EXPECT_EQ(call("POST", "/api/open-url", R"({"link": "x"})", with_key).status, 403);
    from_elsewhere(std::nullopt);
    EXPECT_EQ(call("POST", "/api/open-url", R"({"link": "x"})").status, 422);

    // No opener on this computer.
    ScopedEnv no_opener("PATH", (dir.path() / "empty").string());
    auto missing = call("POST", "/api/open-url", R"({"url": "https://example.org"})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"({"error":"could not open the browser: No such file or directory"})");
}

TEST_F(HousekeepingRoutes, TheUpdateCheckReadsTheManifestBesideTheAccountService) {
    FakeHttpServer maker;
    maker.on("GET", "/version.json",
             FakeReply::json(200, R"({"version":"1.2.0","files":{"linux":"corvane.deb"},"notes":"n","extra":1})"));
    // A bare host: the manifest is at its root.
    edit_config([&](AppConfig& c) { c.account.service_url = maker.url() + "/"; });
    start();
    auto answer = call("GET", "/api/update/check");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"current":"1.0.0","file":")" + maker.url() +
                               R"(/downloads/corvane.deb","latest":"1.2.0","newer":true,"notes":"n","runtime_build":null,"url":null})");
    EXPECT_EQ(maker.last_request().path, "/version.json");

    maker.on("GET", "/version.json", FakeReply::text(404, "no"));
    auto missing = call("GET", "/api/update/check");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing)["error"], "HTTP status client error (404 Not Found) for url (" + maker.url() + "/version.json)");
    maker.on("GET", "/version.json", FakeReply::text(200, "{nope"));
    EXPECT_EQ(json_of(call("GET", "/api/update/check"))["error"], "error decoding response body: the manifest is not JSON");
}

}  // namespace
}  // namespace corvane::test

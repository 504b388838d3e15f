/*
 * Checks how the node picks the file for a request, first through the bare functions (table
 * lookup, content type, contained read), then through whole calls. The calls pin the order of
 * sources: MG_WEB_DIR's folder comes before the data folder's web-live and before the pack's
 * files, and the embedded table is last. A path that none of them holds gets index.html, unless it
 * looks like a file, an API route or a sign-in address, which get a 404. MG_WEB_DIR belongs to the
 * whole process, so setting it changes what later calls see.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "core/common/files.hpp"
#include "server/mcp_server.hpp"
#include "server/test_node.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

TEST(WebFileRules, TableIsSortedAndLookedUpExactly) {
    ASSERT_FALSE(BUILTIN_WEB_FILES.empty());
    EXPECT_TRUE(std::is_sorted(BUILTIN_WEB_FILES.begin(), BUILTIN_WEB_FILES.end(),
                               [](const WebFile& a, const WebFile& b) { return a.path < b.path; }));
    const WebFile* index = embedded_web_file("index.html");
    // The lines below read through this pointer, so a missing entry has to end the test here.
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->content_type, "text/html");
    EXPECT_NE(index->bytes.find("<title>Corvane</title>"), std::string_view::npos);
    // The staged page: the head script's hash is in its policy, the script bundled beside it.
    EXPECT_NE(index->bytes.find("script-src 'self' 'sha256-"), std::string_view::npos);
    EXPECT_NE(embedded_web_file("app.js"), nullptr);
    EXPECT_NE(embedded_web_file("vendor/purify.js"), nullptr);
    EXPECT_NE(embedded_web_file("fonts/inter-latin-400-normal.woff2"), nullptr);
    // Neither a shortened name nor a leading slash is forgiven: keys are relative paths, so the
    // slash of a request path has to come off before the lookup.
    EXPECT_EQ(embedded_web_file("index.htm"), nullptr);
    EXPECT_EQ(embedded_web_file("/index.html"), nullptr);
}

// The type comes from what follows the last dot of the last segment, in either letter case:
// "a.js.map" goes by "map" and is text/plain, and "p.JPG" is image/jpeg. A dot in a folder name
// ("dir.d/noext") or at the very start (".hidden") makes no extension; such names fall to
// application/octet-stream, as unknown extensions do.
TEST(WebFileRules, ContentTypesFollowTheLastSegmentsExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"app.css", "text/css"},           {"app.js", "text/javascript"},     {"x.mjs", "application/javascript"},
        {"index.html", "text/html"},       {"a.HTM", "text/html"},            {"manifest.json", "application/json"},
        {"help/manual.md", "text/markdown"}, {"brand/a.png", "image/png"},    {"b.webp", "image/webp"},
        {"i.svg", "image/svg+xml"},        {"f.ico", "image/x-icon"},         {"g.gif", "image/gif"},
        {"p.JPG", "image/jpeg"},           {"p.jpeg", "image/jpeg"},          {"f.woff2", "font/woff2"},
        {"f.woff", "application/font-woff"}, {"f.ttf", "font/ttf"},           {"a.txt", "text/plain"},
        {"a.js.map", "text/plain"},        {"m.wasm", "application/wasm"},    {"d.pdf", "application/pdf"},
        {"d.xml", "text/xml"},             {"fonts/LICENSE-OFL", "application/octet-stream"},
        {".hidden", "application/octet-stream"}, {"dir.d/noext", "application/octet-stream"},
        {"x.unknownext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(WebFileRules, ReadsOnlyInsideTheFolder) {
    TempDir root_dir, outside_dir;
    const fs::path root = root_dir.path(), outside = outside_dir.path();
    write_file(outside / "secret.txt", "secret");
    create_dirs(root / "site/sub");
    write_file(root / "site/sub/ok.txt", "ok");
    write_file(root / "site/real.txt", "real");
    // Three links: to a file outside, a folder outside and a file inside. The target decides, so
    // alias.txt is read and the other two are not.
    fs::create_symlink(outside / "secret.txt", root / "site/leak.txt");
    fs::create_symlink(outside, root / "site/away");
    fs::create_symlink(root / "site/real.txt", root / "site/alias.txt");

    auto site = root / "site";
    EXPECT_EQ(read_contained_file(site, "sub/ok.txt"), "ok");
    EXPECT_EQ(read_contained_file(site, "./sub/ok.txt"), "ok");
    EXPECT_EQ(read_contained_file(site, "alias.txt"), "real");
    // Refusal does not depend on where the path would end: "sub/../real.txt" names a file inside
    // the folder and is still refused for its "..". A folder, an empty segment and a trailing
    // slash give nullopt as a missing file does, while "./" above is accepted.
    for (const char* path : {"leak.txt", "away/secret.txt", "../site/real.txt", "sub/../real.txt", "sub", "sub//ok.txt",
                             "sub/ok.txt/", "missing.txt"})
        EXPECT_EQ(read_contained_file(site, path), std::nullopt) << path;
    // A sibling folder whose name starts with the folder's is not inside it.
    create_dirs(root / "site2");
    write_file(root / "site2/x.txt", "x");
    // Compared as plain text, ".../site2/x.txt" does begin with ".../site", so this link would
    // pass a check that did not go by whole path segments.
    fs::create_symlink(root / "site2/x.txt", site / "sibling.txt");
    EXPECT_EQ(read_contained_file(site, "sibling.txt"), std::nullopt);
}

class WebFiles : public TestNode {
protected:
    // Creates the folder and points MG_WEB_DIR at it. One test does this after the node has
    // already answered requests and expects the next one to see the folder, so the variable cannot
    // be read just once at start.
    fs::path override_dir() {
        auto dir = data_dir / "override";
        create_dirs(dir);
        ::setenv("MG_WEB_DIR", dir.c_str(), 1);
        return dir;
    }
};

TEST_F(WebFiles, ServesTheEmbeddedIndexForEveryPathWithoutAFile) {
    const std::string index(embedded_web_file("index.html")->bytes);
    // Near misses of the 404 rules: "/app%2Ejs" has its dot encoded and "/c/abc." ends in one, so
    // neither counts as having an extension, and "/registered", "/c/token" and "/authorize/x"
    // merely contain a sign-in name.
    for (const char* target : {"/", "//index.html", "/index.html?v=2", "/c/abc123", "/app%2Ejs", "/app.js/",
                               "/c/abc.", "/well-known/x", "/registered", "/c/token", "/authorize/x"}) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.header("content-type"), "text/html") << target;
        EXPECT_FALSE(reply.header("cache-control")) << target;
        EXPECT_EQ(reply.body, index) << target;
    }
    EXPECT_EQ(call("POST", "/somewhere", {}, "ignored").body, index);
}

TEST_F(WebFiles, AnUnroutedApiPathIsA404NotThePage) {
    // Doubled slashes at the front do not hide the API prefix. Below, "/apis" shows that the
    // prefix ends at its slash.
    for (const char* target : {"/api/no-such-route", "//api/agents/x", "/api/"}) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, R"({"error":"no such route"})") << target;
    }
    EXPECT_EQ(call("GET", "/apis").status, 200);
}

// A file the node does not have is missing, not the page: an MCP client that looks for sign-in
// discovery under /.well-known/, or registers and asks for tokens at the root when it finds none,
// must see that there is none and fall back to a key.
TEST_F(WebFiles, AMissingFileOrWellKnownAddressIsA404NotThePage) {
    // Several rules meet here: the ".well-known" segment counts by itself, since
    // "oauth-authorization-server" has no extension; "/.env" and "app.js.map" look like files;
    // "/fonts/../index.html" would resolve to a file that exists, but its ".." is enough to refuse
    // it.
    for (const char* target : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server",
                               "/.well-known/oauth-protected-resource", "/.well-known", "/favicon.ico",
                               "/c/abc/app.js.map", "/.env", "/fonts/../index.html", "/no/such.css?v=1"}) {
        for (const char* method : {"GET", "POST"}) {
            auto reply = call(method, target);
            EXPECT_EQ(reply.status, 404) << method << " " << target;
            EXPECT_EQ(reply.header("content-type"), "application/json") << target;
            EXPECT_EQ(reply.body, R"({"error":"not found"})") << target;
        }
    }
    // Where such a client registers and signs in when it finds no discovery: an OAuth error whose
    // description the client shows, naming the way to a key.
    for (const char* target : {"/register", "//authorize?response_type=code&client_id=x", "/token"}) {
        for (const char* method : {"GET", "POST"}) {
            auto reply = call(method, target);
            EXPECT_EQ(reply.status, 404) << method << " " << target;
            EXPECT_EQ(reply.header("content-type"), "application/json") << target;
            EXPECT_EQ(json::parse(reply.body),
                      (json{{"error", "not found"}, {"error_description", std::string(kMcpKeyRequired)}}))
                << target;
        }
    }
}

TEST_F(WebFiles, OverrideFoldersComeFirstInTheirOrder) {
    auto live = data_dir / "web-live";
    create_dirs(live);
    write_file(live / "index.html", "<p>live index</p>");
    write_file(live / "app.js", "live js");

    auto root = call("GET", "/");
    EXPECT_EQ(root.body, "<p>live index</p>");
    EXPECT_EQ(root.header("cache-control"), "no-store");
    // The fallback page is taken from the override folder as well, but without "no-store", which
    // the direct hits on "/" and "/app.js" do carry.
    auto page = call("GET", "/some/page");
    EXPECT_EQ(page.body, "<p>live index</p>");
    EXPECT_EQ(page.header("content-type"), "text/html");
    EXPECT_FALSE(page.header("cache-control"));

    auto dir = override_dir();
    write_file(dir / "app.js", "env js");
    create_dirs(dir / "help");
    write_file(dir / "help/manual.md", "# Manual");
    write_file(dir / "manifest.json", "{}");
    create_dirs(dir / "fonts");
    write_file(dir / "fonts/LICENSE-OFL", "licence");

    auto js = call("GET", "/app.js");
    EXPECT_EQ(js.body, "env js");
    EXPECT_EQ(js.header("content-type"), "text/javascript");
    EXPECT_EQ(js.header("cache-control"), "no-store");
    EXPECT_EQ(call("GET", "/help/manual.md").header("content-type"), "text/markdown");
    EXPECT_EQ(call("GET", "/manifest.json").header("content-type"), "application/json");
    EXPECT_EQ(call("GET", "/fonts/LICENSE-OFL").header("content-type"), "application/octet-stream");
    // Sources are searched file by file: the new folder has no index.html, so web-live still
    // supplies it.
    EXPECT_EQ(call("GET", "/").body, "<p>live index</p>");

    // An empty MG_WEB_DIR is left out.
    ::setenv("MG_WEB_DIR", "", 1);
    EXPECT_EQ(call("GET", "/app.js").body, "live js");
}

TEST_F(WebFiles, PackFilesComeAfterOverridesAndBeforeTheEmbeddedOnes) {
    {
        // Held for this block alone: a request that needs the same mutex would wait for ever on a
        // test that kept it during call().
        std::lock_guard lock(mutex);
        pack_files = {{"index.html", "<p>pack</p>"}, {"app.css", "body{}"}};
    }
    auto css = call("GET", "/app.css");
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.header("content-type"), "text/css");
    EXPECT_FALSE(css.header("cache-control"));
    EXPECT_EQ(call("GET", "/").body, "<p>pack</p>");

    write_file(override_dir() / "app.css", "env");
    EXPECT_EQ(call("GET", "/app.css").body, "env");
}

TEST_F(WebFiles, RequestPathsNeverLeaveTheOverrideFolders) {
    auto dir = override_dir();
    write_file(data_dir / "secret.txt", "secret");
    fs::create_symlink(data_dir / "secret.txt", dir / "leak.txt");
    // sub has to exist, or "/sub/../../secret.txt" would fail merely because a folder is missing.
    // With it, dir/sub/../../secret.txt does lead to data_dir/secret.txt on disk, so the 404 has
    // to come from the path check.
    create_dirs(dir / "sub");
    for (const char* target : {"/leak.txt", "/sub/../../secret.txt", "/../secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt"}) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, R"({"error":"not found"})") << target;
    }
}

}  // namespace
}  // namespace corvane::test

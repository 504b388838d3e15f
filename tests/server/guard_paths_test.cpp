// The guard and the router read one path: whatever a caller from elsewhere spells, no route of the
// node answers it without a key; a spelling outside /api/ gets the web files' answer (the page itself,
// or a 404). Walks the node's whole route table.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "server/api/guard.hpp"
#include "server/routes.hpp"
#include "server/node_fixture.hpp"
#include "support/http_test_client.hpp"

namespace corvane::test {
namespace {

// The pattern with its parameters filled in.
std::string concrete_path(const std::string& pattern) {
    std::string out;
    std::size_t start = 1;
    while (start <= pattern.size()) {
        auto slash = pattern.find('/', start);
        std::string seg = pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.starts_with(':')) seg = "x1";
        else if (seg.starts_with('*')) seg = "a/b";
        out += "/" + seg;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The ways one path may be spelt to slip past a check that reads it differently from the router.
std::vector<std::string> spellings(const std::string& path) {
    const std::string first = path.substr(1, path.find('/', 1) - 1);  // "api" or "mcp"
    const std::string rest = path.substr(1 + first.size());
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(first[0]));
    const std::string encoded_first = escape + first.substr(1);
    std::string encoded_slash = path;
    if (auto slash = path.find('/', 1); slash != std::string::npos) encoded_slash.replace(slash, 1, "%2F");
    return {
        path,
        path.substr(1),
        "/" + path,
        "//" + path,
        "http://192.0.2.1:7788" + path,
        "HTTP://127.0.0.1" + path,
        "http://user@127.0.0.1" + path,
        "/." + path,
        "/" + first + "/." + rest,
        "/x/.." + path,
        "/" + first + "/%2e%2e/" + first + rest,
        "/" + encoded_first + rest,
        encoded_slash,
        upper(path),
        path + "/",
        path + "?x=/../index.html",
        path + "#top",
        "\\" + first + rest,
        "*",
    };
}

class GuardPaths : public NodeFixture {};

TEST_F(GuardPaths, NoRouteAnswersACallerFromElsewhereWithoutAKeyHoweverThePathIsSpelt) {
    edit_config([](AppConfig& c) { c.server = ServerConfig{"0.0.0.0", 7788, true}; });
    start();
    from_elsewhere();
    const http::Router routes = build_router(node->context());
    ASSERT_GT(routes.routes().size(), 50u);
    const std::set<int> refusals{400, 401, 404};
    const std::string page = HttpTestClient(node->port()).request("GET", "/").body;
    ASSERT_FALSE(page.empty());
    std::size_t asked = 0;
    for (const auto& [method, pattern] : routes.routes()) {
        if (exempt_from_key(pattern)) continue;  // outside services call these with proof of their own
        const std::string m = method == "*" ? "GET" : method;
        for (const auto& target : spellings(concrete_path(pattern))) {
            HttpTestClient client(node->port());
            auto reply = client.request(m, target);
            ++asked;
            EXPECT_TRUE(refusals.contains(reply.status) || (reply.status == 200 && reply.body == page))
                << m << " " << target << " -> " << reply.status << " " << reply.body.substr(0, 120);
        }
    }
    EXPECT_GT(asked, 1000u);
    // The page itself stays open to everyone; "api/..." without its slash is no request at all.
    HttpTestClient client(node->port());
    EXPECT_EQ(client.request("GET", "/app.js").status, 200);
    auto bare = HttpTestClient(node->port()).request("POST", "api/auth/keys");
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.body, R"({"error":"bad request path"})");
}

}  // namespace
}  // namespace corvane::test

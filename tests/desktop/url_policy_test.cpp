#include <gtest/gtest.h>

#include "desktop/url_policy.hpp"

namespace corvane::desktop {
namespace {

// The node listens on 7788 in these cases.
TEST(UrlPolicy, WhichAddressesStayInTheWindow) {
    struct Case {
        const char* url;
        bool internal;
        bool external_ok;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7788/", true, true},
        {"http://localhost:7788/x", true, true},
        {"http://127.0.0.1:7788/#/a/wren", true, true},
        {"HTTP://LOCALHOST:7788/", true, true},
        {"ws://127.0.0.1:7788/socket", true, false},
        {"http://user@127.0.0.1:7788/", true, true},
        // Another program on this computer is an outside address.
        {"http://localhost:3000/x", false, true},
        {"http://127.0.0.1:9/#/a/wren", false, true},
        {"http://127.0.0.1/", false, true},
        {"https://localhost/", false, true},
        {"http://[::1]:7788/", false, true},
        {"http://127.0.0.2:7788/", false, true},
        {"http://localhost.example.org/", false, true},
        {"http://127.0.0.1.example.org/", false, true},
        {"https://example.org/page", false, true},
        {"http://evil.example@127.0.0.1:7788/", true, true},
        {"http://127.0.0.1:7788@evil.example/", false, true},
        {"data:text/html,<p>x</p>", true, false},
        {"blob:http://127.0.0.1:7788/1234", true, false},
        {"blob:http://127.0.0.1:3000/1234", false, false},
        {"blob:https://example.org/1234", false, false},
        {"about:blank", true, false},
        {"mailto:someone@example.org", false, true},
        {"tel:+15551234567", false, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"ftp://example.org/", false, false},
        {"no scheme at all", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_internal_url(c.url, 7788), c.internal) << c.url;
        EXPECT_EQ(may_open_externally(c.url), c.external_ok) << c.url;
    }
    // The default ports count as written.
    EXPECT_TRUE(is_internal_url("http://127.0.0.1/", 80));
    EXPECT_TRUE(is_internal_url("https://localhost/x", 443));
}

TEST(UrlPolicy, TheBridgesBelongToTheNodesOwnOrigin) {
    EXPECT_EQ(own_address(7788), "http://127.0.0.1:7788/");
    EXPECT_TRUE(is_own_origin("http://127.0.0.1:7788/", 7788));
    EXPECT_TRUE(is_own_origin("http://127.0.0.1:7788/#/c/x", 7788));
    EXPECT_TRUE(is_own_origin("http://127.0.0.1:7788", 7788));
    EXPECT_FALSE(is_own_origin("http://127.0.0.1:77880/", 7788));
    EXPECT_FALSE(is_own_origin("http://localhost:7788/", 7788));
    EXPECT_FALSE(is_own_origin("http://127.0.0.1:3000/", 7788));
}

TEST(UrlPolicy, TheLogShowsAnAddressUpToItsPortOnly) {
    const std::pair<const char*, const char*> cases[] = {
        // Another computer's page is opened with its access key in the fragment.
        {"http://192.168.1.20:7788/#key=cvk_secret", "http://192.168.1.20:7788"},
        {"http://127.0.0.1:7788/#key=cvk_secret", "http://127.0.0.1:7788"},
        {"HTTPS://Example.org/search?q=private#top", "https://example.org"},
        {"https://ann:pass@example.org/", "https://example.org"},
        {"http://[fe80::1]:8080/x", "http://[fe80::1]:8080"},
        {"https://example.org", "https://example.org"},
        {"blob:http://127.0.0.1:7788/1234-5678", "blob:http://127.0.0.1:7788"},
        {"mailto:ann@example.org?subject=key", "mailto:"},
        {"tel:+15551234567", "tel:"},
        {"data:text/html,<p>secret</p>", "data:"},
        {"about:blank", "about:"},
        {"no scheme at all", "(an address that does not read)"},
        {"http://example.org/a b#key=cvk_secret", "(an address that does not read)"},
        {"http:#key=cvk_secret", "(an address that does not read)"},
        {"", "(an address that does not read)"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(address_for_log(url), shown) << url;
}

TEST(UrlPolicy, DragScriptsCarryTheKindAndThePathsAsJson) {
    EXPECT_EQ(drag_script("leave", {}), R"(window.__cvnDrag && window.__cvnDrag("leave", []))");
    EXPECT_EQ(drag_script("drop", {"/home/a/b \"c\".txt", "/tmp/\xff.bin"}),
              "window.__cvnDrag && window.__cvnDrag(\"drop\", [\"/home/a/b \\\"c\\\".txt\",\"/tmp/\xEF\xBF\xBD.bin\"])");
    EXPECT_EQ(kMicSelfTestScript.size(), 203u);
}

}  // namespace
}  // namespace corvane::desktop

#include "desktop/desktop_node.hpp"

namespace corvane::desktop {
namespace {

TEST(DesktopNode, ASecondListenerOnTheLoopbackOnlyWhereTheBindDoesNotTakeIt) {
    for (const char* bind : {"0.0.0.0", "::", "127.0.0.1"}) EXPECT_TRUE(bind_takes_loopback(bind)) << bind;
    for (const char* bind : {"::1", "127.1.2.3", "localhost", "192.168.1.20", "10.0.0.5", "fe80::1"})
        EXPECT_FALSE(bind_takes_loopback(bind)) << bind;
}

}  // namespace
}  // namespace corvane::desktop

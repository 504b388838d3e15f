// The browser group: finding the browser, HTML to text, the addresses the tools take, read_page with
// a stand-in browser (and once with Debian's Chromium), screenshot, and fetch against local servers.
#include "core/tools/browser_tools.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/charset.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/team/agents.hpp"
#include "core/tools/html_text.hpp"
#include "core/tools/builtin_dispatch.hpp"
#include "core/tools/tool_state.hpp"
#include "core/chat_files/chat_files.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::error_of;
using test::FakeHttpServer;
using test::FakeReply;
using test::run_async;

void put_program(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

TEST(HtmlToText, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"<p>a</p><p>b</p>", "a\nb"},
        {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
        {"x<script>y</script>z", "xz"},
        {"x<SCRIPT type=a>y</Script>z<style>s</style><noscript>n</noscript><svg>v</svg>!", "xz!"},
        {"x<script>never closed", "x"},
        {"a &amp;lt; b", "a < b"},
        {"1 < 2 and 3 > 2", "1 2"},
        {"<p>a</p>\n\n\n\n<p>b</p>", "a\n\nb"},
        {"\n\n  <div>  lots   of\t space </div>\n\n", "lots of space"},
        {"a<br/>b</pre>c</head>d<>e", "a\nb\nc\nde"},
        {"&nbsp;&quot;q&quot; &#39;s&#39; &gt; &copy;", "\"q\" 's' > &copy;"},
        {"text <b unclosed", "text"},
        {"caf\xc3\xa9\xc2\xa0x", "caf\xc3\xa9 x"},  // a no-break space is white space too
        // Control characters other than the blank ones are text; wide and separator spaces fold like a
        // blank; a lone lead byte next to a blank is text, not the start of a space.
        {"a\t\v\fb\r\nc\x1c d", "a b\nc\x1c d"},
        {"\xe2\x80\x83x\xe3\x80\x80\xe3\x80\x80y\xc2\x85", "x y"},
        {"\xe2 x\xc2", "\xe2 x\xc2"},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(Charset, DecodesByName) {
    EXPECT_EQ(decode_charset("caf\xe9", "ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_charset("caf\xe9", "no-such-charset"), "caf\xef\xbf\xbd");
    EXPECT_EQ(decode_charset("caf\xc3\xa9", ""), "caf\xc3\xa9");
    EXPECT_EQ(content_type_charset("text/html; Charset=\"latin1\"; q=1"), "latin1");
    EXPECT_EQ(content_type_charset("text/html"), "");
}

TEST(BrowserTools, FindChrome) {
    TempDir dir;
    put_program(dir / "early/google-chrome", "");
    put_program(dir / "late/chromium", "");
    ScopedEnv chrome("MG_CHROME", std::nullopt);
    {
        ScopedEnv path("PATH", (dir / "early").string() + ":" + (dir / "late").string());
        EXPECT_EQ(find_chrome(), (dir / "late/chromium").string());  // the name comes before the folder
    }
    {
        ScopedEnv path("PATH", "::" + (dir / "early").string());  // an empty entry is the working folder
        const fs::path before = fs::current_path();
        fs::current_path(dir / "late");
        EXPECT_EQ(find_chrome(), (dir / "late/chromium").string());
        fs::current_path(before);
    }
    {
        ScopedEnv path("PATH", (dir / "nothing").string());
        if (!fs::exists("/var/lib/flatpak/exports/bin/org.chromium.Chromium")) {
            EXPECT_NE(error_of([] { find_chrome(); }), "(no error)");
        }
        ScopedEnv set("MG_CHROME", "/no/such/browser");
        EXPECT_EQ(find_chrome(), "/no/such/browser");
    }
}

TEST(BrowserTools, AddressesTheToolsTake) {
    EXPECT_EQ(page_address("https://example.org/a?b=c#d"), "https://example.org/a?b=c#d");
    EXPECT_EQ(page_address("HTTP://Example.ORG"), "http://Example.ORG/");  // as the client will read it
    for (const char* refused : {"file:///etc/passwd", "-–remote-debugging-port=1", "--headless", "example.org", "ftp://x/",
                                "javascript:alert(1)", "http://", " http://x/", "data:text/html,hi", ""})
        EXPECT_EQ(error_of([&] { page_address(refused); }), "only http and https addresses can be read") << refused;
}

sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(BrowserTools, ThisNodesOwnAddress) {
    auto own = [](const sockaddr_in& a, uint16_t port) { return is_own_node_address(reinterpret_cast<const sockaddr&>(a), port); };
    EXPECT_TRUE(own(v4("127.0.0.1", 7788), 7788));
    EXPECT_TRUE(own(v4("127.3.2.1", 7788), 7788));
    EXPECT_TRUE(own(v4("0.0.0.0", 7788), 7788));
    EXPECT_FALSE(own(v4("127.0.0.1", 7789), 7788));
    EXPECT_FALSE(own(v4("127.0.0.1", 7788), 0));  // the port is not known yet
    EXPECT_FALSE(own(v4("192.0.2.1", 7788), 7788));
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(7788);
    ::inet_pton(AF_INET6, "::1", &six.sin6_addr);
    EXPECT_TRUE(is_own_node_address(reinterpret_cast<const sockaddr&>(six), 7788));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &six.sin6_addr);
    EXPECT_TRUE(is_own_node_address(reinterpret_cast<const sockaddr&>(six), 7788));
}

TEST(BrowserTools, CommandLines) {
    EXPECT_EQ(read_page_arguments(true), (std::vector<std::string>{"--headless=new", "--disable-gpu", "--no-sandbox",
                                                                    "--virtual-time-budget=8000", "--dump-dom"}));
    EXPECT_EQ(read_page_arguments(false),
              (std::vector<std::string>{"--headless=new", "--disable-gpu", "--virtual-time-budget=8000", "--dump-dom"}));
    EXPECT_EQ(screenshot_arguments(true, 800, 600, "/t/shot.png"),
              (std::vector<std::string>{"--headless=new", "--disable-gpu", "--no-sandbox", "--virtual-time-budget=8000",
                                        "--hide-scrollbars", "--window-size=800,600", "--screenshot=/t/shot.png",
                                        "--dump-dom"}));
    EXPECT_EQ(proxy_arguments(4321),
              (std::vector<std::string>{"--proxy-server=http://127.0.0.1:4321", "--proxy-bypass-list=<-loopback>",
                                        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"}));
}

// A stand-in browser: records its arguments one a line, prints a page for --dump-dom, writes the
// picture asked for by --screenshot=, leaves a file in its profile folder and in its TMPDIR as a
// browser does (listing both), and sleeps when STUB_SLEEP says so.
constexpr const char* kStubBrowser = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$STUB_ARGS"
for a in "$@"; do
  case "$a" in
    --dump-dom) printf '<html><body><p>Hello</p><script>x</script><p>World</p></body></html>' ;;
    --screenshot=*) p="${a#--screenshot=}"; printf 'PNGDATA' > "$p"; stat -c %a "${p%/*}" > "$STUB_ARGS.mode" ;;
    --user-data-dir=*) f="${a#--user-data-dir=}/Cache"; printf 'cache' > "$f"; printf '%s\n' "$f" >> "$STUB_ARGS.left" ;;
  esac
done
f="$TMPDIR/org.chromium.Chromium.stub"; printf 'x' > "$f"; printf '%s\n' "$f" >> "$STUB_ARGS.left"
printf '%s' "$STUB_ERR" >&2
[ -n "$STUB_SLEEP" ] && sleep "$STUB_SLEEP"
exit 0
)";

class BrowserToolCalls : public ::testing::Test {
protected:
    void SetUp() override {
        put_program(dir / "browser", kStubBrowser);
        context.shell_timeout = std::chrono::seconds(120);
        context.account_dir = dir / "account";
        context.node_port = port;
        context.web_client = web_fetch_client(context.web_local, port);
    }

    std::string call(const char* tool, json args) {
        return run_async(run_builtin_tool("browser", tool, std::move(args), context, agent, pool));
    }
    std::string fails(const char* tool, json args) {
        return error_of([&] { call(tool, std::move(args)); });
    }
    std::vector<std::string> lines_of(const fs::path& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::string> recorded_args() { return lines_of(dir / "args"); }
    // The browser ran `runs` times in all, each time with a profile folder and a TMPDIR of its own
    // in a "cvn-browser-" folder of the temporary folder; the files it left there are gone, and
    // nothing is left in the temporary folder.
    void expect_browser_folders_gone(size_t runs) {
        const std::vector<std::string> left = lines_of(dir / "args.left");
        ASSERT_EQ(left.size(), 2 * runs);
        for (const std::string& path : left) {
            EXPECT_TRUE(path.starts_with((scratch.path() / "cvn-browser-").string())) << path;
            EXPECT_FALSE(fs::exists(path)) << path;
        }
        EXPECT_TRUE(fs::is_empty(scratch.path()));
    }

    TempDir dir;
    ScopedEnv chrome{"MG_CHROME", (dir / "browser").string()};
    ScopedEnv args_file{"STUB_ARGS", (dir / "args").string()};
    std::shared_ptr<std::atomic<uint16_t>> port = std::make_shared<std::atomic<uint16_t>>(0);
    BuiltinContext context;
    AgentEntry agent;
    BlockingPool pool{2};
    // The temporary folder of the calls (made after `dir`, which stays outside it).
    TempDir scratch;
    ScopedEnv scratch_env{"TMPDIR", scratch.str()};
};

TEST_F(BrowserToolCalls, ReadPageRunsTheBrowserAndGivesText) {
    EXPECT_EQ(call("read_page", {{"url", "http://192.0.2.1/page"}}), "Hello\nWorld");
    // The browser's arguments, then the proxy of this run, then the address.
    std::vector<std::string> args = recorded_args();
    const std::vector<std::string> expected = read_page_arguments(::geteuid() == 0);
    ASSERT_EQ(args.size(), expected.size() + 5);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + expected.size()), expected);
    EXPECT_TRUE(args[expected.size()].starts_with("--proxy-server=http://127.0.0.1:")) << args[expected.size()];
    EXPECT_EQ(args[expected.size() + 1], "--proxy-bypass-list=<-loopback>");
    EXPECT_EQ(args[expected.size() + 2], "--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    EXPECT_TRUE(args[expected.size() + 3].starts_with("--user-data-dir=")) << args[expected.size() + 3];
    EXPECT_EQ(args.back(), "http://192.0.2.1/page");
    EXPECT_EQ(call("read_page", {{"url", "http://192.0.2.1/page"}, {"max_chars", 7}}), "Hello\nW");
    EXPECT_EQ(call("read_page", {{"url", "http://192.0.2.1/page"}, {"max_chars", 0}}), "");
}

TEST_F(BrowserToolCalls, RefusedAddressesAndMissingBrowserStartNothing) {
    EXPECT_EQ(fails("read_page", {{"url", "file:///etc/passwd"}}), "only http and https addresses can be read");
    EXPECT_EQ(fails("read_page", {{"url", "--remote-debugging-port=9222"}}), "only http and https addresses can be read");
    EXPECT_EQ(fails("fetch", {{"url", "file:///etc/passwd"}}), "only http and https addresses can be read");
    *port = 7788;
    EXPECT_EQ(fails("read_page", {{"url", "http://localhost:7788/api/node"}}), "that is this Corvane node's own address");
    EXPECT_FALSE(fs::exists(dir / "args"));
    {
        ScopedEnv no_chrome("MG_CHROME", std::nullopt);
        ScopedEnv path("PATH", (dir / "empty").string());
        if (!fs::exists("/var/lib/flatpak/exports/bin/org.chromium.Chromium")) {
            EXPECT_EQ(fails("read_page", {{"url", "http://192.0.2.1/"}}),
                      "no Chromium/Chrome found on this machine (install chromium from the Software Manager, or add the "
                      "Playwright MCP server under Settings \u2192 MCP for full browser control)");
        }
    }
    EXPECT_FALSE(fs::exists(dir / "args"));
    // MG_CHROME naming nothing: the start fails, no search on PATH follows.
    ScopedEnv missing("MG_CHROME", (dir / "no-such-browser").string());
    EXPECT_EQ(fails("read_page", {{"url", "http://192.0.2.1/"}}), "No such file or directory");
}

TEST_F(BrowserToolCalls, ScreenshotStoresThePictureAmongTheChatsFiles) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    const fs::path files = dir / "account" / "sessions" / "c1" / "files";
    // Pictures of this second and the next few are there already: the new one takes the next number
    // and replaces none of them.
    fs::create_directories(files);
    std::set<std::string> taken;
    for (int k = 0; k < 4; ++k) {
        const std::string name = "shot-" + local_time_text(now() + std::chrono::seconds(k), "%H%M%S") + ".png";
        write_file(files / name, "old");
        taken.insert(name);
    }
    const std::string answer = call("screenshot", {{"url", "http://192.0.2.1/p"}, {"width", 800}, {"height", 600}, {"session_id", "c1"}});
    const std::string prefix = "Saved. Show the user: ![";
    ASSERT_TRUE(answer.starts_with(prefix)) << answer;
    const std::string name = answer.substr(prefix.size(), answer.find(']') - prefix.size());
    EXPECT_EQ(answer, prefix + name + "](/api/sessions/c1/files/" + name + ")");
    ASSERT_EQ(name.size(), std::string("shot-HHMMSS-2.png").size());
    EXPECT_TRUE(name.ends_with("-2.png"));
    EXPECT_TRUE(taken.count(name.substr(0, 11) + ".png")) << name;
    EXPECT_EQ(read_file(files / name), "PNGDATA");
    for (const std::string& old : taken) EXPECT_EQ(read_file(files / old), "old");

    const std::vector<std::string> args = recorded_args();
    ASSERT_EQ(args.size(), screenshot_arguments(::geteuid() == 0, 800, 600, "x").size() + 5);
    EXPECT_EQ(args[args.size() - 8], "--window-size=800,600");
    const std::string picture = args[args.size() - 7].substr(std::string("--screenshot=").size());
    EXPECT_EQ(fs::path(picture).filename().string(), "shot.png");
    EXPECT_TRUE(fs::path(picture).parent_path().filename().string().starts_with("cvn-shot-"));
    EXPECT_EQ(args.back(), "http://192.0.2.1/p");
    EXPECT_EQ(read_file(dir / "args.mode"), "700\n");  // the page picture's folder is private
    EXPECT_TRUE(fs::is_empty(tmp.path()));               // and gone once the picture is read

    // Without width and height the window is 1280 by 900; without a chat the page is rendered, its
    // folder removed, and the call fails.
    EXPECT_EQ(fails("screenshot", {{"url", "http://192.0.2.1/p"}}), "internal: no session for the screenshot");
    EXPECT_EQ(recorded_args()[recorded_args().size() - 8], "--window-size=1280,900");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(BrowserToolCalls, ScreenshotWithoutBrowserOrPictureFails) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    const json args{{"url", "http://192.0.2.1/p"}, {"session_id", "c1"}};
    EXPECT_EQ(fails("screenshot", {{"url", "file:///etc/passwd"}, {"session_id", "c1"}}),
              "only http and https addresses can be read");
    {
        ScopedEnv no_chrome("MG_CHROME", std::nullopt);
        ScopedEnv path("PATH", (dir / "empty").string());
        if (!fs::exists("/var/lib/flatpak/exports/bin/org.chromium.Chromium")) {
            EXPECT_EQ(fails("screenshot", args), "no Chromium/Chrome found on this machine");
        }
    }
    EXPECT_FALSE(fs::exists(dir / "args"));
    // A browser that makes no picture: the reading error, and nothing among the chat's files.
    put_program(dir / "blank", "#!/bin/sh\nexit 0\n");
    ScopedEnv blank("MG_CHROME", (dir / "blank").string());
    EXPECT_EQ(fails("screenshot", args), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "account" / "sessions" / "c1" / "files"));
}

TEST_F(BrowserToolCalls, ASlowBrowserIsEndedAtThePageTimeOut) {
    context.page_timeout = std::chrono::seconds(1);
    ScopedEnv sleep("STUB_SLEEP", "30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fails("read_page", {{"url", "http://192.0.2.1/"}}), "the page did not finish loading within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    expect_browser_folders_gone(1);  // the killed browser's folders go too
}

// The browser's profile, cache and temporary files live in a folder of the run, gone after a page
// that loads, one that fails, a picture, and a browser that does not start.
TEST_F(BrowserToolCalls, TheBrowsersFoldersAreGoneAfterEveryRun) {
    EXPECT_EQ(call("read_page", {{"url", "http://192.0.2.1/"}}), "Hello\nWorld");
    expect_browser_folders_gone(1);
    {
        ScopedEnv err("STUB_ERR", "[1:2:ERROR:handler.cc:403] Page load failed: net::ERR_CONNECTION_REFUSED\n");
        EXPECT_EQ(fails("read_page", {{"url", "http://192.0.2.1/"}}), "the page could not be loaded (net::ERR_CONNECTION_REFUSED)");
    }
    expect_browser_folders_gone(2);
    EXPECT_TRUE(call("screenshot", {{"url", "http://192.0.2.1/"}, {"session_id", "c1"}}).starts_with("Saved."));
    expect_browser_folders_gone(3);
    ScopedEnv missing("MG_CHROME", (dir / "no-such-browser").string());
    EXPECT_EQ(fails("read_page", {{"url", "http://192.0.2.1/"}}), "No such file or directory");
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// What the browser writes to its error output stays out of every result; a load it reports as
// failed is a plain text.
TEST_F(BrowserToolCalls, TheBrowsersErrorOutputNeverReachesTheResult) {
    {
        ScopedEnv err("STUB_ERR", "[1:2:ERROR:bus.cc] private detail of this computer\n");
        EXPECT_EQ(call("read_page", {{"url", "http://192.0.2.1/"}}), "Hello\nWorld");
    }
    ScopedEnv err("STUB_ERR", "[1:2:ERROR:handler.cc:403] Page load failed: net::ERR_NAME_NOT_RESOLVED\nmore detail\n");
    EXPECT_EQ(fails("read_page", {{"url", "http://192.0.2.1/"}}), "the page could not be loaded (net::ERR_NAME_NOT_RESOLVED)");
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    EXPECT_EQ(fails("screenshot", {{"url", "http://192.0.2.1/"}, {"session_id", "c1"}}),
              "the page could not be loaded (net::ERR_NAME_NOT_RESOLVED)");
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // the picture's folder goes on failure too
}

TEST_F(BrowserToolCalls, FetchAnswersWithStatusAndType) {
    FakeHttpServer server;
    server.on("GET", "/plain", FakeReply::text(200, "just text <b>kept</b>"));
    FakeReply missing = FakeReply::text(404, "<html><p>Not</p><p>here</p></html>");
    missing.headers = {{"Content-Type", "text/html"}};
    server.on("GET", "/missing", missing);
    server.on("GET", "/json", FakeReply::json(200, R"({"a":"bcdefghij"})"));
    FakeReply untyped = FakeReply::text(200, "raw");
    untyped.headers.clear();
    server.on("GET", "/untyped", untyped);
    FakeReply latin = FakeReply::text(200, "caf\xe9");
    latin.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
    server.on("GET", "/latin", latin);

    context.web_local = true;
    context.web_client = web_fetch_client(context.web_local, port);
    EXPECT_EQ(call("fetch", {{"url", server.url() + "/plain"}}), "[200 OK text/plain; charset=utf-8]\njust text <b>kept</b>");
    EXPECT_EQ(server.last_request().header("user-agent"), "Mozilla/5.0 (X11; Linux x86_64) Corvane/1.0");
    EXPECT_EQ(call("fetch", {{"url", server.url() + "/missing"}}), "[404 Not Found text/html]\nNot\nhere");
    EXPECT_EQ(call("fetch", {{"url", server.url() + "/json"}, {"max_chars", 8}}), "[200 OK application/json]\n{\"a\":\"bc");
    EXPECT_EQ(call("fetch", {{"url", server.url() + "/untyped"}}), "[200 OK ]\nraw");
    EXPECT_EQ(call("fetch", {{"url", server.url() + "/latin"}}), "[200 OK text/plain; charset=ISO-8859-1]\ncaf\xc3\xa9");
    EXPECT_NE(fails("fetch", {{"url", "http://127.0.0.1:1/"}}), "(no error)");  // nothing listens there
}

TEST_F(BrowserToolCalls, FetchNeverReachesThisNode) {
    FakeHttpServer node;  // stands in for this node's own API
    node.on("GET", "/api/secrets", FakeReply::json(200, "{}"));
    FakeHttpServer other;
    FakeReply to_node;
    to_node.status = 302;
    to_node.headers = {{"Location", node.url() + "/api/secrets"}};
    other.on("GET", "/hop", to_node);
    FakeReply to_file = to_node;
    to_file.headers = {{"Location", "file:///etc/passwd"}};
    other.on("GET", "/file", to_file);
    other.on("GET", "/ok", FakeReply::text(200, "fine"));

    *port = node.port();
    // Without web_local nothing on this computer is reached, the first address nor a redirect's.
    const std::string local = std::string(kLocalAddressRefusal);
    EXPECT_EQ(fails("fetch", {{"url", other.url() + "/ok"}}), local);
    EXPECT_EQ(fails("fetch", {{"url", other.url() + "/hop"}}), local);
    EXPECT_EQ(fails("fetch", {{"url", "http://[::ffff:127.0.0.1]:" + std::to_string(other.port()) + "/ok"}}), local);
    EXPECT_TRUE(other.requests().empty());
    // With it, other services on this computer are reached, this node never.
    context.web_local = true;
    context.web_client = web_fetch_client(context.web_local, port);
    for (const std::string& url : {node.url() + "/api/secrets", "http://localhost:" + std::to_string(node.port()) + "/api/secrets",
                                   other.url() + "/hop"})
        EXPECT_EQ(fails("fetch", {{"url", url}}), "that is this Corvane node's own address") << url;
    EXPECT_TRUE(node.requests().empty());
    EXPECT_NE(fails("fetch", {{"url", other.url() + "/file"}}), "(no error)");
    EXPECT_EQ(call("fetch", {{"url", other.url() + "/ok"}}), "[200 OK text/plain; charset=utf-8]\nfine");
    // A proxy of the environment is no way around the check.
    ScopedEnv proxy("http_proxy", other.url());
    EXPECT_EQ(fails("fetch", {{"url", node.url() + "/api/secrets"}}), "that is this Corvane node's own address");
}

constexpr const char* kNoChromium = "Debian's Chromium is not installed: install chromium (scripts/setup.sh)";

// Chromium left no profile or cache in the home folder, nor anything in the temporary folder.
void expect_no_browser_leftovers(const fs::path& home, const fs::path& tmp) {
    for (const char* left : {".cache/chromium-headless", ".config/chromium-headless"})
        EXPECT_TRUE(!fs::exists(home / left) || fs::is_empty(home / left)) << left;
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Debian's Chromium reads a page served on the loopback.
TEST(BrowserSmoke, ChromiumReadsALoopbackPage) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << kNoChromium;
    FakeHttpServer server;
    FakeReply page = FakeReply::text(200, "<html><body><h1>Kept</h1><p>from the loopback</p></body></html>");
    page.headers = {{"Content-Type", "text/html"}};
    server.on("GET", "/", page);
    TempDir home;
    TempDir tmp;
    ScopedEnv chrome("MG_CHROME", "/usr/bin/chromium");
    ScopedEnv home_env("HOME", home.str());
    ScopedEnv tmp_env("TMPDIR", tmp.str());
    BuiltinContext context;
    context.web_local = true;
    AgentEntry agent;
    BlockingPool pool{2};
    const std::string text =
        run_async(run_builtin_tool("browser", "read_page", json{{"url", server.url() + "/"}}, context, agent, pool));
    EXPECT_EQ(text, "Kept\nfrom the loopback");

    // And pictures it into the chat's files.
    context.account_dir = home.path() / "account";
    const std::string saved = run_async(run_builtin_tool(
        "browser", "screenshot", json{{"url", server.url() + "/"}, {"width", 400}, {"height", 300}, {"session_id", "c"}},
        context, agent, pool));
    const std::vector<AttachmentInfo> files = list_chat_files(AppPaths{context.account_dir, context.account_dir}, "c");
    ASSERT_EQ(files.size(), 1u) << saved;
    EXPECT_EQ(files[0].mime, "image/png");
    EXPECT_EQ(read_file(context.account_dir / "sessions" / "c" / "files" / files[0].name).substr(0, 8),
              "\x89PNG\r\n\x1a\n");

    expect_no_browser_leftovers(home.path(), tmp.path());  // of either run
}

// Debian's Chromium runs through the proxy of its run: a page on this computer (web_local on) that
// sends the browser on to this node or to the link-local metadata address is refused with the text,
// and nothing reaches the node.
TEST(BrowserSmoke, ChromiumRedirectsAreJudgedByTheProxy) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << kNoChromium;
    FakeHttpServer node;  // stands in for this node's own API
    node.on("GET", "/api/fs/file", FakeReply::text(200, "the private key"));
    FakeHttpServer pages;
    auto redirect = [](const std::string& to) {
        FakeReply reply = FakeReply::text(302, "");
        reply.headers = {{"Location", to}};
        return reply;
    };
    pages.on("GET", "/to-node", redirect(node.url() + "/api/fs/file?path=~/.ssh/id_ed25519"));
    pages.on("GET", "/to-metadata", redirect("http://169.254.169.254/latest/meta-data/"));
    pages.on("GET", "/to-metadata-tls", redirect("https://169.254.169.254/latest/meta-data/"));
    TempDir home;
    ScopedEnv chrome("MG_CHROME", "/usr/bin/chromium");
    ScopedEnv home_env("HOME", home.str());
    BuiltinContext context;
    context.web_local = true;
    context.node_port = std::make_shared<std::atomic<uint16_t>>(node.port());
    AgentEntry agent;
    BlockingPool pool{2};
    auto read_page = [&](const std::string& url) {
        return error_of([&] {
            run_async(run_builtin_tool("browser", "read_page", json{{"url", url}}, context, agent, pool));
        });
    };
    EXPECT_EQ(read_page(pages.url() + "/to-node"), "that is this Corvane node's own address");
    EXPECT_EQ(read_page(pages.url() + "/to-metadata"), std::string(kLocalAddressRefusal));
    EXPECT_EQ(read_page(pages.url() + "/to-metadata-tls"), std::string(kLocalAddressRefusal));
    EXPECT_TRUE(node.requests().empty());
    // Without web_local the page itself is refused before the browser starts.
    context.web_local = false;
    EXPECT_EQ(read_page(pages.url() + "/to-node"), std::string(kLocalAddressRefusal));
}

// A download address is no page: the load ends with a plain text, at the page time-out or at once.
// Chromium either leaves such a navigation pending or aborts it, and which one varies from run to
// run, so either text passes; what matters is that the run ends and leaves nothing behind.
TEST(BrowserSmoke, ChromiumGivesUpOnADownload) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << kNoChromium;
    FakeHttpServer server;
    FakeReply file = FakeReply::text(200, std::string(4096, 'x'));
    file.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=a.bin"}};
    server.on("GET", "/a.bin", file);
    TempDir home;
    TempDir tmp;
    ScopedEnv chrome("MG_CHROME", "/usr/bin/chromium");
    ScopedEnv home_env("HOME", home.str());
    ScopedEnv tmp_env("TMPDIR", tmp.str());
    BuiltinContext context;
    context.web_local = true;
    context.page_timeout = std::chrono::seconds(4);
    AgentEntry agent;
    BlockingPool pool{2};
    const auto start = std::chrono::steady_clock::now();
    const std::string error = error_of([&] {
        run_async(run_builtin_tool("browser", "read_page", json{{"url", server.url() + "/a.bin"}}, context, agent, pool));
    });
    EXPECT_THAT(error, testing::AnyOf("the page did not finish loading within 4 s",
                                      "the page could not be loaded (net::ERR_ABORTED)"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    expect_no_browser_leftovers(home.path(), tmp.path());  // the killed browser's neither
}

}  // namespace
}  // namespace corvane

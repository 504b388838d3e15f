// The desktop group: the screen scale, key names, and every tool against a real X server (Xvfb, with
// openbox as the window manager where one is needed), the pointer read back with xdotool, clicks,
// wheel steps and keys with xev, colours from an xterm.
#include "core/desktop/desktop.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/team/agents.hpp"
#include "core/tools/desktop_tools.hpp"
#include "core/tools/builtin_dispatch.hpp"
#include "core/tools/tool_state.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::error_of;
using test::eventually;
using test::run_async;

std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ScreenScale, ToScreenPoint) {
    struct Case {
        double fx, fy, x, y;
        ScreenPoint want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1.0, 1.0, 100, 50, {100, 50}},
        {2.0, 2.0, 100, 50, {200, 100}},  // a 2560 x 1440 screen seen as 1280 x 720
        {1.0, 1.0, 10.5, -0.5, {11, -1}},  // halves away from zero
        {1.0, 1.0, nan, 3e10, {0, 2147483647}},
        {1.0, 1.0, -3e10, 2147483647.4, {-2147483647 - 1, 2147483647}},
    };
    for (const Case& c : cases) {
        set_screen_scale(c.fx, c.fy);
        EXPECT_EQ(to_screen_point(c.x, c.y), c.want) << c.x << "," << c.y;
    }
    set_screen_scale(1.0, 1.0);
}

TEST(DesktopKeys, ParseKeyName) {
    const std::pair<const char*, const char*> cases[] = {
        {"ctrl", "Control_L"}, {"CONTROL", "Control_L"}, {"Alt", "Alt_L"},    {"win", "Super_L"},
        {"Enter", "Return"},   {"esc", "Escape"},         {"PgUp", "Prior"},   {"page_down", "Next"},
        {"f1", "F1"},          {"F12", "F12"},            {"a", "a"},          {"A", "A"},
        {"T", "T"},            {"/", "slash"},            {"\xc3\xa9", "eacute"}, {"\xe2\x82\xac", "U20AC"},
        // Beyond Latin-1 every character goes by its code point, even one Xlib has a name for.
        {"\xd4\xb1", "U0531"}, {"\xf0\x9f\x98\x80", "U1F600"},
    };
    for (const auto& [name, keysym] : cases) EXPECT_EQ(parse_key_name(name).keysym, keysym) << name;
    for (const char* bad : {"f13", "f0", "insert", "foo", "ab", ""})
        EXPECT_EQ(error_of([&] { parse_key_name(bad); }), fmt::format("unknown key \"{}\"", bad)) << bad;
}

TEST(DesktopKeys, BadKeyTextsPressNothing) {
    // No display at all: each answer comes before a connection is tried.
    ScopedEnv display{"DISPLAY", std::nullopt};
    for (const char* keys : {"+", "", " + ", "  "}) EXPECT_EQ(error_of([&] { desktop_press_keys(keys); }), "no key given");
    EXPECT_EQ(error_of([&] { desktop_press_keys("ctrl+foo"); }), "unknown key \"foo\"");
}

// The pixels as a server might send them, also a server that sends nonsense.
TEST(ScreenPixels, ConvertedByFormatOrderAndMasks) {
    struct Case {
        const char* what;
        ScreenImage image;
        std::string data;
        std::vector<uint8_t> rgb;  // empty: the error below
        std::string error;
    } cases[] = {
        {"32 bits, least significant byte first", {.width = 2, .height = 1, .data = {}}, std::string("\x03\x02\x01\x00\x30\x20\x10\x00", 8),
         {1, 2, 3, 0x10, 0x20, 0x30}, ""},
        {"32 bits, rows padded to 64 bits", {.width = 1, .height = 2, .scanline_pad = 64, .data = {}},
         std::string("\x03\x02\x01\x00\xee\xee\xee\xee\x06\x05\x04\x00\xee\xee\xee\xee", 16), {1, 2, 3, 4, 5, 6}, ""},
        {"24 bits, most significant first, rows padded to 32 bits", {.width = 1, .height = 2, .bits_per_pixel = 24, .msb_first = true, .data = {}},
         std::string("\x01\x02\x03\xff\x04\x05\x06\xff", 8), {1, 2, 3, 4, 5, 6}, ""},
        {"five-six-five masks widened to 8 bits", {.width = 1, .height = 1, .red_mask = 0xf800, .green_mask = 0x07e0, .blue_mask = 0x001f, .data = {}}, std::string("\xff\xff\0\0", 4),
         {0xf8, 0xfc, 0xf8}, ""},
        {"a zero mask gives 0, a wide one keeps its top bits", {.width = 1, .height = 1, .red_mask = 0, .green_mask = 0xffffffff, .blue_mask = 0xff, .data = {}}, std::string("\x7f\0\0\x80", 4),
         {0, 0x80, 0x7f}, ""},
        {"16 bits", {.width = 1, .height = 1, .bits_per_pixel = 16, .scanline_pad = 16, .data = {}}, std::string(2, '\0'), {}, "screen uses 16 bits per pixel; only 24 and 32 are supported"},
        {"short data", {.width = 2, .height = 2, .data = {}}, std::string(15, '\0'), {}, "the screen image came back short"},
        {"a huge size with no data", {.width = 65535, .height = 65535, .scanline_pad = 8, .msb_first = true, .data = {}}, "", {}, "the screen image came back short"},
    };
    for (auto& c : cases) {
        c.image.data = c.data;
        if (c.rgb.empty()) {
            EXPECT_EQ(error_of([&] { screen_image_to_rgb(c.image); }), c.error) << c.what;
            continue;
        }
        const Picture picture = screen_image_to_rgb(c.image);
        EXPECT_EQ(picture.width, c.image.width) << c.what;
        EXPECT_EQ(picture.rgb, c.rgb) << c.what;
    }
}

TEST(DesktopTools, WithoutADisplay) {
    ScopedEnv display{"DISPLAY", ":7791"};  // nothing listens there
    BlockingPool pool{1};
    const auto fails = [&](const char* tool, json args) {
        return error_of([&] { run_async(run_desktop_tool(tool, std::move(args), pool)); });
    };
    EXPECT_TRUE(fails("screenshot", json::object()).starts_with("No X11 desktop to see ("));
    EXPECT_TRUE(fails("list_windows", json::object()).ends_with(
        "). Computer control works on X11 desktops such as Linux Mint's default session."));
    EXPECT_TRUE(fails("click", {{"x", 1}, {"y", 2}}).starts_with("No desktop to control ("));
    EXPECT_TRUE(fails("type_text", {{"text", "a"}}).starts_with("No desktop to control ("));
}

TEST(DesktopTools, ScreenshotFileReplacesAPlantedLink) {
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    // 2026-03-05 07:04:09.750 UTC: the fraction is dropped, never rounded up.
    const SysTime when = SysTime(std::chrono::seconds(1772694249) + std::chrono::milliseconds(750));
    const fs::path target = dir.path() / "victim";
    write_file(target, "keep");
    fs::create_symlink(target, dir.path() / "cvn-screen-20260305-070409.jpg");
    const Screenshot shot{"JPEG", 1280, 720, 1920, 1080};
    EXPECT_EQ(save_desktop_screenshot(shot, when),
              fmt::format("screenshot saved: {}/cvn-screen-20260305-070409.jpg (1280x720 image of a 1920x1080 screen)",
                          dir.path().string()));
    EXPECT_EQ(read_file(target), "keep");
    const fs::path file = dir.path() / "cvn-screen-20260305-070409.jpg";
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file), "JPEG");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(list_dir_sorted(dir.path()).size(), 2u);  // no temporary file left behind
}

// ---- under a real X server ----------------------------------------------------------------------

// An X server of its own for one test, with DISPLAY pointing at it while the test runs. The tests of
// this suite take turns across test processes (a lock file), so that parallel runs do not starve each
// other's terminals of the time they need to take in keys and keymap changes.
class XDesktop : public ::testing::Test {
protected:
    // Waits for this test's turn; the lock ends with the descriptor.
    static int take_turn() {
        const int fd = ::open((fs::temp_directory_path() / "corvane-xdesktop-tests.lock").c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::flock(fd, LOCK_EX);
        return fd;
    }
    ~XDesktop() override {
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void start_x(const std::string& screen, bool window_manager = true) {
        ChildOptions options;
        // -noreset: the server would otherwise reset whenever its last client leaves, refusing whoever
        // connects meanwhile.
        options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        options.pipe_stderr = false;
        xvfb = ChildProcess::start(io.get_executor(), std::move(options));
        auto line = asio::co_spawn(io, xvfb->out().read_line(), asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(20));
        ASSERT_EQ(line.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "Xvfb did not start";
        const std::optional<std::string> number = line.get();
        ASSERT_TRUE(number && !number->empty());
        display.emplace("DISPLAY", ":" + *number);
        set_screen_scale(1.0, 1.0);
        if (window_manager) {
            // A configuration of its own with an empty menu: without a menu file openbox puts up a
            // message window of its own, which comes and goes among the listed windows.
            const fs::path config = dir.path() / "config" / "openbox";
            fs::create_directories(config);
            write_file(config / "rc.xml",
                       "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><menu><file>menu.xml</file></menu>"
                       "</openbox_config>\n");
            write_file(config / "menu.xml",
                       "<openbox_menu xmlns=\"http://openbox.org/3.4/menu\"><menu id=\"root-menu\" label=\"m\"/>"
                       "</openbox_menu>\n");
            start({"openbox", "--sm-disable"}, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
            // openbox has taken over once it names itself and its (empty) client list on the root window.
            ASSERT_TRUE(eventually(
                [&] {
                    const std::string root = command({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST"});
                    return root.find("_NET_SUPPORTING_WM_CHECK(WINDOW)") != std::string::npos &&
                           root.find("_NET_CLIENT_LIST(WINDOW)") != std::string::npos;
                },
                std::chrono::seconds(20)));
        }
    }

    void start(std::vector<std::string> argv, std::vector<EnvChange> env = {}) {
        ChildOptions options;
        options.argv = std::move(argv);
        options.env = std::move(env);
        options.env.push_back({"DISPLAY", std::getenv("DISPLAY")});
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        children.push_back(ChildProcess::start(io.get_executor(), std::move(options)));
    }

    // A window titled `title` (an xev window; its title is WM_NAME only), once it is listed.
    void window(const std::string& title) {
        start({"xev", "-name", title});
        ASSERT_TRUE(eventually([&] { return desktop_list_windows().find(title) != std::string::npos; },
                               std::chrono::seconds(20)))
            << title;
    }

    // The command's standard output ("" when it failed to start).
    std::string command(std::vector<std::string> argv) {
        RunOptions options;
        options.argv = std::move(argv);
        options.env = {{"DISPLAY", std::getenv("DISPLAY")}};
        options.timeout = std::chrono::seconds(20);
        try {
            return run_async(run_process(std::move(options))).out;
        } catch (const Error&) {
            return "";
        }
    }
    std::string xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return command(std::move(args));
    }
    std::string pointer() {
        std::string out = xdotool({"getmouselocation"});  // "x:150 y:75 screen:0 window:..."
        return out.substr(0, out.find(" screen"));
    }

    std::string call(const std::string& tool, json args = json::object()) {
        return run_async(run_builtin_tool("desktop", tool, std::move(args), context, agent, pool));
    }
    std::string fails(const std::string& tool, json args = json::object()) {
        return error_of([&] { call(tool, std::move(args)); });
    }

    // Ends the programs and then the X server, each reaped before the next test's server starts.
    void TearDown() override {
        for (auto& child : children) stop(*child);
        children.clear();
        if (xvfb) stop(*xvfb);
        xvfb.reset();
        display.reset();
        set_screen_scale(1.0, 1.0);
    }
    void stop(ChildProcess& child) {
        auto stopped = asio::co_spawn(io, child.stop(std::chrono::seconds(2)), asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(10));
    }

    int lock_fd = take_turn();  // first, before TMPDIR points into this test's folder
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    asio::io_context io;
    std::unique_ptr<ChildProcess> xvfb;
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::optional<ScopedEnv> display;
    BuiltinContext context;
    AgentEntry agent;
    BlockingPool pool{2};
};

TEST_F(XDesktop, ScreenshotSetsTheScaleThatMovesUse) {
    start_x("1920x1080x24");
    EXPECT_EQ(call("move_mouse", {{"x", 100}, {"y", 50}}), "pointer moved to (100, 50)");
    EXPECT_EQ(pointer(), "x:100 y:50");

    const std::string answer = call("screenshot");
    ASSERT_TRUE(answer.starts_with("screenshot saved: " + dir.path().string() + "/cvn-screen-")) << answer;
    EXPECT_TRUE(answer.ends_with(".jpg (1280x720 image of a 1920x1080 screen)")) << answer;
    std::vector<fs::path> files;
    for (const fs::path& file : list_dir_sorted(dir.path()))
        if (file.filename().string().starts_with("cvn-screen-")) files.push_back(file);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::picture_size(read_file(files[0])), std::make_pair(1280, 720));
    EXPECT_EQ(screen_scale(), std::make_pair(1.5, 1.5));

    EXPECT_EQ(call("move_mouse", {{"x", "100"}, {"y", 50.5}}), "pointer moved to (100, 50.5)");
    EXPECT_EQ(pointer(), "x:150 y:76");
}

TEST_F(XDesktop, ScreenSizesAndPixelFormats) {
    struct Case {
        const char* screen;
        uint32_t width, height;
    };
    for (const Case& c : {Case{"1280x1024x24", 1280, 1024}, Case{"1000x3000x24", 427, 1280}}) {
        start_x(c.screen, false);
        const Screenshot shot = desktop_screenshot();
        EXPECT_EQ(std::make_pair(shot.width, shot.height), std::make_pair(c.width, c.height)) << c.screen;
        EXPECT_EQ(test::picture_size(shot.jpeg), std::make_pair(int(c.width), int(c.height)));
        const auto [fx, fy] = screen_scale();
        EXPECT_DOUBLE_EQ(fx, double(shot.screen_width) / c.width);
        EXPECT_DOUBLE_EQ(fy, double(shot.screen_height) / c.height);
        TearDown();
    }
    start_x("800x600x16", false);
    set_screen_scale(2.0, 3.0);
    EXPECT_EQ(fails("screenshot"), "screen uses 16 bits per pixel; only 24 and 32 are supported");
    EXPECT_EQ(screen_scale(), std::make_pair(2.0, 3.0));
}

TEST_F(XDesktop, ScreenColoursComeThrough) {
    start_x("640x480x24", false);
    // A terminal in one colour (xterm now and then fails to reach a display that has just started:
    // it gets three tries).
    const auto orange = [&] {
        return command({"xwininfo", "-root", "-children"}).find("\"orange\"") != std::string::npos;
    };
    for (int attempt = 0; attempt < 3 && !orange(); ++attempt) {
        start({"xterm", "-T", "orange", "-bg", "#ff8000", "-geometry", "80x24+0+0", "-e", "sleep", "600"});
        eventually(orange, std::chrono::seconds(10));
    }
    ASSERT_TRUE(orange());
    std::vector<uint8_t> pixel;
    eventually([&] {
        const Picture picture = capture_screen_rgb();
        const size_t at = (static_cast<size_t>(200) * picture.width + 300) * 3;  // below the first lines of text
        pixel.assign(picture.rgb.begin() + at, picture.rgb.begin() + at + 3);
        return pixel == std::vector<uint8_t>{0xff, 0x80, 0x00};
    });
    EXPECT_EQ(pixel, (std::vector<uint8_t>{0xff, 0x80, 0x00}));
}

TEST_F(XDesktop, WindowsAreListedAndBroughtToTheFront) {
    start_x("1280x1024x24");
    window("Untitled - Text Editor");
    window("Other window");
    const std::string list = call("list_windows");
    std::vector<std::string> ours;
    for (const std::string& line : output_lines(list)) {
        EXPECT_EQ(line.substr(0, 2), "0x");
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 2), 10u) << line;
        EXPECT_EQ(line.substr(10, 2), "  ");
        ours.push_back(line.substr(12));
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Untitled - Text Editor", "Other window"})) << list;

    EXPECT_EQ(call("focus_window", {{"title", "other"}}), "brought \"Other window\" to the front");
    EXPECT_TRUE(eventually([&] { return xdotool({"getactivewindow", "getwindowname"}) == "Other window\n"; }));
    EXPECT_EQ(call("focus_window", {{"title", "EDIT"}}), "brought \"Untitled - Text Editor\" to the front");
    EXPECT_TRUE(eventually([&] { return xdotool({"getactivewindow", "getwindowname"}) == "Untitled - Text Editor\n"; }));
    EXPECT_EQ(call("focus_window"), "brought \"Untitled - Text Editor\" to the front");
    EXPECT_EQ(fails("focus_window", {{"title", "Nothing"}}), "no open window has \"Nothing\" in its title");
}

TEST_F(XDesktop, WithoutAWindowManagerTheRootsChildrenAreListed) {
    start_x("1280x1024x24", false);
    EXPECT_EQ(call("list_windows"), "No windows are open (or the desktop does not list them).");
    EXPECT_EQ(fails("focus_window"), "no open window has \"\" in its title");
    window("lonely");
    const std::string list = call("list_windows");
    EXPECT_TRUE(list.ends_with("  lonely")) << list;
    EXPECT_EQ(output_lines(list).size(), 1u);
}

// The input events an xev window saw, in order: "ButtonPress <button> <x>,<y>" and "ButtonRelease ..."
// with root coordinates, "KeyPress <keysym>" and "KeyRelease <keysym>".
std::vector<std::string> input_events(const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = log.find(" event, serial", at)) != std::string::npos; ++at) {
        const size_t line = log.rfind('\n', at) + 1;
        const std::string kind = log.substr(line, at - line);
        const size_t end = log.find("\n\n", at);
        const std::string body = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (kind == "ButtonPress" || kind == "ButtonRelease") {
            const size_t root = body.find("root:(") + 6;
            const size_t button = body.find("button ") + 7;
            out.push_back(kind + " " + body.substr(button, body.find(',', button) - button) + " " +
                          body.substr(root, body.find(')', root) - root));
        } else if (kind == "KeyPress" || kind == "KeyRelease") {
            const size_t keysym = body.find("(keysym ");
            const size_t name = body.find(", ", keysym) + 2;
            out.push_back(kind + " " + body.substr(name, body.find(')', name) - name));
        }
    }
    return out;
}

// Input tests read the events back from an xev window over most of the screen at its top left
// corner, without a window manager (the keyboard follows the pointer into it).
class XInput : public XDesktop {
protected:
    void SetUp() override {
        start_x("1280x1024x24", false);
        start({"sh", "-c", "exec xev -geometry 1200x900+0+0 -event keyboard -event button > '" + log.string() + "'"});
        ASSERT_TRUE(eventually([&] { return read_file_if_exists(log).value_or("").find("Outer window is") != std::string::npos; },
                               std::chrono::seconds(20)));
        ASSERT_TRUE(eventually([&] { return command({"xwininfo", "-root", "-children"}).find("1200x900") != std::string::npos; },
                               std::chrono::seconds(20)));
    }
    // The events seen so far, once there are at least `n` (or after a bound).
    std::vector<std::string> events(size_t n) {
        std::vector<std::string> got;
        eventually([&] { return (got = input_events(read_file_if_exists(log).value_or(""))).size() >= n; },
                   std::chrono::seconds(20));
        return got;
    }
    fs::path log = dir.path() / "xev.log";
};

TEST_F(XInput, ClicksDragsAndScrolls) {
    EXPECT_EQ(call("click", {{"x", 200}, {"y", 100}}), "single left-clicked at (200, 100)");
    EXPECT_EQ(pointer(), "x:200 y:100");
    EXPECT_EQ(call("click", {{"x", 210}, {"y", 100}, {"button", "right"}, {"double", true}}),
              "double right-clicked at (210, 100)");
    EXPECT_EQ(call("click", {{"x", 220}, {"y", 100}, {"button", "Right"}}), "single Right-clicked at (220, 100)");
    EXPECT_EQ(call("click", {{"x", "230"}, {"y", 100.4}, {"button", "middle"}, {"double", "true"}}),
              "single middle-clicked at (230, 100.4)");
    EXPECT_EQ(call("drag", {{"from_x", 100}, {"from_y", 300}, {"to_x", 400}, {"to_y", 350}}),
              "dragged from (100, 300) to (400, 350)");
    std::vector<std::string> want = {
        "ButtonPress 1 200,100", "ButtonRelease 1 200,100", "ButtonPress 3 210,100", "ButtonRelease 3 210,100",
        "ButtonPress 3 210,100", "ButtonRelease 3 210,100", "ButtonPress 1 220,100", "ButtonRelease 1 220,100",
        "ButtonPress 2 230,100", "ButtonRelease 2 230,100", "ButtonPress 1 100,300", "ButtonRelease 1 400,350",
    };
    EXPECT_EQ(events(want.size()), want);

    // Wheel steps: the amount clamped to 1..30, 3 when absent or not a whole number.
    EXPECT_EQ(call("scroll", {{"x", 50}, {"y", 60}, {"direction", "up"}, {"amount", 0}}), "scrolled up 1 at (50, 60)");
    EXPECT_EQ(call("scroll", {{"x", 50}, {"y", 60}, {"amount", 2.5}}), "scrolled  3 at (50, 60)");
    EXPECT_EQ(call("scroll", {{"x", 50}, {"y", 60}, {"direction", "left"}, {"amount", -5}}), "scrolled left 1 at (50, 60)");
    EXPECT_EQ(call("scroll", {{"x", 50}, {"y", 60}, {"direction", "right"}, {"amount", 100}}),
              "scrolled right 30 at (50, 60)");
    const auto steps = [&](int button, int n) {
        for (int i = 0; i < n; ++i) {
            want.push_back(fmt::format("ButtonPress {} 50,60", button));
            want.push_back(fmt::format("ButtonRelease {} 50,60", button));
        }
    };
    steps(4, 1);
    steps(5, 3);
    steps(6, 1);
    steps(7, 30);
    EXPECT_EQ(events(want.size()), want);
}

TEST_F(XInput, TypingAndKeys) {
    ASSERT_EQ(call("move_mouse", {{"x", 600}, {"y", 400}}), "pointer moved to (600, 400)");
    EXPECT_EQ(call("key", {{"keys", " Ctrl + s "}}), "pressed  Ctrl + s ");
    EXPECT_EQ(call("key", {{"keys", "shift+Tab"}}), "pressed shift+Tab");
    std::vector<std::string> want = {"KeyPress Control_L", "KeyPress s",     "KeyRelease s",   "KeyRelease Control_L",
                                     "KeyPress Shift_L",   "KeyPress ISO_Left_Tab", "KeyRelease ISO_Left_Tab",
                                     "KeyRelease Shift_L"};
    EXPECT_EQ(events(want.size()), want);

    EXPECT_EQ(call("type_text", {{"text", "a\nb\n\n"}}), "typed 5 characters");
    EXPECT_EQ(call("type_text"), "typed 0 characters");
    for (const char* key : {"a", "Return", "b", "Return", "Return"}) {
        want.push_back(fmt::format("KeyPress {}", key));
        want.push_back(fmt::format("KeyRelease {}", key));
    }
    EXPECT_EQ(events(want.size()), want);

    // A character the keymap lacks is typed through a key bound to it for the moment.
    EXPECT_EQ(call("type_text", {{"text", "\xe2\x82\xac"}}), "typed 1 characters");
    const std::vector<std::string> got = events(want.size() + 2);
    ASSERT_GE(got.size(), want.size() + 1);
    // The Unicode keysym of €; xev names it only when it reads the key before the binding is undone.
    EXPECT_THAT(got[want.size()], testing::AnyOf("KeyPress U20AC", "KeyPress NoSymbol"));
}

}  // namespace
}  // namespace corvane

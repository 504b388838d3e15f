// The desktop group: the screen scale, key names, and every tool against a real X server (Xvfb, with
// openbox as the window manager and xterm windows), the pointer read back with xdotool and clicks,
// wheel steps and keys read back through an xterm's mouse reports and its terminal.
#include "core/desktop/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/tools/desktop_tools.hpp"
#include "core/tools/runner.hpp"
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

std::vector<std::string> lines_of(const std::string& text) {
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
    const SysTime when = SysTime(std::chrono::seconds(1772694249));  // 2026-03-05 07:04:09 UTC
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

// An X server of its own for one test, with DISPLAY pointing at it while the test runs.
class XDesktop : public ::testing::Test {
protected:
    void start_x(const std::string& screen, bool window_manager = true) {
        ChildOptions options;
        options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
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
            start({"openbox", "--sm-disable"});
            // openbox has taken over once it names itself on the root window.
            ASSERT_TRUE(eventually(
                [&] { return command({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                std::chrono::seconds(20)));
        }
    }

    void start(std::vector<std::string> argv) {
        ChildOptions options;
        options.argv = std::move(argv);
        options.env = {{"DISPLAY", std::getenv("DISPLAY")}};
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        children.push_back(ChildProcess::start(io.get_executor(), std::move(options)));
    }

    // An xterm titled `title` running the shell text `script`, once the window is listed.
    void xterm(const std::string& title, const std::string& script, const std::string& background = "white") {
        start({"xterm", "-T", title, "-bg", background, "-geometry", "120x40+0+0", "-e", "sh", "-c", script});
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
    const std::vector<fs::path> files = list_dir_sorted(dir.path());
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
    xterm("orange", "sleep 600", "#ff8000");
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
    xterm("Untitled - Text Editor", "sleep 600");
    xterm("Other window", "sleep 600");
    const std::string list = call("list_windows");
    // The window manager may list a window of its own too.
    std::vector<std::string> ours;
    for (const std::string& line : lines_of(list)) {
        EXPECT_EQ(line.substr(0, 2), "0x");
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 2), 10u) << line;
        EXPECT_EQ(line.substr(10, 2), "  ");
        if (line.find("Openbox") == std::string::npos) ours.push_back(line.substr(12));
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
    xterm("lonely", "sleep 600");
    const std::string list = call("list_windows");
    EXPECT_TRUE(list.ends_with("  lonely")) << list;
    EXPECT_EQ(lines_of(list).size(), 1u);
}

// A terminal that hands on every byte it gets to the file `out` once the file `ready` exists. With
// `mouse` it reports every mouse button press and release in its window (xterm's mode 1000) as
// ESC [ M, then 32 + button code, 32 + column, 32 + row; a wheel step is one press of its button.
std::string recorder(const fs::path& ready, const fs::path& out, bool mouse) {
    return fmt::format("stty raw -echo; {}: > '{}'; exec cat > '{}'", mouse ? "printf '\\033[?1000h'; " : "",
                       ready.string(), out.string());
}

struct MouseReport {
    int button;  // 0 left, 1 middle, 2 right, 3 release, 64 wheel up, 65 wheel down, 66 left, 67 right
    int column;
    int row;
    bool operator==(const MouseReport&) const = default;
};

std::vector<MouseReport> mouse_reports(const std::string& bytes) {
    std::vector<MouseReport> out;
    for (size_t at = bytes.find("\x1b[M"); at != std::string::npos && at + 6 <= bytes.size();
         at = bytes.find("\x1b[M", at + 6))
        out.push_back({static_cast<uint8_t>(bytes[at + 3]) - 32, static_cast<uint8_t>(bytes[at + 4]) - 32,
                       static_cast<uint8_t>(bytes[at + 5]) - 32});
    return out;
}

TEST_F(XDesktop, PointerClicksDragsAndScrolls) {
    start_x("1280x1024x24");
    const fs::path out = dir.path() / "mouse";
    xterm("Mouse", recorder(dir.path() / "ready", out, true));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "ready"); }, std::chrono::seconds(20)));
    const auto reports = [&](size_t n) {
        std::vector<MouseReport> got;
        eventually([&] { return (got = mouse_reports(read_file_if_exists(out).value_or(""))).size() >= n; });
        return got;
    };
    EXPECT_EQ(call("click", {{"x", 200}, {"y", 200}}), "single left-clicked at (200, 200)");
    const std::vector<MouseReport> first = reports(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].button, 0);
    EXPECT_EQ(first[1].button, 3);
    EXPECT_EQ(pointer(), "x:200 y:200");

    EXPECT_EQ(call("click", {{"x", 200}, {"y", 200}, {"button", "right"}, {"double", true}}),
              "double right-clicked at (200, 200)");
    EXPECT_EQ(call("click", {{"x", 200}, {"y", 200}, {"button", "Right"}}), "single Right-clicked at (200, 200)");
    EXPECT_EQ(call("click", {{"x", 200}, {"y", 200}, {"button", "middle"}, {"double", "true"}}),
              "single middle-clicked at (200, 200)");
    std::vector<MouseReport> got = reports(10);
    ASSERT_EQ(got.size(), 10u);
    const int column = first[0].column;
    const int row = first[0].row;
    const int buttons[] = {0, 3, 2, 3, 2, 3, 0, 3, 1, 3};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].button, buttons[i]) << i;
        EXPECT_EQ(std::make_pair(got[i].column, got[i].row), std::make_pair(column, row)) << i;
    }

    // A drag 300 pixels to the right: pressed at the start, released at the end.
    EXPECT_EQ(call("drag", {{"from_x", 200}, {"from_y", 200}, {"to_x", 500}, {"to_y", 200}}),
              "dragged from (200, 200) to (500, 200)");
    got = reports(12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[10], (MouseReport{0, column, row}));
    EXPECT_EQ(got[11].button, 3);
    EXPECT_GT(got[11].column, column);
    EXPECT_EQ(pointer(), "x:500 y:200");

    // Wheel steps: the amount clamped to 1..30, 3 when absent or not a whole number.
    EXPECT_EQ(call("scroll", {{"x", 200}, {"y", 200}, {"direction", "up"}, {"amount", 0}}), "scrolled up 1 at (200, 200)");
    EXPECT_EQ(call("scroll", {{"x", 200}, {"y", 200}, {"amount", 2.5}}), "scrolled  3 at (200, 200)");
    EXPECT_EQ(call("scroll", {{"x", 200}, {"y", 200}, {"direction", "left"}, {"amount", -5}}),
              "scrolled left 1 at (200, 200)");
    EXPECT_EQ(call("scroll", {{"x", 200}, {"y", 200}, {"direction", "right"}, {"amount", 100}}),
              "scrolled right 30 at (200, 200)");
    got = reports(12 + 1 + 3 + 1 + 30);
    std::vector<int> wheel;
    for (size_t i = 12; i < got.size(); ++i)
        if (got[i].button != 3) wheel.push_back(got[i].button);
    std::vector<int> want = {64, 65, 65, 65, 66};
    want.insert(want.end(), 30, 67);
    EXPECT_EQ(wheel, want);
}

TEST_F(XDesktop, TypingAndKeys) {
    start_x("1280x1024x24");
    const fs::path out = dir.path() / "typed";
    // The terminal in raw mode hands on every byte the keys make; ctrl+d is byte 4.
    xterm("Keys", recorder(dir.path() / "ready", out, false));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "ready"); }, std::chrono::seconds(20)));
    EXPECT_EQ(call("type_text", {{"text", "a\nB\xc3\xa9\xe2\x82\xac\r"}}), "typed 6 characters");
    EXPECT_EQ(call("type_text"), "typed 0 characters");
    EXPECT_EQ(call("key", {{"keys", " Ctrl + d "}}), "pressed  Ctrl + d ");
    EXPECT_EQ(call("key", {{"keys", "shift+x"}}), "pressed shift+x");
    EXPECT_EQ(call("key", {{"keys", "tab"}}), "pressed tab");
    const std::string want = "a\rB\xc3\xa9\xe2\x82\xac\r\x04X\t";
    EXPECT_TRUE(eventually([&] { return read_file_if_exists(out).value_or("") == want; }))
        << read_file_if_exists(out).value_or("");
    EXPECT_EQ(fails("key", {{"keys", "ctrl+foo"}}), "unknown key \"foo\"");
    EXPECT_EQ(fails("key"), "no key given");
}

}  // namespace
}  // namespace corvane

// Seeing and driving this computer's X11 desktop: the screen scale that ties a model's coordinates
// to the latest screenshot, pointer and keyboard input, the screenshot, the window list and bringing
// a window to the front. The X libraries are called by the desktop module only (x11_module.hpp), which
// a node loads on its first desktop operation.
//
// Every operation is synchronous and may block (run it on the blocking pool, one job per call); each
// opens its own connection to the display named by DISPLAY and drops it at the end. Operations may
// run at the same time; their events then interleave. Failures throw Error with the text the model
// reads. A key or the drag button that an operation holds when it fails half-way is let go before
// the error is given.
//
// The screen scale is the one state that outlives a call: a process-wide pair of factors (screen
// pixels per picture pixel), (1, 1) at start, replaced whole by every successful screenshot once its
// picture is made, read whole by every pointer operation.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pictures/pictures.hpp"

namespace corvane {

// ---- the screen scale ----------------------------------------------------------------------------

void set_screen_scale(double x_factor, double y_factor);
std::pair<double, double> screen_scale();

struct ScreenPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// A point of the latest screenshot in real screen pixels: each coordinate times its factor, rounded
// half away from zero, clamped to the signed 32-bit range; NaN gives 0.
ScreenPoint to_screen_point(double x, double y);

// ---- keys ----------------------------------------------------------------------------------------

// A key as the input facility names it: an X keysym name ("Control_L", "s", "T", "U20AC").
struct DesktopKey {
    std::string keysym;
    bool operator==(const DesktopKey&) const = default;
};

// A named key (ctrl, alt, shift, super, enter, tab, esc, space, backspace, delete, home, end, page
// up/down, arrows, f1-f12 and their other spellings; ASCII case ignored) or exactly one character in
// the case written. Throws "unknown key \"<name>\"".
DesktopKey parse_key_name(std::string_view name);

// ---- input ---------------------------------------------------------------------------------------

// "pointer moved to (x, y)"
std::string desktop_move_mouse(double x, double y);
// "<single|double> <button>-clicked at (x, y)"; "middle" and "right" pick those buttons, anything else
// the left one; a double click is two clicks 60 ms apart.
std::string desktop_click(double x, double y, const std::string& button, bool double_click);
// "dragged from (fx, fy) to (tx, ty)": the left button pressed at the start, twelve moves 15 ms apart,
// released at the end.
std::string desktop_drag(double from_x, double from_y, double to_x, double to_y);
// "scrolled <direction> <n> at (x, y)", n the amount clamped to 1..30; "up", "left" and "right" scroll
// those ways, anything else down.
std::string desktop_scroll(double x, double y, const std::string& direction, int32_t amount);
// "typed <n> characters": the text typed where the keyboard focus is, each line feed as Return.
std::string desktop_type_text(std::string_view text);
// "pressed <keys>": the "+"-separated keys held in order, the last one clicked, the others let go in
// reverse. Throws "no key given" or the unknown-key error before anything is pressed.
std::string desktop_press_keys(const std::string& keys);

// ---- the screen and its windows ------------------------------------------------------------------

// The whole screen of the default screen's root as 8-bit RGB, rows top to bottom. Throws "unknown
// screen pixel format", "screen uses <n> bits per pixel; only 24 and 32 are supported", "the screen
// image came back short" or the X client's text.
Picture capture_screen_rgb();

// A screen image as the X server sent it (a ZPixmap of the root window) with what the connection
// setup says about its pixels: the pixmap format of its depth, the byte order, the root visual's
// colour masks. Nothing here is trusted: the server may send anything.
struct ScreenImage {
    uint16_t width = 0;
    uint16_t height = 0;
    int bits_per_pixel = 32;
    int scanline_pad = 32;
    bool msb_first = false;
    uint32_t red_mask = 0xff0000;
    uint32_t green_mask = 0x00ff00;
    uint32_t blue_mask = 0x0000ff;
    std::string_view data;
};

// The image as 8-bit RGB: each pixel read in the image's byte order, each colour taken by its mask
// and widened or narrowed to 8 bits. Throws "screen uses <n> bits per pixel; only 24 and 32 are
// supported" or "the screen image came back short" (less data than its rows need).
Picture screen_image_to_rgb(const ScreenImage& image);

// One screenshot for a model: the screen reduced to at most kScreenshotSide pixels on its longer side
// (triangle filter), as a JPEG of quality 80.
struct Screenshot {
    std::string jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t screen_width = 0;
    uint32_t screen_height = 0;
};
inline constexpr int kScreenshotSide = 1280;

// Captures, reduces and encodes the screen, then sets the screen scale to screen size / picture size.
// A failure at any step leaves the screen scale as it was.
Screenshot desktop_screenshot();

struct ClientWindow {
    uint32_t id = 0;
    std::string title;
    bool operator==(const ClientWindow&) const = default;
};

// The windows the window manager lists (_NET_CLIENT_LIST, else the root's children) that have a
// title that is not blank, in list order.
std::vector<ClientWindow> list_client_windows();

// One line "0x<8 hex digits>  <title>" per window, or "No windows are open (or the desktop does not
// list them)."
std::string desktop_list_windows();

// Asks the window manager to bring the first window whose title contains `title` (Unicode case
// ignored) to the front: "brought \"<full title>\" to the front". Throws "no open window has
// \"<title>\" in its title".
std::string desktop_focus_window(const std::string& title);

}  // namespace corvane

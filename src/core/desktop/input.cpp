// The screen scale, key names and pointer and keyboard input through the desktop module.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/modules.hpp"
#include "core/common/text.hpp"
#include "core/desktop/desktop.hpp"
#include "core/desktop/x11_module.hpp"

namespace corvane {

namespace {

struct ScaleState {
    std::mutex mutex;  // guards both factors, always read and written together
    double x = 1.0;
    double y = 1.0;
};

ScaleState& scale_state() {
    static ScaleState state;
    return state;
}

int32_t to_screen_coordinate(double value, double factor) {
    const double scaled = std::round(value * factor);  // halves away from zero
    if (std::isnan(scaled)) return 0;
    if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(scaled);
}

// ---- the input connection ----

// One connection of the input facility, closed at the end of the operation.
class Input {
public:
    Input() : x_(x11_functions()), handle_(x_.input_open()) {
        if (!handle_) {
            const char* display = std::getenv("DISPLAY");
            throw Error(fmt::format(
                "No desktop to control ({}). Computer control works on X11 desktops such as Linux Mint's default session.",
                display && *display ? fmt::format("cannot open display {}", display) : std::string("DISPLAY is not set")));
        }
    }
    ~Input() { x_.input_close(handle_); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    const x11_module::Functions& x() const { return x_; }
    void* get() const { return handle_; }

private:
    const x11_module::Functions& x_;
    void* handle_;
};

void check(bool done, const char* what) {
    if (!done) throw Error(fmt::format("the desktop refused to {}", what));
}

// The pause between the events of one key or text, in microseconds: the facility's own default. With
// none, a terminal that is still taking in a keymap change can miss keys.
constexpr uint32_t kKeyDelay = 12000;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void move_to(const Input& input, ScreenPoint p) { check(input.x().move_pointer(input.get(), p.x, p.y), "move the pointer"); }

// Shortest decimal form that reads back to the same value (100 for 100.0, 100.5 for 100.5).
std::string number(double value) { return fmt::format("{}", value); }

// The keysym of one character as the input facility names it: a Latin-1 character by Xlib's name, any
// other by its Unicode keysym's "U" name, which reads back as the same keysym. Xlib is not asked for
// that one: it makes a fresh copy of such a name on every call and never frees it.
std::string keysym_name_of(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff))
        if (const char* name = x11_functions().keysym_name(static_cast<uint32_t>(cp))) return name;
    return fmt::format("U{:04X}", static_cast<uint32_t>(cp));
}

struct NamedKey {
    std::string_view name;
    std::string_view keysym;
};
constexpr NamedKey kNamedKeys[] = {
    {"ctrl", "Control_L"},   {"control", "Control_L"}, {"alt", "Alt_L"},         {"shift", "Shift_L"},
    {"super", "Super_L"},    {"win", "Super_L"},       {"cmd", "Super_L"},       {"meta", "Super_L"},
    {"enter", "Return"},     {"return", "Return"},     {"tab", "Tab"},           {"esc", "Escape"},
    {"escape", "Escape"},    {"space", "space"},       {"backspace", "BackSpace"}, {"del", "Delete"},
    {"delete", "Delete"},    {"home", "Home"},         {"end", "End"},           {"pgup", "Prior"},
    {"pageup", "Prior"},     {"page_up", "Prior"},     {"prior", "Prior"},       {"pgdn", "Next"},
    {"pagedown", "Next"},    {"page_down", "Next"},    {"next", "Next"},         {"up", "Up"},
    {"down", "Down"},        {"left", "Left"},         {"right", "Right"},
};

}  // namespace

// ---- the desktop module ----

const x11_module::Functions& x11_functions() {
    // A failed load throws out of the initialisation, so the next call tries again.
    static const x11_module::Functions* functions = reinterpret_cast<x11_module::Entry>(
        module_symbol("libcorvane_x11.so", x11_module::kEntry, "The desktop module"))();
    return *functions;
}

// ---- the screen scale ----

void set_screen_scale(double x_factor, double y_factor) {
    ScaleState& s = scale_state();
    std::lock_guard lock(s.mutex);
    s.x = x_factor;
    s.y = y_factor;
}

std::pair<double, double> screen_scale() {
    ScaleState& s = scale_state();
    std::lock_guard lock(s.mutex);
    return {s.x, s.y};
}

ScreenPoint to_screen_point(double x, double y) {
    const auto [fx, fy] = screen_scale();
    return ScreenPoint{to_screen_coordinate(x, fx), to_screen_coordinate(y, fy)};
}

// ---- keys ----

DesktopKey parse_key_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const NamedKey& k : kNamedKeys)
        if (lower == k.name) return DesktopKey{std::string(k.keysym)};
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        const int n = std::atoi(lower.c_str() + 1);
        if (n >= 1 && n <= 12 && lower == fmt::format("f{}", n)) return DesktopKey{fmt::format("F{}", n)};
    }
    size_t i = 0;
    if (std::optional<char32_t> cp = utf8_decode(name, i); cp && i == name.size()) return DesktopKey{keysym_name_of(*cp)};
    throw Error(fmt::format("unknown key \"{}\"", name));
}

// ---- input ----

std::string desktop_move_mouse(double x, double y) {
    const ScreenPoint p = to_screen_point(x, y);
    const Input input;
    move_to(input, p);
    return fmt::format("pointer moved to ({}, {})", number(x), number(y));
}

std::string desktop_click(double x, double y, const std::string& button, bool double_click) {
    const ScreenPoint p = to_screen_point(x, y);
    const int which = button == "middle" ? 2 : button == "right" ? 3 : 1;
    const Input input;
    move_to(input, p);
    check(input.x().click(input.get(), which, 1), "click");
    if (double_click) {
        pause_ms(60);
        check(input.x().click(input.get(), which, 1), "click");
    }
    return fmt::format("{} {}-clicked at ({}, {})", double_click ? "double" : "single", button.empty() ? "left" : button,
                       number(x), number(y));
}

std::string desktop_drag(double from_x, double from_y, double to_x, double to_y) {
    const ScreenPoint from = to_screen_point(from_x, from_y);
    const ScreenPoint to = to_screen_point(to_x, to_y);
    const Input input;
    move_to(input, from);
    check(input.x().button_down(input.get(), 1), "press the button");
    try {
        for (int k = 1; k <= 12; ++k) {
            const double share = k / 12.0;
            const auto step = [&](int32_t a, int32_t b) {
                return static_cast<int32_t>(a + std::trunc(share * (static_cast<double>(b) - static_cast<double>(a))));
            };
            move_to(input, ScreenPoint{step(from.x, to.x), step(from.y, to.y)});
            pause_ms(15);
        }
    } catch (const Error&) {
        input.x().button_up(input.get(), 1);  // not left held down; the move's error is the answer
        throw;
    }
    check(input.x().button_up(input.get(), 1), "release the button");
    return fmt::format("dragged from ({}, {}) to ({}, {})", number(from_x), number(from_y), number(to_x), number(to_y));
}

std::string desktop_scroll(double x, double y, const std::string& direction, int32_t amount) {
    const ScreenPoint p = to_screen_point(x, y);
    const int32_t n = std::clamp<int32_t>(amount, 1, 30);
    // X11 wheel buttons: 4 up, 5 down, 6 left, 7 right; one click per step.
    const int button = direction == "up" ? 4 : direction == "left" ? 6 : direction == "right" ? 7 : 5;
    const Input input;
    move_to(input, p);
    check(input.x().click(input.get(), button, n), "scroll");
    return fmt::format("scrolled {} {} at ({}, {})", direction, n, number(x), number(y));
}

std::string desktop_type_text(std::string_view text) {
    const Input input;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const std::string piece(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        // The facility types characters its keymap lacks by binding them to a spare key for a moment.
        if (!piece.empty()) check(input.x().type_text(input.get(), piece.c_str(), kKeyDelay), "type");
        if (nl == std::string_view::npos) break;
        check(input.x().key_click(input.get(), "Return", kKeyDelay), "press Return");
        start = nl + 1;
    }
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count)
        if (!utf8_decode(text, i)) i += utf8_invalid_length(text, i);
    return fmt::format("typed {} characters", count);
}

std::string desktop_press_keys(const std::string& keys) {
    std::vector<DesktopKey> parsed;
    size_t start = 0;
    for (;;) {
        const size_t plus = keys.find('+', start);
        const std::string_view piece =
            trim_whitespace(std::string_view(keys).substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (!piece.empty()) parsed.push_back(parse_key_name(piece));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    if (parsed.empty()) throw Error("no key given");
    const Input input;
    size_t held = 0;
    auto release_held = [&] {
        // Failed releases are ignored: nothing more can be done about them.
        while (held > 0) input.x().key_up(input.get(), parsed[--held].keysym.c_str(), kKeyDelay);
    };
    for (; held + 1 < parsed.size(); ++held) {
        if (!input.x().key_down(input.get(), parsed[held].keysym.c_str(), kKeyDelay)) {
            release_held();
            throw Error(fmt::format("the desktop refused to press {}", parsed[held].keysym));
        }
    }
    const bool clicked = input.x().key_click(input.get(), parsed.back().keysym.c_str(), kKeyDelay);
    release_held();
    if (!clicked) throw Error(fmt::format("the desktop refused to press {}", parsed.back().keysym));
    return fmt::format("pressed {}", keys);
}

}  // namespace corvane

// The desktop module (libcorvane_x11.so beside the program): the only code that calls Xlib, XCB and
// libxdo, so that a node maps them only once a desktop tool runs. It speaks the protocol and hands
// over what the server said; input.cpp and screen.cpp turn that into the tools' answers and errors.
// The module calls nothing of the program; x11_functions() loads it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::x11_module {

// A screen image as the server sent it, with the facts of the connection setup about its pixels
// (see ScreenImage in desktop.hpp). `reply` owns `data` until release_image.
struct CapturedImage {
    void* reply = nullptr;
    const char* data = nullptr;
    size_t size = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int bits_per_pixel = 32;
    int scanline_pad = 32;
    bool msb_first = false;
    uint32_t red_mask = 0xff0000;
    uint32_t green_mask = 0x00ff00;
    uint32_t blue_mask = 0x0000ff;
};

// A window the window manager lists, its title the bytes of the property (not yet checked for UTF-8).
struct RawWindow {
    uint32_t id = 0;
    std::string title;
};

// The module's functions; none throws but for a lack of memory. A false answer puts the reason in
// `error` where there is one.
struct Functions {
    // ---- input (libxdo on XTEST); a handle per operation ----
    // nullptr when the display of DISPLAY cannot be opened
    void* (*input_open)();
    void (*input_close)(void* input);
    bool (*move_pointer)(void* input, int32_t x, int32_t y);
    // `times` clicks of `button` where the pointer is; one click when times is 1
    bool (*click)(void* input, int button, int times);
    bool (*button_down)(void* input, int button);
    bool (*button_up)(void* input, int button);
    // the text typed where the keyboard focus is, `delay` microseconds between its events
    bool (*type_text)(void* input, const char* text, uint32_t delay);
    // one keysym name clicked, held or let go
    bool (*key_click)(void* input, const char* keysym, uint32_t delay);
    bool (*key_down)(void* input, const char* keysym, uint32_t delay);
    bool (*key_up)(void* input, const char* keysym, uint32_t delay);
    // Xlib's name of a keysym; nullptr when it has none
    const char* (*keysym_name)(uint32_t keysym);

    // ---- the screen (XCB); a connection per operation ----
    // nullptr with the cause in `error` ("DISPLAY is not set", the connection's error and the
    // display's name, "the display has no such screen")
    void* (*display_open)(std::string& error);
    void (*display_close)(void* display);
    bool (*capture)(void* display, CapturedImage& out, std::string& error);
    void (*release_image)(CapturedImage& image);
    // _NET_CLIENT_LIST, else the root's children, each with its title ("" when none can be read)
    bool (*windows)(void* display, std::vector<RawWindow>& out, std::string& error);
    // asks the window manager to bring the window to the front
    bool (*activate)(void* display, uint32_t window, std::string& error);
};

// The module's entry: gives its functions.
inline constexpr const char* kEntry = "corvane_x11_module";
using Entry = const Functions* (*)();

}  // namespace corvane::x11_module

namespace corvane {

// The desktop module's functions, loaded on the first call (safe on any thread). Throws Error "The
// desktop module could not be loaded: <the loader's reason>" when it cannot be.
const x11_module::Functions& x11_functions();

}  // namespace corvane

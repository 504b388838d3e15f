// The desktop module: Xlib's, XCB's and libxdo's side of x11_module.hpp, built as libcorvane_x11.so.
// It calls nothing of the program, so that it loads into any program of this build.
#include "core/desktop/x11_module.hpp"

#include <X11/Xlib.h>
#include <xcb/xcb.h>
extern "C" {
#include <xdo.h>
}

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::x11_module {

namespace {

// ---- input ----

xdo_t* xdo(void* input) { return static_cast<xdo_t*>(input); }

// A null name makes libxdo take the display from DISPLAY. The result is null when that cannot be
// opened, which the caller has to test before any other input call.
void* input_open() { return xdo_new(nullptr); }
void input_close(void* input) { xdo_free(xdo(input)); }

// The last argument is the screen number; x and y are absolute pixels of screen 0.
bool move_pointer(void* input, int32_t x, int32_t y) { return xdo_move_mouse(xdo(input), x, y, 0) == XDO_SUCCESS; }

// CURRENTWINDOW names no window: the click goes wherever the pointer is, so the caller moves it
// first. For more than one click the final 0 asks for no extra pause between them, which suits
// wheel steps.
bool click(void* input, int button, int times) {
    if (times == 1) return xdo_click_window(xdo(input), CURRENTWINDOW, button) == XDO_SUCCESS;
    return xdo_click_window_multiple(xdo(input), CURRENTWINDOW, button, times, 0) == XDO_SUCCESS;
}

// The button stays down after the call, even once the connection is closed, until button_up is
// called for it.
bool button_down(void* input, int button) { return xdo_mouse_down(xdo(input), CURRENTWINDOW, button) == XDO_SUCCESS; }
bool button_up(void* input, int button) { return xdo_mouse_up(xdo(input), CURRENTWINDOW, button) == XDO_SUCCESS; }

bool type_text(void* input, const char* text, uint32_t delay) {
    return xdo_enter_text_window(xdo(input), CURRENTWINDOW, text, delay) == XDO_SUCCESS;
}

// Presses and releases in one call. key_down and key_up are its two halves, with which a caller
// holds modifiers around a click and must release each one it pressed.
bool key_click(void* input, const char* keysym, uint32_t delay) {
    return xdo_send_keysequence_window(xdo(input), CURRENTWINDOW, keysym, delay) == XDO_SUCCESS;
}
bool key_down(void* input, const char* keysym, uint32_t delay) {
    return xdo_send_keysequence_window_down(xdo(input), CURRENTWINDOW, keysym, delay) == XDO_SUCCESS;
}
bool key_up(void* input, const char* keysym, uint32_t delay) {
    return xdo_send_keysequence_window_up(xdo(input), CURRENTWINDOW, keysym, delay) == XDO_SUCCESS;
}

// Needs no display. The string belongs to Xlib and must not be freed; it is null for a keysym
// without a name. Latin-1 characters have their own code as keysym, so 0x2b gives "plus".
const char* keysym_name(uint32_t keysym) { return XKeysymToString(static_cast<KeySym>(keysym)); }

// ---- the screen ----

std::string connection_error_text(int code) {
    switch (code) {
    case XCB_CONN_ERROR: return "the connection to the display failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "not enough memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return "connection error " + std::to_string(code);
    }
}

// One connection to the display and its default screen.
struct Display {
    xcb_connection_t* c = nullptr;
    // Points into the setup data that the connection owns, so it is valid only until
    // xcb_disconnect.
    xcb_screen_t* screen = nullptr;
};

// The handle must come from display_open. In this namespace Display means the struct above and
// hides Xlib's type of that name.
Display& display_of(void* display) { return *static_cast<Display*>(display); }

void* display_open(std::string& error) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // xcb_connect does not return null on failure but a connection in an error state, so the state
    // has to be asked for; that object still needs xcb_disconnect.
    if (const int err = xcb_connection_has_error(c)) {
        const char* name = std::getenv("DISPLAY");
        // With DISPLAY set to ":9" and no server there, the text is "the connection to the display
        // failed (:9)".
        error = name && *name ? connection_error_text(err) + " (" + name + ")" : std::string("DISPLAY is not set");
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display name asks for: ":0.1" gives screen_number 1 and so one step.
    // If the list ends first, rem is 0 and the open fails.
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        error = "the display has no such screen";
        return nullptr;
    }
    // The caller owns the handle and ends it with display_close.
    return new Display{c, it.data};
}

void display_close(void* display) {
    xcb_disconnect(display_of(display).c);
    delete &display_of(display);
}

// XCB allocates replies with malloc, so they are released with free, not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The reply of a request, or nullptr with the X client's text for an error reply or a failed
// connection.
template <class T>
Reply<T> take_reply(const Display& x, T* reply, xcb_generic_error_t* error, const char* request, std::string& text) {
    // Takes over both the reply and the error. The code is read first because the error is freed
    // before the text is built.
    if (error) {
        const int code = error->error_code;
        std::free(error);
        std::free(reply);
        text = std::string("the X server refused ") + request + " (error " + std::to_string(code) + ")";
        return Reply<T>(nullptr, &std::free);
    }
    if (!reply) {
        // Neither a reply nor an error usually means a broken connection, whose state then gives
        // the cause.
        const int err = xcb_connection_has_error(x.c);
        text = err ? connection_error_text(err) : std::string("the X server gave no answer to ") + request;
    }
    return Reply<T>(reply, &std::free);
}

std::optional<xcb_atom_t> lookup_atom(const Display& x, std::string_view name, std::string& text) {
    xcb_generic_error_t* error = nullptr;
    // The 0 asks the server to create the atom if it does not exist, so a name no program has used
    // yet is not a failure. The length is passed along, so the name needs no ending NUL.
    auto cookie = xcb_intern_atom(x.c, 0, static_cast<uint16_t>(name.size()), name.data());
    auto reply = take_reply(x, xcb_intern_atom_reply(x.c, cookie, &error), error, "an atom", text);
    if (!reply) return std::nullopt;
    return reply->atom;
}

bool capture(void* display, CapturedImage& out, std::string& text) {
    const Display& x = display_of(display);
    const xcb_screen_t& screen = *x.screen;
    const uint16_t width = screen.width_in_pixels;
    const uint16_t height = screen.height_in_pixels;
    xcb_generic_error_t* error = nullptr;
    // The root window's image shows the whole screen with the windows on it; ~0u asks for all bit
    // planes.
    auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, 0, 0, width, height, ~0u);
    auto image = take_reply(x, xcb_get_image_reply(x.c, cookie, &error), error, "the screen image", text);
    if (!image) return false;

    const xcb_setup_t* setup = xcb_get_setup(x.c);
    const xcb_format_t* format = nullptr;
    // The depth alone does not tell how pixels are stored: depth 24 commonly takes 32 bits a
    // pixel. The format listed for that depth gives the stored size and the row padding.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == image->depth) {
            format = it.data;
            break;
        }
    if (!format) {
        text = "unknown screen pixel format";
        return false;
    }
    // Written only from here on, so a failed capture leaves `out` untouched and the caller has
    // nothing to release.
    out = CapturedImage{};
    out.width = width;
    out.height = height;
    out.bits_per_pixel = format->bits_per_pixel;
    out.scanline_pad = format->scanline_pad;
    out.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    bool found = false;
    // The colour masks belong to the visual, not to the image, so the root's visual is searched
    // under every depth. The break leaves only the inner loop; `found` ends the outer one.
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem && !found; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen.root_visual) {
                out.red_mask = v.data->red_mask;
                out.green_mask = v.data->green_mask;
                out.blue_mask = v.data->blue_mask;
                found = true;
                break;
            }
    out.data = reinterpret_cast<const char*>(xcb_get_image_data(image.get()));
    // The length is signed; anything not positive becomes 0 instead of wrapping to a huge size.
    const int length = xcb_get_image_data_length(image.get());
    out.size = length > 0 ? static_cast<size_t>(length) : 0;
    // The caller now owns the reply, and `data` points into it until release_image. The pointer
    // and length are read before this, as `image` is null afterwards.
    out.reply = image.release();
    return true;
}

// Clearing the fields makes a second call harmless, since free does nothing with null.
void release_image(CapturedImage& image) {
    std::free(image.reply);
    image.reply = nullptr;
    image.data = nullptr;
    image.size = 0;
}

// The title of a window: _NET_WM_NAME as UTF-8, else WM_NAME; empty when neither can be read.
std::string window_title(const Display& x, xcb_window_t window, xcb_atom_t net_wm_name, xcb_atom_t utf8_string) {
    auto read = [&](xcb_atom_t property, xcb_atom_t type) -> std::optional<std::string> {
        xcb_generic_error_t* error = nullptr;
        // Lengths are counted in 32-bit units, so at most 4096 bytes of a title are read. A
        // character cut at that end is mended by utf8_lossy in client_windows. A property of
        // another type comes back with an empty value.
        auto cookie = xcb_get_property(x.c, 0, window, property, type, 0, 1024);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(x.c, cookie, &error);
        // A window may vanish between the listing and this request; it then counts as having no
        // title and does not fail the whole list.
        if (error || !reply) {
            std::free(error);
            std::free(reply);
            return std::nullopt;
        }
        Reply<xcb_get_property_reply_t> owned(reply, &std::free);
        const int length = xcb_get_property_value_length(reply);
        return std::string(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<size_t>(length));
    };
    std::optional<std::string> title = read(net_wm_name, utf8_string);
    if (title && !title->empty()) return *title;
    return read(XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
}

bool windows(void* display, std::vector<RawWindow>& out, std::string& text) {
    const Display& x = display_of(display);
    const std::optional<xcb_atom_t> client_list = lookup_atom(x, "_NET_CLIENT_LIST", text);
    if (!client_list) return false;
    const std::optional<xcb_atom_t> utf8_string = lookup_atom(x, "UTF8_STRING", text);
    if (!utf8_string) return false;
    const std::optional<xcb_atom_t> net_wm_name = lookup_atom(x, "_NET_WM_NAME", text);
    if (!net_wm_name) return false;
    const xcb_window_t root = x.screen->root;

    std::vector<xcb_window_t> ids;
    {
        xcb_generic_error_t* error = nullptr;
        // Room for 4096 windows, one 32-bit unit each.
        auto cookie = xcb_get_property(x.c, 0, root, *client_list, XCB_ATOM_WINDOW, 0, 4096);
        auto reply = take_reply(x, xcb_get_property_reply(x.c, cookie, &error), error, "the client list", text);
        if (!reply) return false;
        // A missing property has format 0 and leaves `ids` empty, which leads to the root's
        // children below. The value length is in bytes: 12 bytes are 3 windows.
        if (reply->format == 32) {
            const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
            ids.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
        }
    }
    if (ids.empty()) {
        xcb_generic_error_t* error = nullptr;
        auto reply =
            take_reply(x, xcb_query_tree_reply(x.c, xcb_query_tree(x.c, root), &error), error, "the window tree", text);
        if (!reply) return false;
        const xcb_window_t* children = xcb_query_tree_children(reply.get());
        // Copied out before the reply is freed at the end of this block. The server lists children
        // from the bottom of the stack to the top.
        ids.assign(children, children + xcb_query_tree_children_length(reply.get()));
    }
    out.clear();
    // Untitled windows stay in the list with an empty title; client_windows drops them. Each title
    // costs one or two round trips to the server.
    for (xcb_window_t id : ids) out.push_back(RawWindow{id, window_title(x, id, *net_wm_name, *utf8_string)});
    return true;
}

bool activate(void* display, uint32_t window, std::string& text) {
    const Display& x = display_of(display);
    const std::optional<xcb_atom_t> active = lookup_atom(x, "_NET_ACTIVE_WINDOW", text);
    if (!active) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    // The window to activate is named inside the event, while the event itself is sent to the
    // root, where the window manager listens through the two substructure masks.
    event.window = window;
    event.type = *active;
    event.data.data32[0] = 1;  // from an application
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        x.c, 0, x.screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
        reinterpret_cast<const char*>(&event));
    // Waits for the server's verdict, which also sends the request out before the caller closes
    // the connection. Success means that the server took the message; the window manager then acts
    // on it by itself.
    if (xcb_generic_error_t* error = xcb_request_check(x.c, cookie)) {
        const int code = error->error_code;
        std::free(error);
        text = "the X server refused the request to activate the window (error " + std::to_string(code) + ")";
        return false;
    }
    return true;
}

// Filled by position, so the order must match the members of Functions; two entries of the same
// type, such as key_down and key_up, could be swapped without a compile error.
constexpr Functions kFunctions{
    input_open, input_close, move_pointer, click,        button_down, button_up, type_text, key_click,
    key_down,   key_up,      keysym_name,  display_open, display_close, capture, release_image, windows,
    activate,
};

}  // namespace

}  // namespace corvane::x11_module

// extern "C" keeps the name unmangled and the visibility keeps it exported, so that it can be
// looked up by name after loading. The table is static: the caller must not free it.
extern "C" __attribute__((visibility("default"))) const corvane::x11_module::Functions* corvane_x11_module() {
    return &corvane::x11_module::kFunctions;
}

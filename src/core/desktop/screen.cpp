// The screen's picture, the window list and bringing a window to the front, spoken in the X11
// protocol through XCB.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/desktop/desktop.hpp"

namespace corvane {

namespace {

constexpr std::string_view kNoDesktop =
    "No X11 desktop to see ({}). Computer control works on X11 desktops such as Linux Mint's default session.";

std::string connection_error_text(int code) {
    switch (code) {
    case XCB_CONN_ERROR: return "the connection to the display failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "not enough memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return fmt::format("connection error {}", code);
    }
}

// One connection to the display and its default screen.
struct XConnection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;

    XConnection() {
        int screen_number = 0;
        c = xcb_connect(nullptr, &screen_number);
        if (const int err = xcb_connection_has_error(c)) {
            const char* display = std::getenv("DISPLAY");
            const std::string cause = display && *display ? connection_error_text(err) + " (" + display + ")"
                                                          : std::string("DISPLAY is not set");
            xcb_disconnect(c);
            throw Error(fmt::format(fmt::runtime(kNoDesktop), cause));
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
        screen = it.rem ? it.data : nullptr;
        if (!screen) {
            xcb_disconnect(c);
            throw Error(fmt::format(fmt::runtime(kNoDesktop), "the display has no such screen"));
        }
    }
    ~XConnection() { xcb_disconnect(c); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The reply of a request, or Error with the X client's text for an error reply or a failed connection.
template <class T>
Reply<T> take_reply(const XConnection& x, T* reply, xcb_generic_error_t* error, const char* request) {
    if (error) {
        const int code = error->error_code;
        std::free(error);
        std::free(reply);
        throw Error(fmt::format("the X server refused {} (error {})", request, code));
    }
    if (!reply) {
        if (const int err = xcb_connection_has_error(x.c)) throw Error(connection_error_text(err));
        throw Error(fmt::format("the X server gave no answer to {}", request));
    }
    return Reply<T>(reply, &std::free);
}

xcb_atom_t lookup_atom(const XConnection& x, std::string_view name) {
    xcb_generic_error_t* error = nullptr;
    auto cookie = xcb_intern_atom(x.c, 0, static_cast<uint16_t>(name.size()), name.data());
    auto reply = take_reply(x, xcb_intern_atom_reply(x.c, cookie, &error), error, "an atom");
    return reply->atom;
}

// The title of a window: _NET_WM_NAME as UTF-8, else WM_NAME; empty when neither can be read.
std::string window_title(const XConnection& x, xcb_window_t window, xcb_atom_t net_wm_name, xcb_atom_t utf8_string) {
    auto read = [&](xcb_atom_t property, xcb_atom_t type) -> std::optional<std::string> {
        xcb_generic_error_t* error = nullptr;
        auto cookie = xcb_get_property(x.c, 0, window, property, type, 0, 1024);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(x.c, cookie, &error);
        if (error || !reply) {
            std::free(error);
            std::free(reply);
            return std::nullopt;
        }
        Reply<xcb_get_property_reply_t> owned(reply, &std::free);
        const int length = xcb_get_property_value_length(reply);
        return utf8_lossy(std::string_view(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<size_t>(length)));
    };
    std::optional<std::string> title = read(net_wm_name, utf8_string);
    if (title && !title->empty()) return *title;
    return read(XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
}

std::vector<ClientWindow> client_windows(const XConnection& x) {
    const xcb_atom_t client_list = lookup_atom(x, "_NET_CLIENT_LIST");
    const xcb_atom_t utf8_string = lookup_atom(x, "UTF8_STRING");
    const xcb_atom_t net_wm_name = lookup_atom(x, "_NET_WM_NAME");
    const xcb_window_t root = x.screen->root;

    std::vector<xcb_window_t> ids;
    {
        xcb_generic_error_t* error = nullptr;
        auto cookie = xcb_get_property(x.c, 0, root, client_list, XCB_ATOM_WINDOW, 0, 4096);
        auto reply = take_reply(x, xcb_get_property_reply(x.c, cookie, &error), error, "the client list");
        if (reply->format == 32) {
            const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
            ids.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
        }
    }
    if (ids.empty()) {
        xcb_generic_error_t* error = nullptr;
        auto reply = take_reply(x, xcb_query_tree_reply(x.c, xcb_query_tree(x.c, root), &error), error, "the window tree");
        const xcb_window_t* children = xcb_query_tree_children(reply.get());
        ids.assign(children, children + xcb_query_tree_children_length(reply.get()));
    }
    std::vector<ClientWindow> out;
    for (xcb_window_t id : ids) {
        std::string title = window_title(x, id, net_wm_name, utf8_string);
        if (!trim_whitespace(title).empty()) out.push_back(ClientWindow{id, std::move(title)});
    }
    return out;
}

}  // namespace

Picture capture_screen_rgb() {
    XConnection x;
    const xcb_screen_t& screen = *x.screen;
    const uint16_t width = screen.width_in_pixels;
    const uint16_t height = screen.height_in_pixels;
    xcb_generic_error_t* error = nullptr;
    auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root, 0, 0, width, height, ~0u);
    auto image = take_reply(x, xcb_get_image_reply(x.c, cookie, &error), error, "the screen image");

    const xcb_setup_t* setup = xcb_get_setup(x.c);
    const xcb_format_t* format = nullptr;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == image->depth) {
            format = it.data;
            break;
        }
    if (!format) throw Error("unknown screen pixel format");
    ScreenImage pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.bits_per_pixel = format->bits_per_pixel;
    pixels.scanline_pad = format->scanline_pad;
    pixels.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    bool found = false;
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem && !found; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen.root_visual) {
                pixels.red_mask = v.data->red_mask;
                pixels.green_mask = v.data->green_mask;
                pixels.blue_mask = v.data->blue_mask;
                found = true;
                break;
            }
    pixels.data = std::string_view(reinterpret_cast<const char*>(xcb_get_image_data(image.get())),
                                   static_cast<size_t>(std::max(xcb_get_image_data_length(image.get()), 0)));
    return screen_image_to_rgb(pixels);
}

Screenshot desktop_screenshot() {
    Picture picture = capture_screen_rgb();
    const uint32_t screen_width = static_cast<uint32_t>(picture.width);
    const uint32_t screen_height = static_cast<uint32_t>(picture.height);
    const auto [width, height] = fit_within(picture.width, picture.height, kScreenshotSide);
    if (width != picture.width || height != picture.height) picture = resize_picture(picture, width, height);
    Screenshot shot{encode_jpeg(picture, 80), static_cast<uint32_t>(width), static_cast<uint32_t>(height), screen_width,
                    screen_height};
    // Only a finished picture re-aims later pointer operations.
    set_screen_scale(static_cast<double>(screen_width) / width, static_cast<double>(screen_height) / height);
    return shot;
}

std::vector<ClientWindow> list_client_windows() {
    XConnection x;
    return client_windows(x);
}

std::string desktop_list_windows() {
    const std::vector<ClientWindow> windows = list_client_windows();
    if (windows.empty()) return "No windows are open (or the desktop does not list them).";
    std::string out;
    for (const ClientWindow& w : windows) {
        if (!out.empty()) out += '\n';
        out += fmt::format("0x{:08x}  {}", w.id, w.title);
    }
    return out;
}

std::string desktop_focus_window(const std::string& title) {
    XConnection x;
    const std::string needle = utf8_lower(utf8_lossy(title));
    const std::vector<ClientWindow> windows = client_windows(x);
    const ClientWindow* found = nullptr;
    for (const ClientWindow& w : windows)
        if (utf8_lower(w.title).find(needle) != std::string::npos) {
            found = &w;
            break;
        }
    if (!found) throw Error(fmt::format("no open window has \"{}\" in its title", title));
    const xcb_atom_t active = lookup_atom(x, "_NET_ACTIVE_WINDOW");
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = found->id;
    event.type = active;
    event.data.data32[0] = 1;  // from an application
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        x.c, 0, x.screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
        reinterpret_cast<const char*>(&event));
    if (xcb_generic_error_t* error = xcb_request_check(x.c, cookie)) {
        const int code = error->error_code;
        std::free(error);
        throw Error(fmt::format("the X server refused the request to activate the window (error {})", code));
    }
    return fmt::format("brought \"{}\" to the front", found->title);
}

}  // namespace corvane

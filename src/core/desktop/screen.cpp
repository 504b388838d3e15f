// The screen's picture, the window list and bringing a window to the front, spoken in the X11
// protocol by the desktop module.
#include <memory>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/desktop/desktop.hpp"
#include "core/desktop/x11_module.hpp"

namespace corvane {

namespace {

// The one {} takes the cause that display_open gives, such as "DISPLAY is not set".
constexpr std::string_view kNoDesktop =
    "No X11 desktop to see ({}). Computer control works on X11 desktops such as Linux Mint's default session.";

// One connection to the display and its default screen, closed at the end of the operation.
class XConnection {
public:
    // x11_functions may throw when the module does not load, before any display is opened. A
    // failed open throws here too, so an XConnection that exists has a connection.
    XConnection() : x_(x11_functions()) {
        std::string cause;
        handle_ = x_.display_open(cause);
        if (!handle_) throw Error(fmt::format(fmt::runtime(kNoDesktop), cause));
    }
    // Runs only for a fully constructed object, so display_close never gets the null handle of a
    // failed open.
    ~XConnection() { x_.display_close(handle_); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    const x11_module::Functions& x() const { return x_; }
    void* get() const { return handle_; }

private:
    const x11_module::Functions& x_;
    void* handle_ = nullptr;
};

// The windows of the list that have a title that is not blank, their titles made valid UTF-8.
std::vector<ClientWindow> client_windows(const XConnection& x) {
    std::vector<x11_module::RawWindow> listed;
    std::string error;
    if (!x.x().windows(x.get(), listed, error)) throw Error(error);
    std::vector<ClientWindow> out;
    for (x11_module::RawWindow& w : listed) {
        // Made valid before the blank test, since a window may carry any bytes as its title.
        // Trimming serves only the test: the title keeps its outer spaces.
        std::string title = utf8_lossy(w.title);
        if (!trim_whitespace(title).empty()) out.push_back(ClientWindow{w.id, std::move(title)});
    }
    return out;
}

}  // namespace

Picture capture_screen_rgb() {
    XConnection x;
    x11_module::CapturedImage captured;
    std::string error;
    if (!x.x().capture(x.get(), captured, error)) throw Error(error);
    const auto release = [&x](x11_module::CapturedImage* image) { x.x().release_image(*image); };
    // The struct itself lives on the stack; the deleter only gives the reply behind it back to the
    // module. Declared after x, it runs before the connection closes, also when the conversion
    // throws.
    const std::unique_ptr<x11_module::CapturedImage, decltype(release)> owned(&captured, release);
    ScreenImage pixels;
    pixels.width = captured.width;
    pixels.height = captured.height;
    pixels.bits_per_pixel = captured.bits_per_pixel;
    pixels.scanline_pad = captured.scanline_pad;
    pixels.msb_first = captured.msb_first;
    pixels.red_mask = captured.red_mask;
    pixels.green_mask = captured.green_mask;
    pixels.blue_mask = captured.blue_mask;
    // A view into the module's reply, not a copy. The picture made from it holds its own bytes, so
    // the reply can go when this function returns.
    pixels.data = std::string_view(captured.data, captured.size);
    return screen_image_to_rgb(pixels);
}

Screenshot desktop_screenshot() {
    Picture picture = capture_screen_rgb();
    // The real size is kept before the picture is replaced by its reduced form, because the scale
    // needs both. A 2560x1440 screen shown as 1280x720 gives the factors (2, 2), so the picture's
    // point (100, 50) becomes the screen's (200, 100).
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
        // Zeros pad the id to eight digits: 0x3a00007 is listed as 0x03a00007.
        out += fmt::format("0x{:08x}  {}", w.id, w.title);
    }
    return out;
}

std::string desktop_focus_window(const std::string& title) {
    XConnection x;
    // Lowered like each title below, so that case does not matter. An empty needle is found in any
    // title and so picks the first window listed.
    const std::string needle = utf8_lower(utf8_lossy(title));
    const std::vector<ClientWindow> windows = client_windows(x);
    const ClientWindow* found = nullptr;
    for (const ClientWindow& w : windows)
        if (utf8_lower(w.title).find(needle) != std::string::npos) {
            found = &w;
            break;
        }
    if (!found) throw Error(fmt::format("no open window has \"{}\" in its title", title));
    std::string error;
    if (!x.x().activate(x.get(), found->id, error)) throw Error(error);
    return fmt::format("brought \"{}\" to the front", found->title);
}

}  // namespace corvane

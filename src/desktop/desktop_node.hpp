// The node as the desktop program runs it, without any GTK: the start-up steps before the window
// (data folder, logging, engine state, listener, node start), a loopback listener when the
// configured address does not take callers on 127.0.0.1, and addresses handed to the desktop.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace corvane {

struct EngineState;
class NodeProcess;

namespace desktop {

struct DesktopNode {
    DesktopNode();
    ~DesktopNode();
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;
    // Serves the same routes on 127.0.0.1 when `bind` is ::1 or one outward address.
    std::unique_ptr<boost::asio::ip::tcp::acceptor> loopback;
    uint16_t port = 0;
    // The address the main window opens: the node's own page, with the window's own key (a key the
    // node takes while the program runs, never stored) in the fragment when require_auth asks this
    // computer's callers for a key too.
    std::string window_address;
};

// Whether a listener on `bind` surely answers on 127.0.0.1: "0.0.0.0", "::" and "127.0.0.1" do.
bool bind_takes_loopback(const std::string& bind);

// Whether something answers on 127.0.0.1 at the port (a host name may have given it the node).
bool loopback_answers(uint16_t port);

// The start-up before the window: the data folder, logging, the old application folder (only
// without MG_DATA_DIR), the engine state, the listener on the configured address (a busy port falls
// back to a free one), the node, and the loopback listener when needed. Throws the failing step's
// error; nothing is left running then.
std::unique_ptr<DesktopNode> start_desktop_node(unsigned threads);

// Hands an http, https, mailto or tel address to the desktop's default handler (xdg-open, run with
// an argument array on the node's runtime); others are dropped. A failure is logged as
// "could not open <address>: <error text>". Returns at once.
void open_external(DesktopNode& node, const std::string& url);

// Stops every runner child process (the main window's close hook).
void stop_runners(DesktopNode& node);

}  // namespace desktop
}  // namespace corvane

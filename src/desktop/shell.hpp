// The desktop program's window: runs the start-up, opens the main window on the node's page and
// runs the GUI event loop until the last window closes. The only header of the program that leads
// to GTK and WebKit, and only in its .cpp.
#pragma once

namespace corvane::desktop {

// Returns the process's exit code: 0 once the last window closed; 1 with "Corvane failed to start:
// <error>" on standard error when there is no display or a start-up step fails.
int run_desktop_app();

}  // namespace corvane::desktop

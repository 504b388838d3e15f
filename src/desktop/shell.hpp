// The desktop program's window: runs the start-up, opens the main window on the node's page and
// runs the GUI event loop until the last window closes. The only header of the program that leads
// to GTK and WebKit, and only in its .cpp, which is built into the window's module
// (libcorvane_shell.so) that the program loads only when it opens the window.
#pragma once

namespace corvane::desktop {

// Returns the process's exit code: 0 once the last window closed; 1 with "Corvane failed to start:
// <error>" on standard error when there is no display or a start-up step fails.
int run_desktop_app();

}  // namespace corvane::desktop

// run_desktop_app under a plain name: the program finds it in the window's module.
extern "C" int corvane_run_desktop_app();

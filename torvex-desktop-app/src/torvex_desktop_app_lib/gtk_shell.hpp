#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (single
// instance over the session bus), the configured windows, each a webview on
// the embedded front end, the tray, and the event loop on the main thread.

namespace torvex_desktop_app_lib {

// The process entry after the panic hook: builds and runs the application;
// returns the exit code of the event loop.
int run_desktop(int argc, char** argv);

}  // namespace torvex_desktop_app_lib

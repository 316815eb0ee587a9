#pragma once
// RandR screen configurations and added display modes on the X screen the host
// captures. The five calls share one process-wide Xlib connection to the
// display named by DISPLAY, opened on first use (and again after the server
// went away or DISPLAY names another server); a lock serialises them.

#include <cstdint>

namespace torvex_display::linux {

// Reports every RandR size of screen 0 to record_screen_size and each of its
// rates to record_screen_rate (screen_config.hpp), in RandR's order. Reports
// nothing when the screen information cannot be read.
void XGetScreenConfigurations();

// Switches the screen to a size index at a rate. 0 when the server accepted
// the configuration, 1 otherwise.
int XSetScreenConfiguration(int size_index, std::int16_t rate);

// Switches to the first size of exactly width x height, at the first of its
// rates within 2 Hz of `rate` (else `rate` itself). 0 on success, 1 otherwise
// (also when no size matches).
int XSetScreenConfigurationBySize(int width, int height, std::int16_t rate);

// The current size index, or -1 when the screen information cannot be read.
int XGetScreenSize();

// Creates the CVT mode "WxH_R" and adds it to every output of the screen. A
// size outside 1..32767 or a refresh outside 1..1000 Hz is refused (logged);
// failures leave the screen without the mode.
void XCreateScreenMode(int width, int height, std::int16_t refresh);

}  // namespace torvex_display::linux

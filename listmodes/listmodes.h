// listmodes: the display modes of the first connected connector, one
// "index;width;height;refresh;p|i;type" line per mode on standard output.
#pragma once

#include <xf86drmMode.h>

// Prints the modes of the device's first connected connector; true when
// such a connector was found, whether or not it has any modes.
bool process_device(const char *path);

// One line for the mode found at position index of its connector's list.
void print_mode(const drmModeModeInfo &mode, int index);

// Frame rate in Hz; 0 when the mode has no horizontal or vertical total.
float calculate_refresh_rate(const drmModeModeInfo &mode);

// A scripted stand-in for the libdrm calls listmodes makes, and for open()
// and close() of the device nodes (the test build links with
// -Wl,--wrap=open,--wrap=close; other paths reach the real calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <xf86drmMode.h>

namespace fake_drm {

struct Connector {
	std::uint32_t id = 0;
	int connection = DRM_MODE_CONNECTED;
	std::vector<drmModeModeInfo> modes;
	bool fetchable = true; // false: drmModeGetConnector yields nothing
};

struct Device {
	std::string path;
	bool mode_setting = true; // false: drmModeGetResources yields nothing
	int cap_result = 0;       // what drmSetClientCap returns
	std::vector<Connector> connectors;
};

// Replaces the scripted devices and forgets earlier calls; paths not
// listed fail to open with ENOENT.
void load(std::vector<Device> devices);

// Every call in order: "open PATH", "cap PATH CAP VALUE", "resources PATH",
// "connector PATH ID", "free connector ID", "free resources PATH",
// "close PATH".
const std::vector<std::string> &calls();

// The paths open() was asked for, in order, whether or not they opened.
std::vector<std::string> opened();

// Misuse seen so far, and whatever is still open or unreleased.
std::vector<std::string> faults();

} // namespace fake_drm

// Reports the display modes of the first connected connector of the first
// DRM device that has one, for scripts that pick a resolution.  Failures
// are silent: the exit status is the only sign of them.
#include "listmodes.h"

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <unistd.h>
#include <xf86drm.h>

namespace {

constexpr std::array<const char *, 2> device_paths{"/dev/dri/card0", "/dev/dri/card1"};

} // namespace

float calculate_refresh_rate(const drmModeModeInfo &mode)
{
	if (mode.htotal == 0 || mode.vtotal == 0)
		return 0.0f;
	// Unsigned: the product of two 16-bit totals overflows an int.
	const std::uint32_t pixels_per_frame = std::uint32_t{mode.htotal} * mode.vtotal;
	return static_cast<float>(mode.clock) * 1000.0f / static_cast<float>(pixels_per_frame);
}

void print_mode(const drmModeModeInfo &mode, int index)
{
	const float refresh = calculate_refresh_rate(mode);
	const char scan = (mode.flags & DRM_MODE_FLAG_INTERLACE) != 0 ? 'i' : 'p';
	std::cout << index << ';' << mode.hdisplay << ';' << mode.vdisplay << ';'
		  << std::fixed << std::setprecision(2) << refresh << ';' << scan << ';'
		  << mode.type << std::endl;
}

bool process_device(const char *path)
{
	const int fd = open(path, O_RDWR);
	if (fd == -1)
		return false;
	// Not needed for listing modes: a refusal changes nothing.
	drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);

	drmModeRes *resources = drmModeGetResources(fd);
	if (!resources) {
		close(fd);
		return false;
	}

	bool found = false;
	for (int i = 0; i < resources->count_connectors && !found; ++i) {
		drmModeConnector *connector = drmModeGetConnector(fd, resources->connectors[i]);
		if (!connector)
			continue;
		if (connector->connection == DRM_MODE_CONNECTED) {
			for (int m = 0; m < connector->count_modes; ++m)
				print_mode(connector->modes[m], m);
			found = true;
		}
		drmModeFreeConnector(connector);
	}

	drmModeFreeResources(resources);
	close(fd);
	return found;
}

int main(int, char **)
{
	for (const char *path : device_paths) {
		if (process_device(path))
			return 0;
	}
	return 1;
}

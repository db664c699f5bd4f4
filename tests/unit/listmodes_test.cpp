/*
 * Checks the mode lister against a fake DRM library, from one mode's frame rate and printed line
 * up to whole runs of the program. The small tests call calculate_refresh_rate and print_mode on
 * hand-built timings. The larger ones describe devices as data: run loads them into the fake,
 * calls the renamed entry point with its output captured and returns status and text. The fake
 * also records opens and calls; that record is read right after the run it belongs to.
 */
#include "listmodes.h"

#include <gtest/gtest.h>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_drm.h"

// The program's entry point, renamed in the test build.
int listmodes_main(int argc, char **argv);

namespace {

const char card0[] = "/dev/dri/card0";
const char card1[] = "/dev/dri/card1";

// The expected rates follow from clock, in kHz, times 1000 over htotal * vtotal: 25175000 / (800 *
// 525) is 59.94.
drmModeModeInfo mode(std::uint32_t clock, std::uint16_t hdisplay, std::uint16_t htotal,
		     std::uint16_t vdisplay, std::uint16_t vtotal, std::uint32_t flags = 0,
		     std::uint32_t type = DRM_MODE_TYPE_DRIVER)
{
	drmModeModeInfo m{};
	m.clock = clock;
	m.hdisplay = hdisplay;
	m.htotal = htotal;
	m.vdisplay = vdisplay;
	m.vtotal = vtotal;
	m.flags = flags;
	m.type = type;
	// Decoys: neither is what the report shows.
	m.vrefresh = 99;
	m.vscan = 2;
	return m;
}

// 1920x1080 at 60 Hz, the driver's preferred mode.
const drmModeModeInfo full_hd =
	mode(148500, 1920, 2200, 1080, 1125, 0, DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED);
// Index, width, height, rate, p or i, and the raw type bits: DRIVER is 64 and PREFERRED 8, hence
// 72.
const char full_hd_line[] = "0;1920;1080;60.00;p;72\n";
const drmModeModeInfo vga = mode(25175, 640, 800, 480, 525);

// print_mode writes to stdout, so the line is taken from there. gtest allows one stdout capture at
// a time, so this can't be called inside another.
std::string print(const drmModeModeInfo &m, int index)
{
	testing::internal::CaptureStdout();
	print_mode(m, index);
	return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(ListmodesRefresh, IsSinglePrecisionFrameRate)
{
	static_assert(std::is_same_v<decltype(calculate_refresh_rate(full_hd)), float>);
	// Exact comparison works here: 148500000 / 2475000 is 60, which a float holds exactly. A zero
	// total must give 0, not a division by zero.
	EXPECT_EQ(calculate_refresh_rate(full_hd), 60.0f);
	EXPECT_EQ(calculate_refresh_rate(mode(148500, 1920, 0, 1080, 1125)), 0.0f);
}

TEST(ListmodesPrintMode, Lines)
{
	// With the largest totals the product is 4294836225 and the clock 4294836000 Hz, a ratio just
	// below 1 that prints as 1.00. The last case would show -1 if the type were printed as signed.
	struct Case {
		const char *what;
		drmModeModeInfo mode;
		int index;
		const char *line;
	} cases[] = {
		{"preferred driver mode", full_hd, 0, full_hd_line},
		{"interlaced: frame rate, not field rate",
		 mode(74250, 1920, 2200, 1080, 1125, DRM_MODE_FLAG_INTERLACE), 3,
		 "3;1920;1080;30.00;i;64\n"},
		{"fractional rate", mode(148352, 1920, 2200, 1080, 1125), 1, "1;1920;1080;59.94;p;64\n"},
		{"no htotal", mode(148500, 1920, 0, 1080, 1125), 0, "0;1920;1080;0.00;p;64\n"},
		{"no vtotal", mode(148500, 1920, 2200, 1080, 0), 0, "0;1920;1080;0.00;p;64\n"},
		{"other flags do not make it interlaced",
		 mode(25175, 640, 800, 480, 525, DRM_MODE_FLAG_DBLSCAN | DRM_MODE_FLAG_NHSYNC), 0,
		 "0;640;480;59.94;p;64\n"},
		{"interlace among other flags, double scan ignored",
		 mode(74250, 1920, 2200, 1080, 1125, DRM_MODE_FLAG_INTERLACE | DRM_MODE_FLAG_DBLSCAN),
		 0, "0;1920;1080;30.00;i;64\n"},
		// Double arithmetic would give 223.74.
		{"single precision", mode(134241, 800, 800, 600, 750), 0, "0;800;600;223.73;p;64\n"},
		// 65535 * 65535 does not fit an int.
		{"largest totals", mode(4294836, 65535, 65535, 65535, 65535), 7,
		 "7;65535;65535;1.00;p;64\n"},
		{"unsigned fields in full", mode(0, 65535, 0, 65535, 0, 0, 0xffffffff), 12,
		 "12;65535;65535;0.00;p;4294967295\n"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(print(c.mode, c.index), c.line) << c.what;
}

namespace {

struct Outcome {
	int status = -1;
	std::string out;
	std::string err;
};

Outcome run(std::vector<fake_drm::Device> devices, std::vector<std::string> args = {})
{
	fake_drm::load(std::move(devices));
	// Goes in before the pointers are taken: inserting moves the strings and may reallocate them,
	// which would leave argv dangling.
	args.insert(args.begin(), "listmodes");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	// argv[argc] is null as for a real main; argc is taken from args and does not count it.
	argv.push_back(nullptr);
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	Outcome r;
	r.status = listmodes_main(static_cast<int>(args.size()), argv.data());
	r.err = testing::internal::GetCapturedStderr();
	r.out = testing::internal::GetCapturedStdout();
	return r;
}

fake_drm::Connector connected(std::uint32_t id, std::vector<drmModeModeInfo> modes)
{
	return {id, DRM_MODE_CONNECTED, std::move(modes)};
}

} // namespace

TEST(ListmodesMain, Devices)
{
	// These hold a vga mode, so a connector wrongly used would show up as a 640x480 line. The
	// false in the last one makes fetching it fail.
	const fake_drm::Connector disconnected{20, DRM_MODE_DISCONNECTED, {vga}};
	const fake_drm::Connector unknown{21, DRM_MODE_UNKNOWNCONNECTION, {vga}};
	const fake_drm::Connector unfetchable{22, DRM_MODE_CONNECTED, {vga}, false};
	const fake_drm::Device card1_full_hd{card1, true, 0, {connected(40, {full_hd})}};

	// opened lists the nodes in the order they were tried, failed opens included. A connected
	// connector ends the search with status 0 even if it has no modes; status 1 means that neither
	// card had one.
	struct Case {
		const char *what;
		std::vector<fake_drm::Device> devices;
		std::vector<std::string> args;
		int status;
		std::string out;
		std::vector<std::string> opened;
	} cases[] = {
		{"no device node", {}, {}, 1, "", {card0, card1}},
		{"card0 missing", {card1_full_hd}, {}, 0, full_hd_line, {card0, card1}},
		{"card0 not a mode-setting device",
		 {{card0, false, 0, {connected(10, {vga})}}, card1_full_hd},
		 {}, 0, full_hd_line, {card0, card1}},
		{"card0 without connectors", {{card0, true, 0, {}}, card1_full_hd}, {}, 0,
		 full_hd_line, {card0, card1}},
		{"connected without modes: success, card1 untried",
		 {{card0, true, 0, {connected(10, {})}}, card1_full_hd}, {}, 0, "", {card0}},
		{"only the first connected connector",
		 {{card0, true, 0, {connected(10, {full_hd}), connected(11, {vga})}}}, {}, 0,
		 full_hd_line, {card0}},
		{"disconnected, unknown and unfetchable connectors skipped",
		 {{card0, true, 0, {disconnected, unknown, unfetchable, connected(13, {full_hd})}}},
		 {}, 0, full_hd_line, {card0}},
		{"nothing connected anywhere",
		 {{card0, true, 0, {disconnected}}, {card1, true, 0, {unknown}}}, {}, 1, "",
		 {card0, card1}},
		{"atomic capability refused", {{card0, true, -1, {connected(10, {full_hd})}}}, {}, 0,
		 full_hd_line, {card0}},
		{"modes in the connector's order",
		 {{card0, true, 0,
		   {connected(10, {full_hd, mode(74250, 1920, 2200, 1080, 1125, DRM_MODE_FLAG_INTERLACE),
				   vga})}}},
		 {}, 0, "0;1920;1080;60.00;p;72\n1;1920;1080;30.00;i;64\n2;640;480;59.94;p;64\n",
		 {card0}},
		{"arguments ignored", {card1_full_hd}, {"--help", "-v", card1, "/dev/dri/card2"}, 0,
		 full_hd_line, {card0, card1}},
		{"arguments do not make it fail", {}, {"--version"}, 1, "", {card0, card1}},
	};
	for (const Case &c : cases) {
		Outcome r = run(c.devices, c.args);
		EXPECT_EQ(r.status, c.status) << c.what;
		EXPECT_EQ(r.out, c.out) << c.what;
		EXPECT_EQ(r.err, "") << c.what;
		EXPECT_EQ(fake_drm::opened(), c.opened) << c.what;
		EXPECT_EQ(fake_drm::faults(), std::vector<std::string>{}) << c.what;
	}
}

TEST(ListmodesMain, WalksAndReleasesInOrder)
{
	// Connector 5 can't be fetched, so there is nothing to free for it. 6 is freed before 7 is
	// asked for, and 8 is not fetched because 7 is connected. The resources are freed after the
	// connectors, and the device is closed last.
	run({{card0, true, 0,
	      {{5, DRM_MODE_CONNECTED, {vga}, false}, {6, DRM_MODE_DISCONNECTED, {vga}},
	       connected(7, {full_hd}), connected(8, {vga})}}});
	EXPECT_EQ(fake_drm::calls(),
		  (std::vector<std::string>{"open /dev/dri/card0", "cap /dev/dri/card0 3 1",
				"resources /dev/dri/card0", "connector /dev/dri/card0 5",
				"connector /dev/dri/card0 6", "free connector 6",
				"connector /dev/dri/card0 7", "free connector 7",
				"free resources /dev/dri/card0", "close /dev/dri/card0"}));
}

TEST(ListmodesMain, ClosesADeviceWithoutResourcesBeforeTheNext)
{
	// card0 yields no resources, so it is closed with nothing freed; card1 yields resources with
	// an empty connector list, and those must be freed before the close.
	run({{card0, false, 0, {}}, {card1, true, 0, {}}});
	EXPECT_EQ(fake_drm::calls(),
		  (std::vector<std::string>{"open /dev/dri/card0", "cap /dev/dri/card0 3 1",
				"resources /dev/dri/card0", "close /dev/dri/card0",
				"open /dev/dri/card1", "cap /dev/dri/card1 3 1",
				"resources /dev/dri/card1", "free resources /dev/dri/card1",
				"close /dev/dri/card1"}));
}

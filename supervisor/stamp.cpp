#include "stamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag.h"
#include "expand.h"
#include "ident.h"
#include "state.h"

namespace sup {

namespace {

constexpr size_t stamp_max = 32;

// What goes to a file at once: the chunk and its stamps, in pieces of at
// most this much.  Zero-initialised, so its pages are resident only once
// stamps are written.
constexpr size_t piece_max = 160 * 1024;
char piece[piece_max];

// Whether the last byte written to each output file ended a line: the
// output file's and the error file's (one and the same when both streams
// share a file, and so its record).
bool in_line[2];

bool &line_open(const Rotation *r)
{
	return in_line[r == g.stderr_rotation ? 1 : 0];
}

// Local time changes its text once a second: formatted once for each.
size_t wall_stamp(char *stamp)
{
	static time_t shown = -1;
	static char text[stamp_max];
	static size_t length;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	if (now.tv_sec != shown) {
		struct tm local;
		length = localtime_r(&now.tv_sec, &local)
				 ? strftime(text, sizeof text, "%Y%m%d %H:%M:%S ", &local)
				 : 0;
		shown = now.tv_sec;
	}
	memcpy(stamp, text, length);
	return length;
}

size_t boot_stamp(char *stamp)
{
	struct timespec now;
	clock_gettime(CLOCK_BOOTTIME, &now);
	int n = snprintf(stamp, stamp_max, "[%5lld.%06ld] ", static_cast<long long>(now.tv_sec),
			 now.tv_nsec / 1000);
	return n > 0 ? size_t(n) : 0;
}

} // namespace

void handle_timestamp_option(void *arg)
{
	const char *text = static_cast<const char *>(arg);
	diag_debug(1, "handle_timestamp_option(form = %s)", text ? text : "");
	if (!text) {
		g.timestamp = stamp_wall;
		return;
	}
	char *form = expand_argument(text);
	diag_debug(2, "timestamp %s", form);
	if (strcmp(form, "wall") == 0)
		g.timestamp = stamp_wall;
	else if (strcmp(form, "boot") == 0)
		g.timestamp = stamp_boot;
	else
		ident_usage("Invalid --timestamp argument: '%s' (Must be wall or boot)", form);
}

ssize_t stamp_write(Rotation *r, const char *data, size_t n)
{
	// One moment for the whole read: every line that starts in it.
	char stamp[stamp_max];
	size_t stamp_length = g.timestamp == stamp_boot ? boot_stamp(stamp) : wall_stamp(stamp);
	bool &inside = line_open(r);
	const char *p = data;
	const char *end = data + n;
	size_t used = 0;
	while (p < end) {
		if (piece_max - used <= stamp_max) {
			if (rotate_write(r, piece, used) == -1)
				return -1;
			used = 0;
		}
		if (!inside) {
			memcpy(piece + used, stamp, stamp_length);
			used += stamp_length;
			inside = true;
		}
		const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
		size_t length = nl ? size_t(nl + 1 - p) : size_t(end - p);
		if (length > piece_max - used)
			length = piece_max - used;
		memcpy(piece + used, p, length);
		used += length;
		p += length;
		if (nl && p == nl + 1)
			inside = false;
	}
	if (used && rotate_write(r, piece, used) == -1)
		return -1;
	return ssize_t(n);
}

} // namespace sup

// Rotation: an append-only log file kept at or below a size.  When the next
// write would take it past the size, FILE.(count-1) becomes FILE.count, ...,
// FILE becomes FILE.1, and a new FILE is opened with the same flags and
// mode.  Files are cut at line ends: a partial line at the switch moves
// whole to the new file, and only a line longer than the size is cut (at
// the size).  Kept files, oldest first, are the exact tail of what was
// written.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

constexpr int rotate_count_max = 99;

struct Rotation {
	const char *path = nullptr; // kept alive by the caller
	int flags = 0;
	mode_t mode = 0;
	off_t limit = 0;      // 0: the file is never rotated
	int count = 1;        // old files kept
	off_t size = 0;       // bytes in the current file
	off_t line_start = 0; // where its last line starts: size when it ends a line
	off_t retry_at = 0;   // after a failure, no new attempt below this size
	int failing = 0;      // the last attempt failed
	int error = 0;        // errno of a failure the caller has not yet heard of
	pid_t owner = 0;      // only the process that opened it rotates it
	int shared = 0;       // others (children before exec) append whole lines too
};

// Opens path for *fd as open(2) would; with a limit, learns the size of what
// is there and where its last line starts.  -1 with errno on failure.
int rotate_open(Rotation *r, int *fd, const char *path, int flags, mode_t mode,
		off_t limit, int count);
// Writes the n bytes at data to *fd, rotating first as needed; n, or -1
// with errno when a write failed (what it wrote before is kept).  A rotation that fails leaves *fd as it was, writes there, sets
// r->error the first time (a later success clears the trouble), and tries
// again once the file has grown by another limit.  A child that inherited
// the file only appends.  With r->shared set, the size is learnt afresh
// from the file at every write, for what others appended.
ssize_t rotate_write(Rotation *r, int *fd, const char *data, size_t n);

// Parses "size[,count]": a size with an optional k, M or G (powers of
// 1024) and a count (1 when left out); 0, or -1 with EINVAL (not of that
// form), ERANGE (a size below 1 KiB), EOVERFLOW (a size too large) or EDOM
// (a count outside 1 to rotate_count_max).
int rotate_parse(const char *spec, off_t *limit, int *count);

} // namespace sup

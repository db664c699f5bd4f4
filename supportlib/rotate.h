// Rotation: an append-only log file kept at or below a size.  When the next
// write would take it past the size, FILE.(count-1) becomes FILE.count, ...,
// FILE becomes FILE.1, and a new FILE is opened with the same flags and
// the old file's mode and owner.  Files are cut at line ends: a partial
// line at the switch moves whole to the new file, and only a line longer
// than the size is cut (at the size).  Kept files, oldest first, are the
// exact tail of what was written.
//
// Only a regular file rotates: a device, a FIFO or a socket is written as
// it is.  One file is one rotation: within a process, every destination
// opened on it shares one descriptor and one record; between processes
// (several supervisors given one log), every write and rotation is made
// under an exclusive advisory lock on the file, and a writer whose
// descriptor is no longer the file at the path (another rotated it, or it
// was removed or moved aside) opens the path again before it writes on.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

constexpr int rotate_count_max = 99;

struct Rotation {
	int fd = -1;
	char *path = nullptr; // its own copy
	int flags = 0;
	off_t limit = 0;      // 0: the file is never rotated
	int count = 1;        // old files kept
	dev_t dev = 0;        // the file fd is
	ino_t ino = 0;
	off_t size = 0;       // bytes in the current file
	off_t line_start = 0; // where its last line starts: size when it ends a line
	off_t retry_at = 0;   // after a failure, no new attempt below this size
	int failing = 0;      // the last attempt failed
	int error = 0;        // errno of a failure the caller has not yet heard of
	int users = 0;        // destinations writing through it
	Rotation *next = nullptr; // the process's rotated files
};

// Opens path as open(2) would and returns its record; with a limit, a
// regular file this process already rotates is shared (the same record,
// one more user).  Null with errno on failure.
[[nodiscard]] Rotation *rotate_open(const char *path, int flags, mode_t mode, off_t limit,
				    int count);
// Writes the n bytes at data, rotating first as needed; n, or -1 with
// errno when a write failed (what it wrote before is kept).  A rotation
// that fails leaves r->fd as it was, writes there, sets r->error the first
// time (a later success clears the trouble), and tries again once the file
// has grown by another limit.  The size is learnt afresh from the file at
// every write, for what others appended.  A child between fork and exec
// writes (and rotates) as its parent would: the parent, which shares its
// descriptor and so its lock, waits for the exec meanwhile, and follows
// the path at its next write.
ssize_t rotate_write(Rotation *r, const char *data, size_t n);
// One user less; the last one closes the file.
void rotate_close(Rotation *r);

// Parses "size[,count]": a size with an optional k, M or G (powers of
// 1024) and a count (1 when left out); 0, or -1 with EINVAL (not of that
// form), ERANGE (a size below 1 KiB), EOVERFLOW (a size too large) or EDOM
// (a count outside 1 to rotate_count_max).
int rotate_parse(const char *spec, off_t *limit, int *count);

} // namespace sup

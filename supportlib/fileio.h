// Small wrappers over system calls: a timed wait that a signal cuts short,
// descriptor flags, fcntl record locks given as plain integers, and reads
// and writes of whole texts.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

// Waits the whole time afresh on every call; -1 with EINTR when a signal
// interrupted it.
int fileio_sleep(long seconds, long microseconds);
int fileio_set_fd_flags(int fd, int flags);
// Microseconds and milliseconds of a clock that never jumps (a clock set
// by hand or by a first time sync does not move it): for time-outs, and
// for the time stamps a service manager takes.
long long fileio_monotonic_usec();
long long fileio_monotonic_msec();
int fileio_lock(int fd, int cmd, int type, int whence, int start, int length);
// Opens a regular file for reading, close-on-exec, without ever waiting
// (a FIFO has no writer) or gaining a terminal; -1 with ENODEV when the
// path names anything else.
int fileio_open_regular(const char *path);
// What is read of a small text file (a pidfile, a status file, a /proc
// entry): at most this much.
constexpr size_t fileio_text_max = 8192;
// Reads at most max bytes of a small regular file into buf (max + 1 bytes)
// and ends them with a NUL; the count read, or -1 (ENODEV as above).
ssize_t fileio_read_text(const char *path, char *buf, size_t max);
// Writes all n bytes at data, going on after a short write: 0, or -1 with
// errno (EIO for a write that took nothing), never a silent short write;
// *done, when given, says how much went.  A signal that cuts a write short
// is written through, or, when interrupted is given, handled by it first
// (for a caller whose signals must not wait for a slow reader).
int fileio_write_all(int fd, const void *data, size_t n, size_t *done = nullptr,
		     void (*interrupted)() = nullptr);

} // namespace sup

/*
 * Wraps sleeping, monotonic time, descriptor flags, record locks and whole-text input and output
 * so that callers get plain integers and a -1 with errno. Reading a text goes through the
 * regular-file check first, so a FIFO or device is refused before any read.
 */
#include "fileio.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"

namespace sup {

int fileio_sleep(long seconds, long microseconds)
{
	if (seconds < 0 || microseconds < 0)
		return diag_fail(EINVAL);
	struct timeval timeout{seconds, microseconds};
	return select(0, nullptr, nullptr, nullptr, &timeout);
}

long long fileio_monotonic_usec()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

long long fileio_monotonic_msec()
{
	return fileio_monotonic_usec() / 1000;
}

int fileio_set_fd_flags(int fd, int flags)
{
	int old = fcntl(fd, F_GETFD);
	if (old == -1)
		return -1;
	// The old flags are kept, so this can add a flag but not clear one.
	return fcntl(fd, F_SETFD, old | flags);
}

int fileio_lock(int fd, int cmd, int type, int whence, int start, int length)
{
	struct flock lock{};
	lock.l_type = static_cast<short>(type);
	lock.l_whence = static_cast<short>(whence);
	lock.l_start = static_cast<off_t>(start);
	lock.l_len = static_cast<off_t>(length);
	// With whence SEEK_SET, start 0 and length 0 the lock covers the whole file, however far it
	// grows.
	return fcntl(fd, cmd, &lock);
}

int fileio_open_regular(const char *path)
{
	// Without O_NONBLOCK, opening a FIFO waits for a writer.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	struct stat st;
	int err = fstat(fd, &st) == -1 ? errno : S_ISREG(st.st_mode) ? 0 : ENODEV;
	if (!err)
		return fd;
	close(fd);
	return diag_fail(err);
}

ssize_t fileio_read_text(const char *path, char *buf, size_t max)
{
	int fd = fileio_open_regular(path);
	if (fd == -1)
		return -1;
	ssize_t n = read(fd, buf, max);
	int err = errno;
	close(fd);
	// n can equal max, so the NUL may land in buf[max]; hence the extra byte that buf must have.
	if (n >= 0)
		buf[n] = '\0';
	errno = err;
	return n;
}

int fileio_write_all(int fd, const void *data, size_t n, size_t *done, void (*interrupted)())
{
	const char *bytes = static_cast<const char *>(data);
	size_t written = 0;
	int rc = 0;
	while (written < n) {
		ssize_t w = write(fd, bytes + written, n - written);
		if (w > 0) {
			written += size_t(w);
		} else if (w == -1 && errno == EINTR) {
			if (interrupted)
				interrupted();
		} else {
			// A write that takes nothing sets no errno and would loop forever if retried, so it
			// becomes EIO.
			rc = w == 0 ? diag_fail(EIO) : -1;
			break;
		}
	}
	if (done)
		*done = written;
	return rc;
}

} // namespace sup

// Another pidfile's owner: whether it lives, its pid, and stopping it.
#include "dmn.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diag.h"
#include "fileio.h"

namespace sup {

pid_t dmn_parse_pid(const char *text)
{
	if (!text)
		return diag_fail(EINVAL);
	while (isspace(static_cast<unsigned char>(*text)))
		++text;
	if (!isdigit(static_cast<unsigned char>(*text)))
		return diag_fail(EINVAL);
	errno = 0;
	char *end = nullptr;
	long long value = strtoll(text, &end, 10);
	// 0 would signal our own process group, and a value past the largest
	// pid (or one that wraps) some other process or group.
	if (errno || value <= 0 || value > std::numeric_limits<pid_t>::max())
		return diag_fail(EINVAL);
	return static_cast<pid_t>(value);
}

// Asks for a read lock and lets it go at once; a stale file is left in
// place.
int dmn_is_running(const char *name)
{
	char *path = nullptr;
	if (dmn_pidfile_path(name, &path) == -1)
		return -1;
	int fd = fileio_open_regular(path);
	int err = errno;
	free(path);
	if (fd == -1)
		return err == ENOENT ? 0 : diag_fail(err);
	int rc = fileio_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 0, 0);
	err = errno;
	close(fd); // and with it the lock, if it was got
	if (rc == 0)
		return 0;
	return err == EACCES || err == EAGAIN ? 1 : diag_fail(err);
}

int dmn_open_owner(const char *name)
{
	pid_t pid = dmn_read_pid(name);
	if (pid == -1)
		return -1;
	int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (fd == -1)
		return -1;
	// The pid read may be a dead owner's, given to another process since:
	// it is the owner's only when the lock is still held once the pidfd
	// exists.
	int running = dmn_is_running(name);
	if (running == 1)
		return fd;
	int err = running == 0 ? ESRCH : errno;
	close(fd);
	return diag_fail(err);
}

int dmn_wait_for_end(int pidfd, int seconds)
{
	long long deadline = fileio_monotonic_msec() + seconds * 1000LL;
	for (;;) {
		long long left = deadline - fileio_monotonic_msec();
		if (left <= 0)
			return diag_fail(ETIMEDOUT);
		struct pollfd p = {pidfd, POLLIN, 0};
		int ready = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
		if (ready > 0)
			return 0;
		if (ready == -1 && errno != EINTR)
			return -1;
	}
}

pid_t dmn_read_pidfile(const char *path)
{
	char text[fileio_text_max + 1];
	ssize_t n = fileio_read_text(path, text, fileio_text_max);
	return n == -1 ? -1 : dmn_parse_pid(text);
}

pid_t dmn_read_pid(const char *name)
{
	char *path = nullptr;
	pid_t pid = dmn_pidfile_path(name, &path) == -1 ? -1 : dmn_read_pidfile(path);
	free(path);
	return pid;
}

int dmn_stop(const char *name)
{
	char *path = nullptr;
	if (dmn_pidfile_path(name, &path) == -1)
		return -1;
	// Only a lock that somebody holds makes a live owner: not a file we may
	// not open, nor one that is no pidfile.
	int running = dmn_is_running(path);
	if (running == 0) {
		// Nobody owns it: a stale file goes (and one made just now).
		LockedPidfile probe = dmn_lock_pidfile(path);
		if (probe.fd != -1) {
			close(probe.fd);
			unlink(path);
			errno = ESRCH;
		}
		running = -1;
	}
	if (running == -1) {
		int err = errno;
		free(path);
		return diag_fail(err);
	}
	pid_t pid = dmn_read_pidfile(path);
	int err = errno;
	free(path);
	if (pid == -1)
		return diag_fail(err);
	return kill(pid, SIGTERM);
}

} // namespace sup

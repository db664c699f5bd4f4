// The process's own pidfile: made, locked and filled, and released at exit.
#include "dmn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "diag.h"
#include "fileio.h"
#include "lim.h"
#include "text.h"

namespace sup {

namespace {

// The process's own pidfile, from dmn_pidfile until daemon_close.
struct OwnPidfile {
	char *path;
	int fd;
	dev_t dev;
	ino_t ino;
};

pthread_mutex_t own_lock = PTHREAD_MUTEX_INITIALIZER;
OwnPidfile own{nullptr, -1, 0, 0};

LockedPidfile lock_failed(int err)
{
	errno = err;
	return {-1, 0, 0};
}

constexpr size_t pid_text_max = 32;

constexpr char root_pidfile_dir[] = "/var/run";
constexpr char user_pidfile_dir[] = "/tmp";
// What a name without a directory gains, in the longer of the directories:
// "/var/run/", ".pid" and the NUL.
constexpr size_t relative_room = sizeof root_pidfile_dir + sizeof dmn_pidfile_suffix;
static_assert(sizeof root_pidfile_dir >= sizeof user_pidfile_dir);

// Unlinks the own pidfile if it is still the file that was locked, then
// closes it.  The caller holds own_lock.
void release_own_pidfile()
{
	if (own.path) {
		struct stat st;
		if (own.ino == 0 ||
		    (stat(own.path, &st) == 0 && st.st_dev == own.dev &&
		     st.st_ino == own.ino))
			unlink(own.path);
	}
	alloc_release(&own.path);
	if (own.fd != -1) {
		close(own.fd);
		own.fd = -1;
	}
}

// The pidfile opened read-write: created afresh, or an existing regular
// file, never through a final symbolic link.
int open_pidfile(const char *path)
{
	for (;;) {
		int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
		if (fd != -1)
			return fd;
		if (errno != EEXIST)
			return -1;
		fd = open(path, O_RDWR | O_NOFOLLOW);
		if (fd != -1)
			return fd;
		if (errno != ENOENT)
			return -1;
	}
}

// Locks own.path and keeps what the lock learnt; false with errno.
bool lock_own_pidfile()
{
	LockedPidfile locked = dmn_lock_pidfile(own.path);
	own.fd = locked.fd;
	own.dev = locked.dev;
	own.ino = locked.ino;
	return own.fd != -1;
}

} // namespace

int dmn_write_pid(int fd, pid_t pid)
{
	char text[pid_text_max];
	int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
	return fileio_write_all(fd, text, size_t(n));
}

const char *dmn_default_pidfile_dir()
{
	return getuid() == 0 ? root_pidfile_dir : user_pidfile_dir;
}

bool dmn_is_default_pidfile_dir(const char *dir)
{
	return strcmp(dir, root_pidfile_dir) == 0 || strcmp(dir, user_pidfile_dir) == 0;
}

char *dmn_pidfile_in(const char *dir, const char *name)
{
	char *path = nullptr;
	return asprintf(&path, "%s/%s%s", dir, name, dmn_pidfile_suffix) == -1 ? nullptr : path;
}

size_t dmn_pidfile_name_length(const char *entry)
{
	size_t n = strlen(entry);
	size_t suffix = sizeof dmn_pidfile_suffix - 1;
	return n > suffix && strcmp(entry + n - suffix, dmn_pidfile_suffix) == 0 ? n - suffix : 0;
}

int dmn_pidfile_path(const char *name, char **path)
{
	if (!name || !path)
		return diag_fail(EINVAL);
	size_t limit = lim_path_max();
	size_t n = strlen(name);
	bool absolute = name[0] == '/';
	if (limit < n + (absolute ? 1 : relative_room))
		return diag_fail(ENAMETOOLONG);
	char *made = absolute ? nullptr : dmn_pidfile_in(dmn_default_pidfile_dir(), name);
	if (!absolute && !made)
		return -1;
	if (!*path && !(*path = static_cast<char *>(malloc(limit)))) {
		free(made);
		return -1;
	}
	text_copy(*path, absolute ? name : made, limit);
	free(made);
	return 0;
}

LockedPidfile dmn_lock_pidfile(const char *path)
{
	for (;;) {
		int fd = open_pidfile(path);
		if (fd == -1)
			return lock_failed(errno);
		// Only a regular file is locked and written: anything else at
		// the path is refused as a link would be.
		struct stat opened, named;
		int err = fstat(fd, &opened) == -1 ? errno : S_ISREG(opened.st_mode) ? 0 : ELOOP;
		if (!err && fileio_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0) == -1)
			err = errno;
		if (!err && stat(path, &named) == -1) {
			err = errno;
			if (err == ENOENT) {
				close(fd);
				continue; // removed after we opened it
			}
		}
		if (!err && named.st_ino != opened.st_ino) {
			close(fd); // the path names another file now
			continue;
		}
		if (!err && fileio_set_fd_flags(fd, FD_CLOEXEC) == -1)
			err = errno;
		if (err) {
			close(fd);
			return lock_failed(err);
		}
		return {fd, opened.st_dev, opened.st_ino};
	}
}

int dmn_pidfile(const char *name)
{
	int err = pthread_mutex_lock(&own_lock);
	if (err)
		return diag_fail(err);
	int result = 0;
	if (!name) {
		errno = EINVAL;
		result = -1;
	} else if (dmn_pidfile_path(name, &own.path) == -1 || !lock_own_pidfile()) {
		int saved = errno;
		alloc_release(&own.path);
		errno = saved;
		result = -1;
	} else {
		// A reused file of a dead owner may hold a longer old pid.
		if (ftruncate(own.fd, 0) == -1 || dmn_write_pid(own.fd, getpid()) == -1) {
			int saved = errno;
			release_own_pidfile();
			errno = saved;
			result = -1;
		}
	}
	int saved = errno;
	err = pthread_mutex_unlock(&own_lock);
	if (err)
		return diag_fail(err);
	errno = saved;
	return result;
}

int daemon_close()
{
	int err = pthread_mutex_lock(&own_lock);
	if (err)
		return diag_fail(err);
	release_own_pidfile();
	err = pthread_mutex_unlock(&own_lock);
	return err ? diag_fail(err) : 0;
}

} // namespace sup

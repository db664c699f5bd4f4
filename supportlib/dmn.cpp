/*
 * Turns the process into a daemon, keeps a locked file holding its pid, and finds or signals
 * another daemon through such a file; it also drops privileges, checks who can write a path, and
 * reads configuration files. A pidfile's owner keeps a write lock on it, so others learn whether
 * it is alive by trying for a lock, not from the number inside. The process's own pidfile is kept
 * in one shared record. Detaching comes before locking, because the lock does not pass to a forked
 * child.
 */
#include "dmn.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

constexpr size_t pid_text_max = 32;
constexpr size_t config_line_max = 8192;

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
	// Closing drops the lock, so it comes after the unlink: a process that got the lock in between
	// would lose its new pidfile.
	if (own.fd != -1) {
		close(own.fd);
		own.fd = -1;
	}
}

// The pidfile opened read-write: created afresh, or an existing regular
// file, never through a final symbolic link.
int open_pidfile(const char *path)
{
	// O_EXCL tells a fresh file from an existing one and does not follow a link. If the existing
	// file vanishes before the second open (ENOENT), creation is tried again.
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

// Closes descriptors from first up to the open-files limit.
void close_from(int first)
{
	long n = lim_open_max();
	if (n <= first)
		return;
	// close_range includes its last descriptor, hence n - 1: a limit of 1024 closes up to 1023. If
	// the call fails, the loop closes them one by one.
	if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(n - 1), 0) == 0)
		return;
	for (long fd = first; fd < n; ++fd)
		close(static_cast<int>(fd));
}

int reopen_standard_descriptors()
{
	close_from(0);
	int fd = open("/dev/null", O_RDWR);
	if (fd == -1)
		return -1;
	// With everything closed, open normally returns 0, the lowest free number; any other result is
	// moved there so that 1 and 2 can be copied from it.
	if (fd != 0) {
		if (dup2(fd, 0) == -1)
			return -1;
		close(fd);
	}
	if (dup2(0, 1) == -1 || dup2(0, 2) == -1)
		return -1;
	return 0;
}

void wait_before_parent_exits()
{
	const char *delay = getenv("DAEMON_INIT_EXIT_DELAY_MSEC");
	long msec = delay ? atol(delay) : 0;
	// Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. An unset or
	// non-numeric value gives 0 and no wait.
	if (msec > 0)
		fileio_sleep(msec / 1000, (msec % 1000) * 1000);
}

} // namespace

int dmn_pidfile_path(const char *name, char **path)
{
	if (!name || !path)
		return diag_fail(EINVAL);
	size_t limit = lim_path_max();
	size_t n = strlen(name);
	bool absolute = name[0] == '/';
	// 14 is the longest addition to a relative name: "/var/run/" (9), ".pid" (4) and the
	// terminator (1). An absolute name needs only the terminator.
	if (limit < n + (absolute ? 1 : 14))
		return diag_fail(ENAMETOOLONG);
	// A buffer passed in by the caller must hold lim_path_max() bytes, since that is the limit
	// used for writing below.
	if (!*path && !(*path = static_cast<char *>(malloc(limit))))
		return -1;
	if (absolute)
		text_copy(*path, name, limit);
	else
		snprintf(*path, limit, "%s/%s.pid", getuid() == 0 ? "/var/run" : "/tmp",
			 name);
	return 0;
}

int dmn_lock_pidfile(const char *path)
{
	for (;;) {
		int fd = open_pidfile(path);
		if (fd == -1)
			return -1;
		// Only a regular file is locked and written: anything else at
		// the path is refused as a link would be.
		struct stat opened, named;
		if (fstat(fd, &opened) == -1) {
			int err = errno;
			close(fd);
			return diag_fail(err);
		}
		if (!S_ISREG(opened.st_mode)) {
			close(fd);
			return diag_fail(ELOOP);
		}
		if (fileio_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0) == -1) {
			int err = errno;
			close(fd);
			return diag_fail(err);
		}
		// The former owner may have unlinked the file between our open and our lock. A lock on a
		// file that the path no longer names would keep nobody out, so the path is looked up again
		// while the lock is held.
		if (stat(path, &named) == -1) {
			int err = errno;
			close(fd);
			if (err == ENOENT)
				continue; // removed after we opened it
			return diag_fail(err);
		}
		if (named.st_ino != opened.st_ino) {
			close(fd); // the path names another file now
			continue;
		}
		if (fileio_set_fd_flags(fd, FD_CLOEXEC) == -1) {
			int err = errno;
			close(fd);
			return diag_fail(err);
		}
		own.dev = opened.st_dev;
		own.ino = opened.st_ino;
		return fd;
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
	} else if (dmn_pidfile_path(name, &own.path) == -1 ||
		   (own.fd = dmn_lock_pidfile(own.path)) == -1) {
		int saved = errno;
		alloc_release(&own.path);
		errno = saved;
		result = -1;
	} else {
		char text[pid_text_max];
		int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
		// A reused file of a dead owner may hold a longer old pid.
		errno = 0;
		if (ftruncate(own.fd, 0) == -1 || write(own.fd, text, size_t(n)) != n) {
			// A short write does not set errno, which is then still the 0 stored above; EIO stands
			// in for it.
			int saved = errno ? errno : EIO;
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

int dmn_detach(const char *pidfile_name)
{
	if (!dmn_started_by_init() && !dmn_started_by_inetd()) {
		struct sigaction ignore{};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		// The end of the session leader, the middle process here, can send SIGHUP to its group.
		// The ignored setting is inherited across both forks.
		if (sigaction(SIGHUP, &ignore, nullptr) == -1)
			return -1;
		pid_t pid = fork();
		if (pid == -1)
			return -1;
		if (pid > 0) {
			wait_before_parent_exits();
			exit(0);
		}
		// setsid fails for a process group leader, which the child of the first fork is not. The
		// second fork leaves a process that is no session leader and so cannot acquire a
		// controlling terminal by opening one.
		setsid();
		pid = fork();
		if (pid == -1)
			return -1;
		if (pid > 0)
			exit(0);
	}
	if (chdir("/") == -1)
		return -1;
	// Files created from here on get exactly the mode they ask for, such as 0644 for the pidfile.
	umask(0);
	// Under inetd, descriptors 0 to 2 are the client's connection and must stay open.
	if (dmn_started_by_inetd())
		close_from(3);
	else if (reopen_standard_descriptors() == -1)
		return -1;
	// This has to be last: the pid is now final, the lock would not have survived a fork, and the
	// closing above would have closed the descriptor.
	return pidfile_name ? dmn_pidfile(pidfile_name) : 0;
}

int dmn_is_running(const char *name)
{
	char *path = nullptr;
	if (dmn_pidfile_path(name, &path) == -1)
		return -1;
	int fd = open(path, O_RDONLY);
	int err = errno;
	free(path);
	if (fd == -1)
		return err == ENOENT ? 0 : diag_fail(err);
	// A read lock conflicts with the owner's write lock but needs only a descriptor open for
	// reading. F_SETLK does not wait; EACCES or EAGAIN means that somebody holds the file.
	int locked = fileio_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 0, 0);
	err = errno;
	close(fd);
	if (locked != -1)
		return 0; // nobody holds it: a stale file, left in place
	return err == EACCES || err == EAGAIN ? 1 : diag_fail(err);
}

pid_t dmn_read_pid(const char *name)
{
	char *path = nullptr;
	if (dmn_pidfile_path(name, &path) == -1)
		return -1;
	char text[config_line_max + 1];
	ssize_t n = fileio_read_text(path, text, config_line_max);
	free(path);
	int pid;
	if (n == -1 || sscanf(text, "%d", &pid) != 1)
		return -1;
	return pid;
}

int dmn_stop(const char *name)
{
	char *path = nullptr;
	if (dmn_pidfile_path(name, &path) == -1)
		return -1;
	// Getting the lock proves that no live owner exists. A missing pidfile is created by this call
	// and removed again below, so it ends in ESRCH too.
	int fd = dmn_lock_pidfile(path);
	if (fd != -1) {
		// Nobody owns it.
		close(fd);
		unlink(path);
		free(path);
		return diag_fail(ESRCH);
	}
	if (errno != EACCES && errno != EAGAIN) {
		int err = errno;
		free(path);
		return diag_fail(err);
	}
	char text[pid_text_max + 1];
	ssize_t n = fileio_read_text(path, text, pid_text_max);
	int err = errno;
	free(path);
	if (n <= 0)
		return diag_fail(n == 0 ? EINVAL : err);
	int pid;
	// kill takes 0 and negative numbers as process groups or all processes, so only a positive pid
	// may reach it.
	if (sscanf(text, "%d", &pid) != 1 || pid <= 0)
		return diag_fail(EINVAL);
	return kill(pid, SIGTERM);
}

bool dmn_started_by_init()
{
	return getppid() == 1;
}

bool dmn_started_by_inetd()
{
	int type;
	socklen_t size = sizeof type;
	// The query succeeds only when descriptor 0 is a socket; the type itself is not used.
	return getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
}

int dmn_prevent_core()
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_CORE, &limit) == -1)
		return -1;
	// Only the soft limit is lowered, which needs no privilege.
	limit.rlim_cur = 0;
	return setrlimit(RLIMIT_CORE, &limit);
}

int dmn_revoke_privileges()
{
	uid_t uid = getuid(), euid = geteuid();
	gid_t gid = getgid(), egid = getegid();
	// The group goes first: once the user id is given up, the process may no longer be allowed to
	// change its group.
	if (gid != egid && (setgid(gid) == -1 || getegid() != gid))
		return -1;
	if (uid != euid && (setuid(uid) == -1 || geteuid() != uid))
		return -1;
	endpwent();
	endgrent();
	return 0;
}

int dmn_become_user(uid_t uid, gid_t gid, const char *name)
{
	if (setgroups(0, nullptr) == -1)
		return -1;
	gid_t groups[10];
	// An empty list is expected, but a system may report the current group as the single entry,
	// which is accepted too.
	int n = getgroups(10, groups);
	if (n == -1 || (n > 0 && (n != 1 || groups[0] != getgid())))
		return -1;
	if (setgid(gid) == -1 || getgid() != gid || getegid() != gid)
		return -1;
	// initgroups needs privilege, so it must precede setuid. With a null name the process keeps no
	// supplementary groups.
	if (name && initgroups(name, gid) == -1)
		return -1;
	if (setuid(uid) == -1 || getuid() != uid)
		return -1;
	return geteuid() == uid ? 0 : -1;
}

namespace {

// Removes "//", "/." and "/.." components in place, never above "/".
void normalise(char *path)
{
	char *p = path;
	// After a removal p stays put, since the text moved there may start another removable
	// component. "/a/./b//../c" becomes "/a/b//../c", "/a/b/../c" and then "/a/c".
	while ((p = strchr(p, '/'))) {
		if (p[1] == '/') {
			memmove(p, p + 1, strlen(p + 1) + 1);
		} else if (p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
			memmove(p, p + 2, strlen(p + 2) + 1);
		} else if (p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0')) {
			char *start = p;
			while (start > path && start[-1] != '/')
				--start;
			// Steps onto the slash before the removed component. A leading "/.." has none, so it
			// is simply dropped.
			start = start > path ? start - 1 : path;
			memmove(start, p + 3, strlen(p + 3) + 1);
			p = start;
		} else {
			++p;
		}
	}
	if (!*path)
		text_copy(path, "/", 2);
	size_t n = strlen(path);
	while (n > 1 && path[n - 1] == '/')
		path[--n] = '\0';
}

int check_path(const char *path, char *explanation, size_t size, int depth);

// Checks where the link at path points to.
int check_link(const char *path, char *explanation, size_t size, int depth)
{
	size_t limit = lim_path_max();
	char *target = static_cast<char *>(calloc(1, limit));
	if (!target)
		return -1;
	// readlink adds no terminator; the zeroed buffer and the byte held back supply it.
	if (readlink(path, target, limit - 1) == -1) {
		int err = errno;
		free(target);
		return diag_fail(err);
	}
	char *joined = target;
	if (target[0] != '/') {
		// Relative to the directory holding the link.
		joined = static_cast<char *>(malloc(limit));
		if (!joined) {
			free(target);
			return -1;
		}
		// The link's own name is cancelled by the "..": link /etc/x with target y/z gives
		// "/etc/x/../y/z", normalised to "/etc/y/z".
		int n = snprintf(joined, limit, "%s/../%s", path, target);
		free(target);
		if (n < 0 || size_t(n) >= limit) {
			free(joined);
			return diag_fail(ENAMETOOLONG);
		}
	}
	char *absolute = dmn_absolute_path(joined);
	free(joined);
	if (!absolute)
		return -1;
	int result = check_path(absolute, explanation, size, depth + 1);
	free(absolute);
	return result;
}

int check_path(const char *path, char *explanation, size_t size, int depth)
{
	// Links that lead back to each other would recurse without end; depths 0 to 16 are checked,
	// then ELOOP is returned.
	if (depth == 17)
		return diag_fail(ELOOP);
	char *at = alloc_strdup(path);
	if (!at)
		return -1;
	for (;;) {
		struct stat st;
		if (lstat(at, &st) == -1) {
			int err = errno;
			free(at);
			return diag_fail(err);
		}
		// A link's own mode bits say nothing about who can change it, so its target is checked
		// instead. If that passes, the walk goes on with the directory holding the link.
		if (S_ISLNK(st.st_mode)) {
			int result = check_link(at, explanation, size, depth);
			if (result != 1) {
				free(at);
				return result;
			}
		} else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
			// Mode 0777 on /d gives "/d is group- and world-writable". The sticky bit makes no
			// difference.
			if (explanation && size)
				snprintf(explanation, size, "%s is %s%s%swritable", at,
					 st.st_mode & S_IWGRP ? "group-" : "",
					 (st.st_mode & S_IWGRP) && (st.st_mode & S_IWOTH)
						 ? " and "
						 : "",
					 st.st_mode & S_IWOTH ? "world-" : "");
			free(at);
			return 0;
		}
		if (strcmp(at, "/") == 0)
			break;
		char *slash = strrchr(at, '/');
		// Cuts to the parent: "/usr/lib" becomes "/usr", which becomes "/" because the leading
		// slash is kept. The path must be absolute, or strrchr would find no slash.
		slash[slash == at ? 1 : 0] = '\0';
	}
	free(at);
	return 1;
}

} // namespace

char *dmn_absolute_path(const char *path)
{
	if (!path)
		return diag_fail_null(EINVAL);
	size_t limit = lim_path_max();
	char *result = nullptr;
	if (path[0] == '/') {
		result = alloc_strdup(path);
	} else {
		result = static_cast<char *>(malloc(limit));
		if (!result)
			return nullptr;
		if (!getcwd(result, limit)) {
			int err = errno;
			free(result);
			return diag_fail_null(err);
		}
		if (strlen(result) + strlen(path) + 1 >= limit ||
		    text_append(result, "/", limit) >= limit ||
		    text_append(result, path, limit) >= limit) {
			free(result);
			return diag_fail_null(ENAMETOOLONG);
		}
	}
	if (result)
		normalise(result);
	return result;
}

int dmn_path_is_safe(const char *path, char *explanation, size_t size)
{
	char *absolute = dmn_absolute_path(path);
	if (!absolute)
		return -1;
	int result = check_path(absolute, explanation, size, 0);
	int err = errno;
	free(absolute);
	errno = err;
	return result;
}

void *dmn_read_config(const char *path, void *obj, ConfigLineHandler handler)
{
	FILE *f = fopen(path, "r");
	if (!f)
		return nullptr;
	char line[config_line_max];
	char logical[config_line_max] = "";
	int lineno = 0;
	while (fgets(line, sizeof line, f)) {
		++lineno;
		line[strcspn(line, "#")] = '\0';
		size_t n = strlen(line);
		while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1])))
			line[--n] = '\0';
		if (n == 0)
			continue;
		bool continued = line[n - 1] == '\\';
		if (continued)
			line[--n] = '\0';
		// Pieces of a continued line are joined without a separator: "a \" followed by "b" gives
		// "a b". A logical line that does not fit ends the reading with null, after earlier lines
		// have already been handled.
		if (text_append(logical, line, sizeof logical) >= sizeof logical) {
			fclose(f);
			return nullptr;
		}
		if (!continued) {
			// The number is that of the last physical line joined. The buffer is reused for the
			// next line, so a handler must copy what it keeps.
			handler(obj, path, logical, lineno);
			logical[0] = '\0';
		}
	}
	fclose(f);
	return obj;
}

} // namespace sup

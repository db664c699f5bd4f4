#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "coproc.h"
#include "diag.h"
#include "dmn.h"
#include "fileio.h"
#include "sigq.h"
#include "state.h"
#include "text.h"

extern char **environ;

namespace sup {

namespace {

constexpr size_t pid_text_max = 32;

const char *plural(int n)
{
	return n == 1 ? "" : "s";
}

time_t now_or_die()
{
	time_t now = time(nullptr);
	if (now == time_t(-1))
		diag_fatalsys("failed to get the time");
	return now;
}

// Waits out the burst delay; signals are handled meanwhile, and any but
// SIGTERM starts the whole delay over.
void wait_burst_delay()
{
	while (fileio_sleep(g.delay, 0) == -1 && errno == EINTR) {
		sigq_dispatch_all();
		if (g.terminated)
			diag_fatal("terminated");
	}
}

// Returns the time the next start may happen.
time_t apply_respawn_policy(time_t now)
{
	diag_debug(2, "preparing to respawn");
	if (g.spawn_time > now) {
		diag_debug(2, "clock has gone backwards, resetting previous spawn time "
			      "to now");
		g.spawn_time = now;
	}
	int lasted = static_cast<int>(now - g.spawn_time);
	if (lasted >= g.acceptable)
		return now;
	diag_debug(2, "previous instance only lasted %d second%s", lasted,
		   plural(lasted));
	if (++g.attempt < g.attempts)
		return now;
	if (g.limit && ++g.burst >= g.limit)
		diag_fatal("reached respawn attempt burst limit (%d), exiting", g.limit);
	error("terminating too quickly, waiting %d second%s", g.delay, plural(g.delay));
	wait_burst_delay();
	error("end of %d second respawn attempt burst delay", g.delay);
	now = now_or_die();
	g.attempt = 0;
	return now;
}

char *const *client_environment()
{
	return g.env ? g.envp : environ;
}

pid_t start_on_pty()
{
	diag_debug(2, "foreground with pty: coproc_pty_open()");
	const struct termios *attributes = nullptr;
	const struct winsize *size = nullptr;
	if (g.stdin_raw) {
		diag_debug(2, "setting sigwinch handler");
		if (sigq_set_handler(SIGWINCH, 0, winch) == -1)
			diag_errorsys("failed to set sigwinch action");
		attributes = &g.stdin_termios;
		size = &g.stdin_winsize;
	}
	return coproc_pty_open(&g.pty_user_fd, g.pty_device_name,
			       g.pty_device_name_size, attributes, size, g.cmdpath,
			       g.cmd, client_environment(), prepare_child, nullptr);
}

pid_t start_on_pipes()
{
	diag_debug(2, "no pty: coproc_open()");
	return coproc_open(&g.in, &g.out, &g.err, g.cmdpath, g.cmd,
			   client_environment(), prepare_child, nullptr);
}

// Moves an existing file at path aside; returns the name it went to, or
// null when there was none or it had to be removed instead.
char *move_aside(const char *path)
{
	struct stat st;
	if (stat(path, &st) == -1)
		return nullptr;
	char *old = nullptr;
	if (asprintf(&old, "%s.old", path) == -1 || rename(path, old) == -1) {
		free(old);
		unlink(path);
		return nullptr;
	}
	return old;
}

int create_clientpidfile()
{
	diag_debug(2, "creating client pidfile");
	char *path = clientpidfile_path(g.pidfile_path);
	if (path) {
		diag_debug(2, "create_clientpidfile %s", path);
		char *old = move_aside(path);
		// Always a fresh file: never through a link planted at the path.
		int fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0644);
		if (fd != -1) {
			if (old)
				unlink(old);
			struct stat st;
			if (fstat(fd, &st) == 0) {
				g.clientpid_dev = st.st_dev;
				g.clientpid_ino = st.st_ino;
				diag_debug(2, "clientpidfile %s dev/inode %ld/%ld pid %ld", path,
					   long(st.st_dev), long(st.st_ino), long(g.pid));
			}
			char text[pid_text_max];
			int n = snprintf(text, sizeof text, "%d\n", int(g.pid));
			if (write(fd, text, size_t(n)) == n) {
				close(fd);
				free(old);
				free(path);
				return 0;
			}
			int err = errno;
			unlink(path);
			close(fd);
			errno = err;
		}
		free(old);
		free(path);
	}
	return diag_errorsys("failed to create client pidfile");
}

} // namespace

char *clientpidfile_path(const char *pidfile_path)
{
	char *path = nullptr;
	if (dmn_pidfile_path(pidfile_path, &path) == -1)
		return nullptr;
	size_t n = strlen(path);
	if (n >= 4)
		path[n - 4] = '\0';
	char *result = nullptr;
	int rc = asprintf(&result, "%s.clientpid", path);
	free(path);
	return rc == -1 ? nullptr : result;
}

int spawn_child()
{
	diag_debug(1, "spawn_child()");
	g.received_sigchld = 0;
	diag_debug(2, "g.received_sigchld=%d", g.received_sigchld);
	time_t now = now_or_die();
	if (g.spawn_time)
		now = apply_respawn_policy(now);
	g.spawn_time = now;
	diag_debug(2, "starting client");
	bool pty = g.foreground && (g.pty || g.stdin_raw);
	g.pid = pty ? start_on_pty() : start_on_pipes();
	if (g.pid == -1)
		diag_fatalsys("failed to start: %s", g.cmdpath);
	diag_debug(2, "parent pid = %d, child pid = %d", int(getpid()), int(g.pid));
	if (!g.pidfile_path)
		return 0;
	return create_clientpidfile();
}

int unlink_clientpidfile()
{
	char *path = clientpidfile_path(g.pidfile_path);
	if (!path)
		return -1;
	diag_debug(2, "unlink_clientpidfile %s", path);
	if (g.clientpid_ino) {
		struct stat st;
		if (stat(path, &st) == -1) {
			free(path);
			return 0;
		}
		if (st.st_dev != g.clientpid_dev || st.st_ino != g.clientpid_ino) {
			diag_debug(2, "not unlinking clientpidfile %s (dev/inode mismatch: "
				      "%ld/%ld != %ld/%ld)",
				   path, long(st.st_dev), long(st.st_ino),
				   long(g.clientpid_dev), long(g.clientpid_ino));
			free(path);
			return 0;
		}
	}
	diag_debug(2, "unlinking clientpidfile %s dev/inode = %ld/%ld", path,
		   long(g.clientpid_dev), long(g.clientpid_ino));
	unlink(path);
	free(path);
	return 0;
}

} // namespace sup

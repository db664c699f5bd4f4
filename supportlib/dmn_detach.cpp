// Detaching: into the background, away from the terminal, with the standard
// descriptors on /dev/null.
#include "dmn.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "lim.h"

namespace sup {

namespace {

// Closes descriptors from first up to the open-files limit.
void close_from(int first)
{
	long n = lim_open_max();
	if (n <= first)
		return;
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
	if (msec > 0)
		fileio_sleep(msec / 1000, (msec % 1000) * 1000);
}

} // namespace

int dmn_detach(const char *pidfile_name)
{
	if (!dmn_started_by_init() && !dmn_started_by_inetd()) {
		struct sigaction ignore{};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		if (sigaction(SIGHUP, &ignore, nullptr) == -1)
			return -1;
		pid_t pid = fork();
		if (pid == -1)
			return -1;
		if (pid > 0) {
			wait_before_parent_exits();
			exit(0);
		}
		setsid();
		pid = fork();
		if (pid == -1)
			return -1;
		if (pid > 0)
			exit(0);
	}
	if (chdir("/") == -1)
		return -1;
	umask(0);
	if (dmn_started_by_inetd())
		close_from(3);
	else if (reopen_standard_descriptors() == -1)
		return -1;
	return pidfile_name ? dmn_pidfile(pidfile_name) : 0;
}

bool dmn_started_by_init()
{
	return getppid() == 1;
}

bool dmn_started_by_inetd()
{
	int type;
	socklen_t size = sizeof type;
	return getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
}

} // namespace sup

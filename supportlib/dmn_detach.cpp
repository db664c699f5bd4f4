// Detaching: into the background, away from the terminal, with the standard
// descriptors on /dev/null.  The process that was started can wait for the
// detached one to say whether it got going, through a pipe that only the
// two of them hold.
#include "dmn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "lim.h"

namespace sup {

namespace {

// The detached process's end of the report channel, -1 when there is none.
int report_fd = -1;

constexpr char started_mark = 'S';
constexpr char failed_mark = 'F';

// Closes descriptors from first up to (not including) last.
void close_range_of(int first, long last)
{
	if (last <= first)
		return;
	if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last - 1), 0) == 0)
		return;
	for (long fd = first; fd < last; ++fd)
		close(static_cast<int>(fd));
}

// Closes descriptors from first up to the open-files limit, all but keep.
void close_from(int first, int keep)
{
	long n = lim_open_max();
	if (keep < first) {
		close_range_of(first, n);
		return;
	}
	close_range_of(first, keep);
	close_range_of(keep + 1, n);
}

int reopen_standard_descriptors(int keep)
{
	close_from(0, keep);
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

// In the first process: what the detached one says through fd, within
// timeout seconds.
void read_report(int fd, int timeout, DetachReport *report)
{
	report->outcome = dmn_detach_unknown;
	report->message[0] = '\0';
	long long deadline = fileio_monotonic_msec() + timeout * 1000LL;
	size_t used = 0;
	char mark = 0;
	for (;;) {
		long long left = deadline - fileio_monotonic_msec();
		struct pollfd p = {fd, POLLIN, 0};
		int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
		if (ready == -1 && errno == EINTR)
			continue;
		if (ready <= 0) { // no (whole) word in time
			if (mark == failed_mark)
				report->outcome = dmn_detach_failed;
			return;
		}
		char buf[512];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break; // everybody closed it
		ssize_t i = 0;
		if (!mark)
			mark = buf[i++];
		if (mark == started_mark) {
			report->outcome = dmn_detach_started;
			return;
		}
		for (; i < n && buf[i] && used + 1 < sizeof report->message; ++i)
			report->message[used++] = buf[i];
		report->message[used] = '\0';
		if (i < n && !buf[i])
			break; // the whole message
	}
	report->outcome = mark == started_mark ? dmn_detach_started : dmn_detach_failed;
}

// Writes all of text (and its NUL, with end) to the channel; errors are
// the first process's loss, nothing to do about them here.
void send_report(const char *text, size_t n)
{
	if (fileio_write_all(report_fd, text, n) == -1) {
		// Nobody to tell.
	}
}

void close_report()
{
	if (report_fd != -1) {
		close(report_fd);
		report_fd = -1;
	}
}

} // namespace

int dmn_detach(const char *pidfile_name, DetachReport *report, int timeout)
{
	if (!dmn_started_by_init() && !dmn_started_by_inetd()) {
		struct sigaction ignore{};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		if (sigaction(SIGHUP, &ignore, nullptr) == -1)
			return -1;
		// Above the standard descriptors, which detaching replaces, and
		// closed by every exec: no client ever holds the channel.
		int channel[2] = {-1, -1};
		if (report && pipe2(channel, O_CLOEXEC) == -1)
			return -1;
		for (int &end : channel) {
			if (end != -1 && end < 3) {
				int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
				close(end);
				end = moved;
				if (moved == -1) {
					close(channel[0]);
					close(channel[1]);
					return -1;
				}
			}
		}
		pid_t pid = fork();
		if (pid == -1) {
			int err = errno;
			if (report) {
				close(channel[0]);
				close(channel[1]);
			}
			errno = err;
			return -1;
		}
		if (pid > 0) {
			if (!report) {
				wait_before_parent_exits();
				exit(0);
			}
			close(channel[1]);
			read_report(channel[0], timeout, report);
			close(channel[0]);
			wait_before_parent_exits();
			return 1;
		}
		if (report) {
			close(channel[0]);
			report_fd = channel[1];
		}
		setsid();
		pid = fork();
		if (pid == -1)
			return -1;
		if (pid > 0)
			exit(0);
	}
	return dmn_detach_in_place(pidfile_name, report_fd);
}

int dmn_detach_in_place(const char *pidfile_name, int keep)
{
	if (chdir("/") == -1)
		return -1;
	umask(0);
	if (dmn_started_by_inetd())
		close_from(3, keep);
	else if (reopen_standard_descriptors(keep) == -1)
		return -1;
	return pidfile_name ? dmn_pidfile(pidfile_name) : 0;
}

void dmn_report_started()
{
	if (report_fd == -1)
		return;
	send_report(&started_mark, 1);
	close_report();
}

void dmn_report_failure(const char *text)
{
	if (report_fd == -1)
		return;
	send_report(&failed_mark, 1);
	send_report(text, strlen(text) + 1);
	close_report();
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

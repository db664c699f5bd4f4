/*
 * Opens a pseudo-terminal pair, sets it up and forks a child onto it. tty_fork_child ties the
 * steps together: it makes the pair before the fork, then the parent keeps the user side, while
 * the child takes the process side first as controlling terminal and then as descriptors 0 to 2.
 * In the child a failed step ends the process instead of returning.
 */
#include "tty.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"
#include "text.h"

namespace sup {

namespace {

int close_pair_and_fail(int user_fd, int process_fd, int err)
{
	close(user_fd);
	close(process_fd);
	return diag_fail(err);
}

} // namespace

int tty_open_pair(int *user_fd, int *process_fd, char *name, size_t size,
		  const struct termios *attributes, const struct winsize *size_of_window)
{
	if (!user_fd || !process_fd || !name || size < tty_name_min)
		return diag_fail(EINVAL);
	int user, process;
	if (openpty(&user, &process, nullptr, nullptr, nullptr) == -1)
		return -1;
	char device[tty_name_min];
	// ttyname_r returns the error number instead of setting errno.
	int err = ttyname_r(process, device, sizeof device);
	if (err)
		return close_pair_and_fail(user, process, err);
	if (text_copy(name, device, size) >= size)
		return close_pair_and_fail(user, process, ENOSPC);
	struct termios current;
	// Comes before attributes, which replace these settings whole: attributes with ECHO set turn
	// echo back on.
	if (tcgetattr(user, &current) == 0 && (current.c_lflag & ECHO)) {
		current.c_lflag &= ~tcflag_t{ECHO};
		if (tcsetattr(user, TCSANOW, &current) == -1)
			return close_pair_and_fail(user, process, errno);
	}
	if (attributes && tcsetattr(process, TCSANOW, attributes) == -1)
		return close_pair_and_fail(user, process, errno);
	if (size_of_window && ioctl(process, TIOCSWINSZ, size_of_window) == -1)
		return close_pair_and_fail(user, process, errno);
	*user_fd = user;
	*process_fd = process;
	return 0;
}

int tty_release_device(const char *name)
{
	if (!name)
		return diag_fail(EINVAL);
	if (chown(name, 0, 0) == -1)
		return -1;
	// Not 0666: a process of the client may still hold the terminal open.
	return chmod(name, 0600);
}

int tty_take_control(const int *process_fd, const char *name)
{
	if (!process_fd || *process_fd < 0 || !name)
		return diag_fail(EINVAL);
	int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
	if (fd != -1) {
		ioctl(fd, TIOCNOTTY, 0);
		close(fd);
	}
	// TIOCSCTTY needs a session leader without a terminal; a freshly forked child leads no process
	// group, so setsid can succeed.
	setsid();
	if (ioctl(*process_fd, TIOCSCTTY, 0) == -1)
		return -1;
	fd = open(name, O_RDWR);
	if (fd != -1)
		close(fd);
	// /dev/tty opens only for a process with a controlling terminal, so this confirms the
	// takeover.
	fd = open("/dev/tty", O_RDWR);
	if (fd == -1)
		return -1;
	close(fd);
	return 0;
}

pid_t tty_fork_child(int *user_fd, char *name, size_t size,
		     const struct termios *attributes,
		     const struct winsize *size_of_window)
{
	int user, process;
	if (tty_open_pair(&user, &process, name, size, attributes, size_of_window) == -1)
		return -1;
	pid_t pid = fork();
	if (pid == -1) {
		int err = errno;
		tty_release_device(name);
		close(process);
		close(user);
		return diag_fail(err);
	}
	if (pid > 0) {
		// A copy kept here would hold the process side open, and the user side would see no
		// hang-up when the child ends.
		close(process);
		*user_fd = user;
		return pid;
	}
	// _exit, so that the parent's exit handlers and copied stdio buffers are not run or flushed
	// here too.
	if (tty_take_control(&process, name) == -1)
		_exit(1);
	for (int fd = 0; fd <= 2; ++fd)
		if (process != fd && dup2(process, fd) == -1)
			_exit(1);
	if (process > 2)
		close(process);
	close(user);
	return 0;
}

} // namespace sup

/*
 * Puts the terminal on standard input into raw mode and copies its window size to the pty.
 * terminal_take_stdin saves the attributes in g before tty_raw changes them, because
 * restore_stdin, run at exit, writes back that saved copy. winch asks for the size afresh on each
 * call and does not touch g.stdin_winsize.
 */
#include "terminal.h"

#include <cstdlib>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "diag.h"
#include "state.h"

namespace sup {

namespace {

void restore_stdin()
{
	diag_debug(1, "restore_stdin()");
	diag_debug(2, "tcsetattr(stdin, TCSANOW, orig)");
	if (tcsetattr(0, TCSANOW, &g.stdin_termios) == -1)
		diag_errorsys("failed to restore stdin terminal attributes");
}

int tty_raw(int fd)
{
	diag_debug(1, "tty_raw(fd = %d)", fd);
	diag_debug(2, "tcgetattr(fd = %d)", fd);
	struct termios attrs;
	if (tcgetattr(fd, &attrs) == -1)
		return -1;
	// Without ICANON bytes arrive before a newline is typed; without ISIG Ctrl-C is read as byte 3
	// and raises no SIGINT here.
	attrs.c_lflag &= ~tcflag_t{ECHO | ICANON | IEXTEN | ISIG};
	attrs.c_iflag &= ~tcflag_t{BRKINT | ICRNL | INPCK | ISTRIP | IXON};
	// CSIZE is a field of several bits, so it is cleared before CS8 is put in.
	attrs.c_cflag &= ~tcflag_t{CSIZE | PARENB};
	attrs.c_cflag |= CS8;
	attrs.c_oflag &= ~tcflag_t{OPOST};
	// A read waits for at least one byte, with no timeout.
	attrs.c_cc[VMIN] = 1;
	attrs.c_cc[VTIME] = 0;
	diag_debug(2, "tcsetattr(fd = %d, TCSANOW, raw)", fd);
	return tcsetattr(fd, TCSANOW, &attrs);
}

} // namespace

void terminal_take_stdin()
{
	if (!g.foreground || !isatty(0))
		return;
	diag_debug(2, "saving stdin's terminal attributes");
	diag_debug(2, "tcgetattr(stdin)");
	if (tcgetattr(0, &g.stdin_termios) == -1)
		diag_errorsys("failed to get terminal attributes for stdin");
	diag_debug(2, "ioctl(stdin, TIOCGWINSZ)");
	if (ioctl(0, TIOCGWINSZ, &g.stdin_winsize) == -1)
		diag_errorsys("failed to get terminal window size for stdin");
	if (tty_raw(0) == -1)
		diag_errorsys("failed to set stdin to raw mode");
	diag_debug(2, "atexit(restore_stdin)");
	if (atexit(restore_stdin) != 0)
		diag_errorsys("failed to atexit(restore_stdin)");
	g.stdin_raw = 1;
}

void winch(int signo)
{
	diag_debug(1, "winch(signo = %d)", signo);
	// No pty to resize.
	if (g.pty_user_fd == -1)
		return;
	diag_debug(2, "ioctl(stdin, TIOCGWINSZ)");
	struct winsize size;
	if (ioctl(0, TIOCGWINSZ, &size) == -1) {
		diag_errorsys("failed to get stdin's window size");
		return;
	}
	diag_debug(2, "ioctl(pty_user_fd = %d, TIOCSWINSZ, row = %d, col = %d, xpixel = "
		      "%d, ypixel = %d)",
		   g.pty_user_fd, size.ws_row, size.ws_col, size.ws_xpixel,
		   size.ws_ypixel);
	if (ioctl(g.pty_user_fd, TIOCSWINSZ, &size) == -1)
		diag_errorsys("failed to set pty's window size");
}

} // namespace sup

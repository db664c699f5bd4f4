#include "relay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "child.h"
#include "diag.h"
#include "fileio.h"
#include "reap.h"
#include "sigq.h"
#include "spawn.h"
#include "state.h"

namespace sup {

namespace {

constexpr size_t relay_max = 8192;

// After servicing a descriptor: go on with the next one, start the next
// pass at once, or leave the relay.
enum class Pass { proceed, next, leave };

// Standard input read but not yet taken by the client.  While it holds
// data, standard input is not read, so nothing ever waits on a full
// client input.
struct PendingInput {
	char data[relay_max];
	size_t start = 0;
	size_t end = 0;
	bool eof_char = false; // the end-of-file character sent to a terminal

	bool empty() const { return start == end; }
	void clear() { start = end = 0, eof_char = false; }
};

// Per pass, one read into this buffer; one byte more for the NUL.
char relay_buffer[relay_max + 1];
PendingInput pending;

// Told to stop or restart, the supervisor does not wait for output that
// processes the client started may hold open for ever: once the client
// has ended, what is already waiting is read (at most this many passes,
// against a writer that never pauses) and the relay ends.
constexpr int drain_passes_max = 256;
int drain_passes;

// A stop or a restart was asked for and the client has ended.
bool draining()
{
	return g.received_sigchld && stop_or_restart_asked();
}

// Every delivery also writes to this pipe, which each wait includes: a
// signal that arrives after the dispatch but before the wait ends the
// wait at once.
int wakeup_fd = -1;
bool wakeup_ready;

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
	attrs.c_lflag &= ~tcflag_t{ECHO | ICANON | IEXTEN | ISIG};
	attrs.c_iflag &= ~tcflag_t{BRKINT | ICRNL | INPCK | ISTRIP | IXON};
	attrs.c_cflag &= ~tcflag_t{CSIZE | PARENB};
	attrs.c_cflag |= CS8;
	attrs.c_oflag &= ~tcflag_t{OPOST};
	attrs.c_cc[VMIN] = 1;
	attrs.c_cc[VTIME] = 0;
	diag_debug(2, "tcsetattr(fd = %d, TCSANOW, raw)", fd);
	return tcsetattr(fd, TCSANOW, &attrs);
}

void install(int signo, SignalHandler handler, const char *name, const char *failure)
{
	diag_debug(2, "setting %s action", name);
	if (sigq_set_handler(signo, 0, handler) == -1)
		diag_fatalsys("%s", failure);
}

void prepare_parent()
{
	diag_debug(1, "prepare_parent()");
	install(SIGTERM, term, "sigterm", "failed to set sigterm action");
	install(SIGCHLD, chld, "sigchld", "failed to set sigchld handler");
	install(SIGUSR1, usr1, "sigusr1", "failed to set sigusr1 action");
	// A reader that went away makes a write fail with EPIPE, which the
	// relay reports, instead of killing the supervisor.
	sigq_set_handler(SIGPIPE, 0, SIG_IGN);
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

// The client's input, or -1 when it has none.
int client_input()
{
	return g.pty_user_fd != -1 ? g.pty_user_fd : g.in;
}

void close_in()
{
	if (close(g.in) == -1)
		diag_errorsys("failed to close(in = %d)", g.in);
	g.in = -1;
}

// A new client: its input never blocks us, and a client started after
// standard input has ended gets none.
void prepare_client_input()
{
	pending.clear();
	drain_passes = 0;
	if (g.foreground && g.stdin_eof && g.pty_user_fd == -1 && g.in != -1)
		close_in();
	int fd = client_input();
	if (fd != -1)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	// A roomier pipe lets the client write on while we relay, with fewer
	// switches between the two.
	const int outputs[] = {g.out, g.err};
	for (int out : outputs)
		if (out != -1)
			fcntl(out, F_SETPIPE_SZ, 1 << 20);
}

void send_to_syslog(const char *stream, const char *spec, int code, char *text)
{
	char *line = text;
	for (char *nl; (nl = strchr(line, '\n')); line = nl + 1) {
		int len = static_cast<int>(nl - line);
		diag_debug(2, "%s syslog(%s, %*.*s)", stream, spec, len, len, line);
		syslog(code, "%*.*s", len, len, line);
	}
	if (*line) {
		diag_debug(2, "%s syslog(%s, %s)", stream, spec, line);
		syslog(code, "%s", line);
	}
}

void copy_to_terminal(int fd, const char *name, const char *data, ssize_t n)
{
	if (g.foreground && write(fd, data, size_t(n)) == -1)
		diag_errorsys("failed to write(fd %s, buf %*.*s)", name, int(n), int(n), data);
}

struct OutputStream {
	int *fd;
	const char *name;     // "out" or "err"
	const char *stream;   // "stdout" or "stderr"
	int terminal;         // our own descriptor for the foreground copy
	const char *file_name; // "client_outfd" or "client_errfd"
	const int *file;
	const int *code;
	char *const *spec;
};

// Reads one chunk of client output and delivers it everywhere it goes.
Pass service_output(const OutputStream &s)
{
	ssize_t n = read(*s.fd, relay_buffer, relay_max);
	if (n > 0) {
		diag_debug(2, "read(%s) returned %d", s.name, int(n));
		relay_buffer[n] = '\0';
		copy_to_terminal(s.terminal, s.stream, relay_buffer, n);
		if (*s.file != -1) {
			diag_debug(2, "writing client %s (fd %d, %d bytes)", s.stream, *s.file,
				   int(n));
			if (write(*s.file, relay_buffer, size_t(n)) == -1)
				diag_errorsys("failed to write(%s = %d)", s.file_name, *s.file);
		}
		if (*s.code)
			send_to_syslog(s.stream, *s.spec, *s.code, relay_buffer);
		return Pass::proceed;
	}
	if (n == -1 && errno == EINTR) {
		diag_debug(2, "read(%s) was interrupted by a signal\n", s.name);
		return Pass::next;
	}
	if (n == 0)
		diag_debug(2, "read(%s) returned %d, closing %s", s.name, int(n), s.name);
	else
		diag_errorsys("read(%s) failed, refusing to handle client %s anymore",
			      s.name, s.stream);
	if (close(*s.fd) == -1)
		diag_errorsys("failed to close(%s = %d)", s.name, *s.fd);
	*s.fd = -1;
	return Pass::proceed;
}

const OutputStream client_stdout{&g.out, "out", "stdout", 1, "client_outfd",
				 &g.client_outfd, &g.stdout_syslog, &g.stdout};
const OutputStream client_stderr{&g.err, "err", "stderr", 2, "client_errfd",
				 &g.client_errfd, &g.stderr_syslog, &g.stderr};

Pass service_pty()
{
	ssize_t n = read(g.pty_user_fd, relay_buffer, relay_max);
	if (n > 0) {
		diag_debug(2, "read(pty_user_fd) returned %d", int(n));
		relay_buffer[n] = '\0';
		copy_to_terminal(1, "stdout", relay_buffer, n);
		if (g.client_outfd != -1) {
			diag_debug(2, "writing client stdout/stderr (fd %d, %d bytes)",
				   g.client_outfd, int(n));
			if (write(g.client_outfd, relay_buffer, size_t(n)) == -1)
				diag_errorsys("failed to write(client_outfd = %d)", g.client_outfd);
		}
		if (g.stdout_syslog)
			send_to_syslog("stdout", g.stdout, g.stdout_syslog, relay_buffer);
		return Pass::proceed;
	}
	if (n == 0) {
		diag_debug(2, "read(pty_user_fd) returned %d, closing pty_user_fd", int(n));
		return Pass::leave;
	}
	if (errno == EINTR) {
		diag_debug(2, "read(pty_user_fd) was interrupted by a signal\n");
		return Pass::next;
	}
	if (errno == EAGAIN) // the descriptor is non-blocking for our input
		return Pass::proceed;
	if (errno != EIO) // EIO: nobody holds the process side any more
		diag_errorsys("read(pty_user_fd) failed, refusing to handle client output "
			      "anymore");
	return Pass::leave;
}

// Hands pending input to the client as far as it takes it now.
Pass flush_pending()
{
	int fd = client_input();
	ssize_t n = write(fd, pending.data + pending.start, pending.end - pending.start);
	if (n > 0) {
		pending.start += size_t(n);
		if (pending.empty())
			pending.clear();
		return Pass::next;
	}
	if (n == -1 && (errno == EAGAIN || errno == EINTR))
		return Pass::next;
	if (g.pty_user_fd != -1) {
		if (pending.eof_char)
			diag_errorsys("failed to write(pty_user_fd = %d) when sending eof (%d)",
				      g.pty_user_fd, pending.data[pending.start]);
		else
			diag_errorsys("failed to write(pty_user_fd = %d)", g.pty_user_fd);
		return Pass::leave;
	}
	diag_errorsys("failed to write(in = %d), closing in", g.in);
	close_in();
	pending.clear();
	return Pass::next;
}

void end_of_input(ssize_t n)
{
	if (g.pty_user_fd != -1) {
		int err = errno;
		char eof = 4;
		struct termios attrs;
		if (tcgetattr(g.pty_user_fd, &attrs) == -1)
			diag_errorsys("failed to get terminal attributes for pty_user_fd = %d",
				      g.pty_user_fd);
		else
			eof = static_cast<char>(attrs.c_cc[VEOF]);
		errno = err;
		diag_debugsys(2, "read(stdin) returned %d, sending eof(%d) to pty_user_fd",
			      int(n), eof);
		pending.data[0] = eof;
		pending.start = 0;
		pending.end = 1;
		pending.eof_char = true;
	} else if (g.in != -1) {
		diag_debugsys(2, "read(stdin) returned %d, closing in", int(n));
		close_in();
	}
	g.stdin_eof = 1;
}

Pass service_stdin()
{
	ssize_t n = read(0, pending.data, relay_max);
	if (n > 0) {
		diag_debug(2, "read(stdin) returned %d", int(n));
		if (client_input() == -1)
			return Pass::next; // nobody to take it: dropped
		pending.start = 0;
		pending.end = size_t(n);
		return flush_pending();
	}
	if (n == -1 && errno == EINTR) {
		diag_debug(2, "read(stdin) was interrupted by a signal\n");
		return Pass::next;
	}
	end_of_input(n);
	return g.pty_user_fd != -1 ? flush_pending() : Pass::next;
}

// The descriptors one pass waits for.  poll(), unlike a select() set, has
// room for descriptors of any number: a foreground supervisor may inherit
// more than FD_SETSIZE of them, so its pipes can lie beyond that.
struct WaitSet {
	struct pollfd fds[6];
	nfds_t n = 0;

	void watch(int fd, short events)
	{
		for (nfds_t i = 0; i < n; ++i)
			if (fds[i].fd == fd) {
				fds[i].events |= events;
				return;
			}
		fds[n++] = {fd, events, 0};
	}

	// As select() would mark it: a hang-up makes a descriptor readable,
	// an error readable and writable.
	bool ready(int fd, short events) const
	{
		short marks = POLLERR | POLLNVAL | events;
		if (events & POLLIN)
			marks |= POLLHUP;
		for (nfds_t i = 0; i < n; ++i)
			if (fds[i].fd == fd)
				return fds[i].revents & marks;
		return false;
	}
};

// One pass: handle signals, wait for the client or standard input, and
// service what is ready.
Pass relay_pass()
{
	if (wakeup_ready)
		sigq_wakeup_drain();
	diag_debug(2, "run loop - handle any signals");
	sigq_dispatch_all();
	if (!g.read_eof && g.received_sigchld) {
		diag_debug(2, "received sigchld, skipping any final output (to avoid "
			      "zombies)");
		return Pass::leave;
	}
	const char *label = "pty";
	if (g.pty_user_fd == -1) {
		if (g.out == -1 && g.err == -1) {
			diag_debug(2, "all outputs closed, skipping select");
			return Pass::leave;
		}
		label = "pipes";
	}
	diag_debug(2, "select(%s) preparation", label);
	WaitSet wait;
	if (g.foreground) {
		if (!pending.empty()) {
			wait.watch(client_input(), POLLOUT);
		} else if (!g.stdin_eof) {
			diag_debug(9, "select() preparation readfds += stdin = fd %d", 0);
			wait.watch(0, POLLIN);
		}
	} else if (g.in != -1) {
		diag_debug(9, "select() preparation close g.in = fd %d", g.in);
		close_in();
	}
	if (g.pty_user_fd != -1) {
		diag_debug(9, "select() preparation readfds += g.pty_user_fd = fd %d",
			   g.pty_user_fd);
		wait.watch(g.pty_user_fd, POLLIN);
	} else {
		if (g.out != -1) {
			diag_debug(9, "select() preparation readfds += g.out = fd %d", g.out);
			wait.watch(g.out, POLLIN);
		}
		if (g.err != -1) {
			diag_debug(9, "select() preparation readfds += g.err = fd %d", g.err);
			wait.watch(g.err, POLLIN);
		}
	}
	if (wakeup_fd != -1)
		wait.watch(wakeup_fd, POLLIN);
	int timeout = -1;
	if (draining()) {
		if (++drain_passes > drain_passes_max)
			return Pass::leave;
		timeout = 0;
	}
	diag_debug(2, "select(%s)", label);
	int n = poll(wait.fds, wait.n, timeout);
	wakeup_ready = n > 0 && wakeup_fd != -1 && wait.ready(wakeup_fd, POLLIN);
	if (n == -1) {
		if (errno == EINTR) {
			diag_debug(9, "select() was interrupted by a signal");
			return Pass::next;
		}
		diag_errorsys("failed to select(2): refusing to handle client %soutput "
			      "anymore",
			      g.foreground ? "input/" : "");
		return Pass::leave;
	}
	diag_debug(9, "select(%s) returned %d", label, n);
	if (n == 0) {
		diag_debug(2, "client ended, not waiting for output held open by others");
		return Pass::leave;
	}

	Pass pass = Pass::proceed;
	if (g.out != -1 && wait.ready(g.out, POLLIN))
		pass = service_output(client_stdout);
	if (pass == Pass::proceed && g.err != -1 && wait.ready(g.err, POLLIN))
		pass = service_output(client_stderr);
	if (pass == Pass::proceed && g.pty_user_fd != -1 &&
	    wait.ready(g.pty_user_fd, POLLIN))
		pass = service_pty();
	if (pass != Pass::proceed)
		return pass;
	int in = client_input();
	if (!pending.empty() && in != -1 && wait.ready(in, POLLOUT))
		return flush_pending();
	if (wait.ready(0, POLLIN))
		return service_stdin();
	return Pass::next;
}

} // namespace

void run()
{
	diag_debug(1, "run()");
	prepare_parent();
	wakeup_fd = sigq_wakeup_fd(); // without it, a late signal waits for data
	spawn_child();
	for (;;) {
		diag_debug(2, "run loop - outer loop");
		prepare_client_input();
		while (relay_pass() != Pass::leave) {
		}
		diag_debug(2, "no more output, just wait for child to terminate");
		examine_child();
	}
}

} // namespace sup

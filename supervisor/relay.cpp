#include "relay.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "child.h"
#include "deliver.h"
#include "diag.h"
#include "dmn.h"
#include "fileio.h"
#include "group.h"
#include "ident.h"
#include "readiness.h"
#include "reap.h"
#include "sigq.h"
#include "spawn.h"
#include "state.h"
#include "terminal.h"
#include "waitset.h"

namespace sup {

namespace {

// The client's output is read up to this much at once wherever nobody can
// tell it from reads of relay_read_max: no debug trace shows the reads, and
// no destination receives both streams, whose interleaving larger reads
// would change (each stream goes to files or a terminal of its own, or
// there is one stream only).  A client that writes fast then costs fewer
// passes; what syslog receives is still cut as reads of relay_read_max cut
// it (deliver).  The buffer's pages become resident only once that much
// comes at once.
constexpr size_t relay_bulk_max = 64 * 1024;

// Standard input read but not yet taken by the client.  While it holds
// data, standard input is not read, so nothing ever waits on a full client
// input.
struct PendingInput {
	char data[relay_read_max];
	size_t start = 0;
	size_t end = 0;
	bool eof_char = false; // the end-of-file character sent to a terminal
};

// What the relay keeps from pass to pass: one record, apart from g (whose
// initial values put it among the program's data) so that its buffers
// take no resident pages until data flows.
struct RelayState {
	char buffer[relay_bulk_max + 1]; // one read per pass, one byte more for a NUL
	PendingInput pending;
	int drain_passes = 0;       // passes since a stop or restart found the client ended
	bool streams_meet = false;  // both streams reach one destination: reads of record
	WaitSet wait{};             // what this pass waits for
};

// Zero-initialised: no resident pages until data flows.
constinit RelayState relay{};

// After servicing a descriptor: go on with the next one, start the next
// pass at once, or leave the relay.
enum class Pass { proceed, next, leave };

PendingInput &pending = relay.pending;
WaitSet &wait_set = relay.wait;

bool pending_empty()
{
	return pending.start == pending.end;
}

void pending_clear()
{
	pending.start = pending.end = 0;
	pending.eof_char = false;
}

// Told to stop or restart, the supervisor does not wait for output that
// processes the client started may hold open for ever: once the client
// has ended, what is already waiting is read (at most this many passes,
// against a writer that never pauses) and the relay ends.
constexpr int drain_passes_max = 256;

// A stop or a restart was asked for and the client has ended.
bool draining()
{
	return stop_or_restart_asked() && client_ended();
}

void install(int signo, int flags, SignalHandler handler, const char *name,
	     const char *failure)
{
	diag_debug(2, "setting %s action", name);
	if (sigq_set_handler(signo, flags, handler) == -1)
		diag_fatalsys("%s", failure);
}

void prepare_parent()
{
	diag_debug(1, "prepare_parent()");
	install(SIGTERM, 0, term, "sigterm", "failed to set sigterm action");
	// A client that is stopped or continued has not ended.
	install(SIGCHLD, SA_NOCLDSTOP, chld, "sigchld", "failed to set sigchld handler");
	install(SIGUSR1, 0, usr1, "sigusr1", "failed to set sigusr1 action");
	if (g.stop_timeout > 0)
		install(SIGALRM, 0, alrm, "sigalrm", "failed to set sigalrm action");
	if (g.process_group && g.foreground) {
		// Not what the invoker ignored (a background job of a shell).
		if (!ignored(SIGINT))
			install(SIGINT, 0, intr, "sigint", "failed to set sigint action");
		if (!ignored(SIGQUIT))
			install(SIGQUIT, 0, intr, "sigquit", "failed to set sigquit action");
	}
	// A reader that went away makes a write fail with EPIPE, which the
	// relay reports, instead of killing the supervisor.
	sigq_set_handler(SIGPIPE, 0, SIG_IGN);
	terminal_take_stdin();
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

// Queues the end-of-file character of the client's terminal, so that a
// client reading it sees the end of our input; returns the character.
char queue_eof_char()
{
	char eof = 4;
	struct termios attrs;
	if (tcgetattr(g.pty_user_fd, &attrs) == -1)
		diag_errorsys("failed to get terminal attributes for pty_user_fd = %d",
			      g.pty_user_fd);
	else
		eof = static_cast<char>(attrs.c_cc[VEOF]);
	pending.data[0] = eof;
	pending.start = 0;
	pending.end = 1;
	pending.eof_char = true;
	return eof;
}

// The files a stream is written to: our own copy (in the foreground) and
// its output file.  /dev/null keeps nothing whose order could change.
int stream_files(const OutputStream &s, struct stat files[2])
{
	const int fds[] = {g.foreground ? s.target->terminal : -1, *s.target->file};
	int n = 0;
	for (int fd : fds) {
		struct stat &st = files[n];
		if (fd != -1 && fstat(fd, &st) == 0 &&
		    !(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)))
			++n;
	}
	return n;
}

// Whether the client's two output streams reach one destination: a file
// both are written to (the output file of both, our standard output and
// error on one terminal), or syslog, which logs them all together.  There
// each stream is read relay_read_max at a time, so that what the
// destination receives interleaves pass by pass as those reads make it.
bool streams_meet()
{
	if (g.pty_user_fd != -1)
		return false; // one stream
	if (client_stdout.target->code || client_stderr.target->code)
		return true;
	struct stat out[2], err[2];
	int n = stream_files(client_stdout, out);
	int m = stream_files(client_stderr, err);
	for (int i = 0; i < n; ++i)
		for (int j = 0; j < m; ++j)
			if (out[i].st_dev == err[j].st_dev && out[i].st_ino == err[j].st_ino)
				return true;
	return false;
}

// A new client: its input never blocks us, and a client started after
// standard input has ended sees that end at once (its input closed, or
// the end-of-file character on its terminal).
void prepare_client_input()
{
	pending_clear();
	relay.drain_passes = 0;
	relay.streams_meet = streams_meet();
	if (g.foreground && g.stdin_eof) {
		if (g.pty_user_fd != -1) {
			char eof = queue_eof_char();
			diag_debug(2, "stdin has ended, sending eof(%d) to the new client's "
				      "pty_user_fd",
				   eof);
		} else if (g.in != -1) {
			close_in();
		}
	}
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

// The pseudo-terminal's output has ended (or failed): the relay ends, and
// reaping closes it.
Pass end_of_pty(ssize_t n)
{
	if (n == 0) {
		diag_debug(2, "read(pty_user_fd) returned %d, closing pty_user_fd", int(n));
		return Pass::leave;
	}
	if (errno == EAGAIN) // the descriptor is non-blocking for our input
		return Pass::proceed;
	if (errno != EIO) // EIO: nobody holds the process side any more
		diag_errorsys("read(pty_user_fd) failed, refusing to handle client output "
			      "anymore");
	return Pass::leave;
}

// At the debug level that traces every read and pass, the reads are those
// of record, and so they are while both streams flow to one destination;
// otherwise larger ones, which nobody can tell apart from them.
size_t output_read_size(const OutputStream &s)
{
	if (diag_debug_passes(ident_debug_level(), 2))
		return relay_read_max;
	bool other_open = s.fd == &g.out ? g.err != -1 : s.fd == &g.err && g.out != -1;
	return relay.streams_meet && other_open ? relay_read_max : relay_bulk_max;
}

// Reads one chunk of client output and delivers it everywhere it goes; at
// the end of the output (or a failure) the descriptor is closed, and the
// pseudo-terminal ends the relay.
Pass service_output(const OutputStream &s)
{
	bool pty = s.fd == &g.pty_user_fd;
	ssize_t n = read(*s.fd, relay.buffer, output_read_size(s));
	if (n > 0) {
		diag_debug(2, "read(%s) returned %d", s.name, int(n));
		relay.buffer[n] = '\0';
		deliver(s, relay.buffer, size_t(n));
		return Pass::proceed;
	}
	if (n == -1 && errno == EINTR) {
		diag_debug(2, "read(%s) was interrupted by a signal\n", s.name);
		return Pass::next;
	}
	if (pty)
		return end_of_pty(n);
	if (n == 0)
		diag_debug(2, "read(%s) returned %d, closing %s", s.name, int(n), s.name);
	else
		diag_errorsys("read(%s) failed, refusing to handle client %s anymore",
			      s.name, s.target->stream);
	if (close(*s.fd) == -1)
		diag_errorsys("failed to close(%s = %d)", s.name, *s.fd);
	*s.fd = -1;
	return Pass::proceed;
}
// Hands pending input to the client as far as it takes it now.
Pass flush_pending()
{
	int fd = client_input();
	ssize_t n = write(fd, pending.data + pending.start, pending.end - pending.start);
	if (n > 0) {
		pending.start += size_t(n);
		if (pending_empty())
			pending_clear();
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
	pending_clear();
	return Pass::next;
}

void end_of_input(ssize_t n)
{
	if (g.pty_user_fd != -1) {
		int err = errno;
		char eof = queue_eof_char();
		errno = err;
		diag_debugsys(2, "read(stdin) returned %d, sending eof(%d) to pty_user_fd",
			      int(n), eof);
	} else if (g.in != -1) {
		diag_debugsys(2, "read(stdin) returned %d, closing in", int(n));
		close_in();
	}
	g.stdin_eof = 1;
}

Pass service_stdin()
{
	ssize_t n = read(0, pending.data, relay_read_max);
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

// Whether the relay ends before it waits: told to ignore what follows the
// client's end, or with no output left to read (a client that closed its
// output may still say it is ready).
bool relay_over()
{
	if (!g.read_eof && client_ended()) {
		diag_debug(2, "received sigchld, skipping any final output (to avoid "
			      "zombies)");
		return true;
	}
	if (g.pty_user_fd == -1 && g.out == -1 && g.err == -1 &&
	    !(readiness_listening() && !client_ended())) {
		diag_debug(2, "all outputs closed, skipping poll");
		return true;
	}
	return false;
}

// What a pass that goes on to wait waits for, for the traces.
const char *pass_label()
{
	if (g.pty_user_fd != -1)
		return "pty";
	return g.out == -1 && g.err == -1 ? "readiness" : "pipes";
}

// The descriptors this pass waits for: standard input (or the client's
// input, while input is pending) in the foreground, and the client's
// output.  poll(), unlike a select() set, has room for descriptors of any
// number: a foreground supervisor may inherit more than FD_SETSIZE of
// them, so its pipes can lie beyond that.
void prepare_wait(const char *label)
{
	diag_debug(2, "poll(%s) preparation", label);
	waitset_clear(&wait_set);
	if (g.foreground) {
		if (!pending_empty()) {
			waitset_watch(&wait_set, client_input(), POLLOUT);
		} else if (!g.stdin_eof) {
			diag_debug(9, "poll() preparation fds += stdin = fd %d", 0);
			waitset_watch(&wait_set, 0, POLLIN);
		}
	} else if (g.in != -1) {
		diag_debug(9, "poll() preparation close g.in = fd %d", g.in);
		close_in();
	}
	if (g.pty_user_fd != -1) {
		diag_debug(9, "poll() preparation fds += g.pty_user_fd = fd %d",
			   g.pty_user_fd);
		waitset_watch(&wait_set, g.pty_user_fd, POLLIN);
		return;
	}
	if (g.out != -1) {
		diag_debug(9, "poll() preparation fds += g.out = fd %d", g.out);
		waitset_watch(&wait_set, g.out, POLLIN);
	}
	if (g.err != -1) {
		diag_debug(9, "poll() preparation fds += g.err = fd %d", g.err);
		waitset_watch(&wait_set, g.err, POLLIN);
	}
}

// The client's own output and input, and its readiness reports.
void prepare_waits(const char *label)
{
	prepare_wait(label);
	readiness_watch(&wait_set);
}

// Waits; proceed when something is ready.
Pass wait_for_events(const char *label, int timeout)
{
	diag_debug(2, "poll(%s)", label);
	int n = waitset_wait(&wait_set, timeout);
	if (n == -1) {
		if (errno == EINTR) {
			diag_debug(9, "poll() was interrupted by a signal");
			return Pass::next;
		}
		diag_errorsys("failed to select(2): refusing to handle client %soutput "
			      "anymore",
			      g.foreground ? "input/" : "");
		return Pass::leave;
	}
	diag_debug(9, "poll(%s) returned %d", label, n);
	if (n == 0 && !draining())
		return Pass::next; // the start's wait for readiness ran out
	if (n == 0) {
		diag_debug(2, "client ended, not waiting for output held open by others");
		return Pass::leave;
	}
	return Pass::proceed;
}

bool ready(int fd, short events)
{
	return fd != -1 && waitset_ready(&wait_set, fd, events);
}

// Services what the wait found ready: the client's output first, then its
// input, then our standard input.
Pass service_ready()
{
	Pass pass = Pass::proceed;
	if (ready(g.out, POLLIN))
		pass = service_output(client_stdout);
	if (pass == Pass::proceed && ready(g.err, POLLIN))
		pass = service_output(client_stderr);
	if (pass == Pass::proceed && ready(g.pty_user_fd, POLLIN))
		pass = service_output(client_pty);
	if (pass != Pass::proceed)
		return pass;
	readiness_service(&wait_set);
	if (!pending_empty() && ready(client_input(), POLLOUT))
		return flush_pending();
	if (ready(0, POLLIN))
		return service_stdin();
	return Pass::next;
}

// One pass: handle signals, wait for the client or standard input, and
// service what is ready.
Pass relay_pass()
{
	diag_debug(2, "run loop - handle any signals");
	sigq_dispatch_all();
	readiness_check_deadline();
	// What the client left in its group would hold its output open.
	if (g.process_group && client_ended())
		group_client_ended(g.pid);
	if (relay_over())
		return Pass::leave;
	const char *label = pass_label();
	prepare_waits(label);
	// While draining, what is already waiting is read without a wait, and
	// for so many passes only.
	bool drain = draining();
	if (drain && ++relay.drain_passes > drain_passes_max)
		return Pass::leave;
	Pass pass = wait_for_events(label, drain ? 0 : readiness_timeout());
	return pass == Pass::proceed ? service_ready() : pass;
}

} // namespace

void run()
{
	diag_debug(1, "run()");
	prepare_parent();
	// Made before the client's pipes, so that it is there for every wait:
	// without it, a late signal waits for data.
	sigq_wakeup_fd();
	spawn_child();
	// The first client runs: a detached start has gone well, unless it
	// waits for the client to be ready.
	if (!readiness_enabled())
		dmn_report_started();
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

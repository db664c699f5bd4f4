#include "child.h"

#include <csignal>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "client_limits.h"
#include "diag.h"
#include "manager.h"
#include "readiness.h"
#include "group.h"
#include "sigq.h"
#include "state.h"

namespace sup {

namespace {

// What the child's start and the stop timer alone keep.
struct ChildState {
	bool sighup_ignored = false;  // by the supervisor's invoker
	bool sigpipe_ignored = false; // likewise
	bool stop_timer = false;      // its alarm is set for the current client
};

ChildState child{};

// Neither 0 nor -1 (which would signal a process group) nor ourselves.
bool valid(pid_t pid)
{
	return pid != 0 && pid != -1 && pid != getpid();
}

void restore(int signo, SignalHandler action, const char *name)
{
	diag_debug(2, "child restoring %s action", name);
	if (sigq_set_handler(signo, 0, action) == -1)
		diag_fatalsys("failed to restore %s action, exiting", name);
}

void restore_default(int signo, const char *name)
{
	restore(signo, SIG_DFL, name);
}

// A stop request may reach the child before it has the default action
// back; it was only counted then, and must still stop the client.
void restore_sigterm()
{
	sigset_t term, previous;
	sigemptyset(&term);
	sigaddset(&term, SIGTERM);
	sigprocmask(SIG_BLOCK, &term, &previous);
	bool requested = sigq_count(SIGTERM) > 0;
	restore_default(SIGTERM, "sigterm");
	if (requested)
		raise(SIGTERM); // held until the mask is restored
	sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void tty_noecho(int fd)
{
	diag_debug(1, "tty_noecho(fd = %d)", fd);
	diag_debug(2, "tcgetattr(fd = %d)", fd);
	struct termios attrs;
	if (tcgetattr(fd, &attrs) == -1) {
		diag_errorsys("failed to get terminal attributes for the process side "
			      "of the pty");
		diag_fatalsys("failed to set noecho on the process side of the pty");
	}
	attrs.c_lflag &= ~tcflag_t{ECHO | ECHOE | ECHOK | ECHONL};
	attrs.c_oflag &= ~tcflag_t{ONLCR};
	diag_debug(2, "tcsetattr(fd = %d, TCSANOW, noecho)", fd);
	if (tcsetattr(fd, TCSANOW, &attrs) == -1)
		diag_fatalsys("failed to set noecho on the process side of the pty");
}

// Whether the client has ended (it stays to be reaped).
bool client_is_gone()
{
	siginfo_t info{};
	return waitid(P_PID, id_t(g.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid != 0;
}

// --stop-timeout: a client asked to end is killed once that many seconds
// have passed; the alarm is set once for each client.
void arm_stop_timer()
{
	if (g.stop_timeout <= 0 || child.stop_timer)
		return;
	diag_debug(2, "alarm(%d)", g.stop_timeout);
	alarm(static_cast<unsigned>(g.stop_timeout));
	child.stop_timer = true;
}

void stop_client()
{
	diag_debug(2, "kill(term) process %d", int(g.pid));
	if (group_kill(g.pid, SIGTERM) == -1)
		diag_errorsys("failed to terminate client (%d)", int(g.pid));
	diag_debug(2, "stopped");
	arm_stop_timer();
}

} // namespace

bool ignored(int signo)
{
	struct sigaction action;
	return sigaction(signo, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void note_inherited_signals()
{
	child.sighup_ignored = ignored(SIGHUP);
	child.sigpipe_ignored = ignored(SIGPIPE);
}

void prepare_child(void *)
{
	diag_set_in_child();
	diag_debug(1, "prepare_child()");
	diag_debug(2, "child pid = %d", int(getpid()));
	group_lead_own();
	restore_sigterm();
	restore_default(SIGCHLD, "sigchld");
	if (g.stdin_raw)
		restore_default(SIGWINCH, "sigwinch");
	// What the supervisor ignores for itself (hangups since detaching,
	// broken pipes) is no business of the client's; what its own invoker
	// ignored (nohup, say) the client still ignores.
	restore(SIGHUP, child.sighup_ignored ? SIG_IGN : SIG_DFL, "sighup");
	restore(SIGPIPE, child.sigpipe_ignored ? SIG_IGN : SIG_DFL, "sigpipe");
	if (g.noecho) {
		diag_debug(2, "child setting the process side of the pty to noecho mode");
		tty_noecho(0);
	}
	readiness_in_child();
	apply_client_limits();
}

void chld(int signo)
{
	diag_debug(1, "chld(signo = %d) g.pid = %d", signo, int(g.pid));
	g.received_sigchld = 1;
}

void term(int signo)
{
	diag_debug(1, "term(signo = %d)", signo);
	manager_stopping();
	if (valid(g.pid))
		stop_client();
	g.terminated = 1;
}

void usr1(int signo)
{
	diag_debug(1, "usr1(signo = %d)", signo);
	if (!valid(g.pid))
		return;
	// The next start is not judged by the respawn policy.
	g.attempt = g.burst = g.delay_step = 0;
	g.restarting = 1;
	manager_restarting();
	stop_client();
}

bool stop_or_restart_asked()
{
	return g.terminated || g.restarting;
}

bool client_ended()
{
	if (!g.received_sigchld)
		return false;
	// A notification may be an earlier client's, counted after it was
	// reaped: only this client's end counts, and it stays to be reaped.
	if (g.pid > 0 && !client_is_gone()) {
		g.received_sigchld = 0;
		return false;
	}
	return true;
}

void alrm(int signo)
{
	diag_debug(1, "alrm(signo = %d)", signo);
	if (!child.stop_timer)
		return;
	child.stop_timer = false;
	if (!valid(g.pid) || client_is_gone())
		return;
	error("client (pid %d) did not end within %d second%s of SIGTERM, sending SIGKILL",
	      int(g.pid), g.stop_timeout, diag_plural(g.stop_timeout));
	if (group_kill(g.pid, SIGKILL) == -1)
		diag_errorsys("failed to kill client (%d)", int(g.pid));
}

void intr(int signo)
{
	diag_debug(1, "intr(signo = %d)", signo);
	if (valid(g.pid) && group_kill(g.pid, signo) == -1)
		diag_errorsys("failed to pass signal %d on to client (%d)", signo, int(g.pid));
	g.terminated = 1;
}

void cancel_stop_timer()
{
	if (!child.stop_timer)
		return;
	alarm(0);
	child.stop_timer = false;
}

} // namespace sup

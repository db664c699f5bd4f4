#include "reap.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "coproc.h"
#include "diag.h"
#include "manager.h"
#include "readiness.h"
#include "group.h"
#include "sigq.h"
#include "pidfiles.h"
#include "respawn.h"
#include "spawn.h"
#include "state.h"
#include "status.h"

namespace sup {

namespace {

// The wait status, or -1 when reaping failed (reported).
int reap()
{
	int status;
	if (g.pty_user_fd == -1) {
		diag_debug(2, "coproc_close(pid = %d, in = %d, out = %d, err = %d)",
			   int(g.pid), g.in, g.out, g.err);
		// Interrupted waits are resumed; nothing is closed twice.
		while ((status = coproc_close(g.pid, &g.in, &g.out, &g.err)) == -1 &&
		       errno == EINTR)
			sigq_dispatch_all();
		if (status == -1)
			diag_errorsys("coproc_close(pid = %d) failed", int(g.pid));
	} else {
		diag_debug(2, "coproc_pty_close(pid = %d, pty_user_fd = %d, "
			      "pty_device_name = %s)",
			   int(g.pid), g.pty_user_fd, g.pty_device_name);
		while ((status = coproc_pty_close(g.pid, &g.pty_user_fd,
						  g.pty_device_name)) == -1 &&
		       errno == EINTR)
			sigq_dispatch_all();
		if (status == -1)
			diag_errorsys("coproc_pty_close(pid = %d) failed", int(g.pid));
	}
	return status;
}

// Whether --norespawn keeps this end from being followed by a respawn.
bool barred;

// What the supervisor does next, as the last word of the report.
const char *outcome()
{
	if (g.terminated)
		return "stopping";
	return g.respawn && !barred ? "respawning" : "exiting";
}

// Why no respawn follows an end that would have had one.
void report_barred(int status)
{
	if (WIFEXITED(status))
		error("client (pid %d) not respawned: exit status %d is listed in "
		      "--norespawn",
		      int(g.pid), WEXITSTATUS(status));
	else
		error("client (pid %d) not respawned: signal %d is listed in --norespawn",
		      int(g.pid), WTERMSIG(status));
}

void report(int status)
{
	diag_debug(2, "pid %d received sigchld for pid %d", int(getpid()), int(g.pid));
	if (WIFEXITED(status)) {
		int code = WEXITSTATUS(status);
		diag_debug(2, "child terminated with status %d", code);
		if (code)
			error("client (pid %d) exited with %d status, %s", int(g.pid), code,
			      outcome());
	} else {
		error("client (pid %d) killed by signal %d, %s", int(g.pid),
		      WTERMSIG(status), outcome());
	}
}

// Under a service manager the supervisor's end is the only word the
// manager gets of a client that ended by itself: its failure (an exit
// status, or 128 and the signal) fails the service.  Asked to stop or to
// restart, the supervisor ends with 0 as ever.
int exit_status(int status)
{
	if (!manager_present() || g.terminated || g.restarting || status == -1)
		return 0;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

void examine_child()
{
	diag_debug(1, "examine_child(pid = %d)", int(g.pid));
	int status = reap();
	cancel_stop_timer();
	barred = status != -1 && g.respawn && !g.terminated && norespawn_applies(status);
	if (status != -1)
		report(status);
	if (barred)
		report_barred(status);
	readiness_client_ended(status);
	status_client_ended(status);
	pid_t leader = g.pid;
	g.pid = 0;
	group_client_reaped(leader);
	if (g.pidfile_path) {
		diag_debug(2, "about to unlink clientpidfile");
		if (unlink_clientpidfile() == -1)
			diag_errorsys("failed to unlink client pidfile");
	}
	if (!g.respawn || g.terminated || barred) {
		manager_stopping();
		diag_debug(2, "%schild terminated, exiting", g.terminated ? "daemon and " : "");
		exit(exit_status(status));
	}
	diag_debug(2, "about to respawn");
	spawn_child();
}

} // namespace sup

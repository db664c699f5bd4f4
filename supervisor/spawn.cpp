/*
 * Starts one client and records it in g. spawn_child() waits for the respawn policy, picks a
 * pseudo-terminal or pipes, then runs the pidfile, readiness and status steps. The descriptors for
 * the client land in g: pty_user_fd for a terminal, in, out and err for pipes.
 */
#include "spawn.h"

#include <csignal>
#include <unistd.h>

#include "child.h"
#include "coproc.h"
#include "diag.h"
#include "pidfiles.h"
#include "readiness.h"
#include "respawn.h"
#include "sigq.h"
#include "state.h"
#include "status.h"
#include "terminal.h"

extern char **environ;

namespace sup {

namespace {

char *const *client_environment()
{
	return g.env ? g.envp : environ;
}

pid_t start_on_pty()
{
	diag_debug(2, "foreground with pty: coproc_pty_open()");
	const struct termios *attributes = nullptr;
	const struct winsize *size = nullptr;
	// Only a raw stdin has its saved attributes and size passed on; otherwise both stay null.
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

} // namespace

int spawn_child()
{
	diag_debug(1, "spawn_child()");
	// Cleared before the start, since clearing it later could wipe out the mark of a client that
	// ended at once.
	g.received_sigchld = 0;
	diag_debug(2, "g.received_sigchld=%d", g.received_sigchld);
	// The policy reads the previous spawn_time, spawn_uptime and restarting, so these are
	// overwritten only after it returns.
	g.spawn_time = respawn_start_time();
	g.spawn_uptime = respawn_uptime();
	g.restarting = 0;
	diag_debug(2, "starting client");
	bool pty = g.foreground && (g.pty || g.stdin_raw);
	readiness_before_start();
	g.pid = pty ? start_on_pty() : start_on_pipes();
	if (g.pid == -1)
		diag_fatalsys("failed to start: %s", g.cmdpath);
	diag_debug(2, "parent pid = %d, child pid = %d", int(getpid()), int(g.pid));
	// A failed pidfile does not stop the client: the steps below still run, and rc carries the
	// result out.
	int rc = g.pidfile_path ? create_clientpidfile() : 0;
	readiness_after_start();
	status_client_started();
	return rc;
}

} // namespace sup

#include "named.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "diag.h"
#include "dmn.h"
#include "fileio.h"
#include "list.h"
#include "pidfiles.h"
#include "readiness.h"
#include "sanity.h"
#include "sigq.h"
#include "state.h"

namespace sup {

namespace {

// Whether a live supervisor holds the pidfile (errno says why not), so
// that no signal goes to whatever process now has a dead supervisor's pid.
bool supervisor_alive()
{
	int running = dmn_is_running(g.pidfile_path);
	if (running == 0)
		errno = ESRCH;
	return running == 1;
}

// --wait: an alarm that cuts a wait short; the recorder only counts it.
void wait_expired(int) {}

void start_wait_timer()
{
	if (sigq_set_handler(SIGALRM, 0, wait_expired) == -1)
		diag_fatalsys("failed to set sigalrm action");
	alarm(static_cast<unsigned>(g.wait));
}

bool wait_timer_expired()
{
	return sigq_count(SIGALRM) > 0;
}

// The stopped supervisor has ended once nobody holds its pidfile's lock.
void wait_for_the_end()
{
	diag_debug(2, "waiting up to %d seconds for daemon %s to end", g.wait, g.name);
	start_wait_timer();
	while (dmn_wait_unlocked(g.pidfile_path) == -1) {
		if (errno != EINTR)
			diag_fatalsys("failed to wait for the %s daemon to end", g.name);
		if (wait_timer_expired())
			diag_fatal("the %s daemon has not ended within %d second%s", g.name,
				   g.wait, diag_plural(g.wait));
	}
}

// A restart has happened once another pid is in the client pidfile, and
// with readiness once the ready mark names it too.
void wait_for_a_new_client(pid_t old, bool readiness)
{
	diag_debug(2, "waiting up to %d seconds for a new client of daemon %s", g.wait,
		   g.name);
	start_wait_timer();
	for (;;) {
		pid_t client = get_clientpid(g.pidfile_path);
		bool started = client != -1 && client != old;
		if (started && (!readiness || ready_clientpid(g.pidfile_path) == client))
			return;
		if (dmn_is_running(g.pidfile_path) == 0)
			diag_fatal("no new client of the %s daemon: the daemon has ended", g.name);
		if (wait_timer_expired() && started)
			diag_fatal("the new client of the %s daemon has not reported ready "
				   "within %d second%s",
				   g.name, g.wait, diag_plural(g.wait));
		if (wait_timer_expired())
			diag_fatal("no new client of the %s daemon within %d second%s", g.name,
				   g.wait, diag_plural(g.wait));
		fileio_sleep(0, 5000);
	}
}

[[noreturn]] void stop_named()
{
	diag_debug(2, "stopping daemon %s", g.pidfile_path);
	if (dmn_stop(g.pidfile_path) == -1)
		diag_fatalsys("failed to stop the %s daemon: pidfile %s", g.name,
			      g.pidfile_path);
	if (g.wait)
		wait_for_the_end();
	exit(0);
}

[[noreturn]] void check_running()
{
	diag_debug(2, "checking if daemon %s is running: pidfile %s", g.name,
		   g.pidfile_path);
	int running = dmn_is_running(g.pidfile_path);
	if (running == -1)
		diag_fatalsys("failed to tell if the %s daemon is running", g.name);
	if (running == 0) {
		diag_verbose(1, "%s is not running", g.name);
		exit(1);
	}
	pid_t pid = dmn_read_pid(g.pidfile_path);
	pid_t client = get_clientpid(g.pidfile_path);
	if (client == -1)
		diag_verbose(1, "%s is running (pid %d) (client is not running)", g.name,
			     int(pid));
	else
		diag_verbose(1, "%s is running (pid %d) (clientpid %d)", g.name, int(pid),
			     int(client));
	exit(0);
}

[[noreturn]] void restart_named()
{
	diag_debug(2, "restarting daemon %s: pidfile %s", g.name, g.pidfile_path);
	if (!supervisor_alive() || (g.pid = dmn_read_pid(g.pidfile_path)) == -1)
		diag_fatalsys("failed to find pid for %s", g.name);
	pid_t old = get_clientpid(g.pidfile_path);
	// Readiness counts when the daemon is set up for it here too, or when
	// its client was ready.
	bool readiness = readiness_enabled() ||
			 (old != -1 && ready_clientpid(g.pidfile_path) == old);
	if (kill(g.pid, SIGUSR1) == -1)
		diag_fatalsys("failed to send sigusr1 to %s daemon", g.name);
	if (g.wait)
		wait_for_a_new_client(old, readiness);
	exit(0);
}

[[noreturn]] void signal_named()
{
	diag_debug(2, "sending signal %s=%d to daemon %s client", g.signame, g.signo,
		   g.name);
	if (!supervisor_alive() || (g.pid = get_clientpid(g.pidfile_path)) == -1)
		diag_fatalsys("failed to find client pid for %s", g.name);
	if (kill(g.pid, g.signo) == -1)
		diag_fatalsys("failed to send %s signal to %s daemon client", g.signame,
			      g.name);
	exit(0);
}

} // namespace

void run_named_command()
{
	if (!g.stop && !g.running && !g.list && !g.restart && !g.signo)
		return;
	show();
	if (g.stop)
		stop_named();
	if (g.running)
		check_running();
	if (g.list)
		list_named();
	if (g.restart)
		restart_named();
	signal_named();
}

} // namespace sup

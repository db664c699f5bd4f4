#include "named.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "diag.h"
#include "dmn.h"
#include "list.h"
#include "pidfiles.h"
#include "sanity.h"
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

[[noreturn]] void stop_named()
{
	diag_debug(2, "stopping daemon %s", g.pidfile_path);
	if (dmn_stop(g.pidfile_path) == -1)
		diag_fatalsys("failed to stop the %s daemon: pidfile %s", g.name,
			      g.pidfile_path);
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
	if (kill(g.pid, SIGUSR1) == -1)
		diag_fatalsys("failed to send sigusr1 to %s daemon", g.name);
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

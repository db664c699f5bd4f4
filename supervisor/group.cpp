#include "group.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "diag.h"
#include "fileio.h"
#include "proc.h"
#include "sigq.h"
#include "state.h"

namespace sup {

namespace {

// Seconds between SIGTERM and SIGKILL for what a client leaves in its
// group, when --stop-timeout does not say.
constexpr int leftovers_default_seconds = 3;
// The longest pause between two looks at a group that is ending.
constexpr long longest_pause_us = 64000;

// Not the supervisor's own group, nor a process that leads none.
bool leads_other_group(pid_t pid)
{
	return pid > 1 && getpgid(pid) == pid && pid != getpgrp();
}

enum class Members { none, live, unknown };

// Whether group pgid has a member that is not a zombie; unknown when it has
// members and no /proc (in a new root, say) tells which.
Members members(pid_t pgid)
{
	if (kill(-pgid, 0) == -1 && errno == ESRCH)
		return Members::none;
	int live = proc_group_has_live(pgid);
	return live == -1 ? Members::unknown : live ? Members::live : Members::none;
}

// Whether the group is gone within seconds; signals are handled meanwhile.
bool wait_group_gone(pid_t pgid, int seconds)
{
	long long deadline = fileio_monotonic_msec() + seconds * 1000LL;
	long pause_us = 1000;
	while (members(pgid) != Members::none) {
		if (fileio_monotonic_msec() >= deadline)
			return false;
		if (fileio_sleep(0, pause_us) == -1 && errno == EINTR)
			sigq_dispatch_all();
		if (pause_us < longest_pause_us)
			pause_us *= 2;
	}
	return true;
}

// The group of the client that has ended and whose group is emptied, and
// the one told to end without being waited for, until that client is reaped.
pid_t emptied, told;

void end_leftovers(pid_t pgid)
{
	int seconds = g.stop_timeout > 0 ? g.stop_timeout : leftovers_default_seconds;
	diag_debug(2, "kill(term) what is left of process group %d", int(pgid));
	if (kill(-pgid, SIGTERM) == -1)
		diag_errorsys("failed to terminate process group %d", int(pgid));
	if (wait_group_gone(pgid, seconds))
		return;
	error("process group %d did not end within %d second%s of SIGTERM, sending "
	      "SIGKILL",
	      int(pgid), seconds, diag_plural(seconds));
	if (kill(-pgid, SIGKILL) == -1)
		diag_errorsys("failed to kill process group %d", int(pgid));
	if (!wait_group_gone(pgid, seconds))
		error("process group %d did not end within %d second%s of SIGKILL",
		      int(pgid), seconds, diag_plural(seconds));
}

void end_group(pid_t pgid, bool reaped)
{
	if (!g.process_group || pgid <= 1 || pgid == getpgrp() || pgid == emptied)
		return;
	Members left = members(pgid);
	if (left == Members::unknown && !reaped) {
		// The unreaped client counts as a member: the rest are told to
		// end now, and waited for once it is reaped.
		if (pgid != told) {
			diag_debug(2, "kill(term) process group %d", int(pgid));
			kill(-pgid, SIGTERM);
			told = pgid;
		}
		return;
	}
	if (left != Members::none)
		end_leftovers(pgid);
	emptied = pgid;
}

} // namespace

void group_lead_own()
{
	if (!g.process_group || getpgrp() == getpid())
		return;
	diag_debug(2, "child leading a process group of its own");
	if (setpgid(0, 0) == -1)
		diag_fatalsys("failed to make the client a process group leader");
}

int group_kill(pid_t pid, int signo)
{
	if (g.process_group && leads_other_group(pid)) {
		diag_debug(2, "kill(%d) process group %d", signo, int(pid));
		if (kill(-pid, signo) == 0)
			return 0;
	}
	return kill(pid, signo);
}

void group_client_ended(pid_t pgid)
{
	end_group(pgid, false);
}

void group_client_reaped(pid_t pgid)
{
	end_group(pgid, true);
	emptied = told = 0;
}

} // namespace sup
